// The host's persistent state: "desktop-state.json" and "capture-state.json" in
// the state folder, read and written afresh by every operation (no cache).
//
// Writes go to the "json.tmp" sibling, which is flushed to disk, renamed over
// the file in one step, and the folder flushed after: a crash at any moment
// leaves the old or the new file, never a partial one. Each file has one
// process-wide lock held across every load, modify, save sequence and nothing
// else. Only a missing file reads as absent; any other read failure is an
// error, and a sequence whose load fails writes nothing, so a state that
// exists is never replaced by defaults. The sign-in token is sealed with the
// user's key in the files and plain everywhere else.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"

namespace ivlo {

// The error of every state operation: "could not resolve app data directory",
// the operating system's text, or the JSON reader's or writer's text.
using StateError = fw::Error;
inline constexpr const char* kNoAppDataDir = "could not resolve app data directory";
inline constexpr const char* kDesktopStateFile = "desktop-state.json";
inline constexpr const char* kCaptureStateFile = "capture-state.json";

// ---- files ----

// The state folder, created (0700, with missing parents) if needed.
fw::Result<std::string> resolve_state_dir(const fw::App& app);
// The file's bytes, or none when it does not exist or is empty.
fw::Result<std::optional<std::string>> read_state_file(const fw::App& app, const std::string& name);
// Replaces the file (0600) with `text` through its temporary sibling.
fw::Status write_state_file(const fw::App& app, const std::string& name, const std::string& text);

// The stored form of a token: sealed, behind a marker no plain token begins with.
fw::Result<std::string> protect_token(const fw::App& app, const std::string& plain);
// A sealed token opened, a plain one (from an older file) as it is; none when a
// sealed one does not open (another user's key, a lost key), which is logged.
std::optional<std::string> unprotect_token(const fw::App& app, const std::string& stored);
bool is_protected_token(std::string_view stored);

// ---- JSON ----

// A strict pull reader: exactly the JSON grammar in UTF-8, nesting at most 128
// deep. Error texts name line and column ("expected `:` at line 1 column 9").
class JsonReader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : s_(text) {}

    // The kind of the next value (white space skipped); an error at the end.
    fw::Result<Kind> peek();
    // An object: begin_object, then next_key (which also takes the colon)
    // until it answers none. An array: begin_array, then next_element while true.
    fw::Status begin_object();
    fw::Result<std::optional<std::string>> next_key();
    fw::Status begin_array();
    fw::Result<bool> next_element();

    // Typed values; a value of another kind is "invalid type: <found>, expected <expected>".
    fw::Result<std::string> read_string(const char* expected = "a string");
    fw::Result<bool> read_bool(const char* expected = "a boolean");
    fw::Result<double> read_f64();
    fw::Result<uint64_t> read_u64();
    // Takes a null when one comes next.
    fw::Result<bool> take_null();
    fw::Status skip_value();
    // Any value; a key given twice keeps its last value.
    fw::Result<fw::Json> read_value();
    // Nothing but white space may follow.
    fw::Status finish();

    // `text` with the position after the last byte read.
    fw::Error error(const std::string& text) const;
    // "invalid type: <next value>, expected <expected>", consuming a scalar.
    fw::Error invalid_type(const char* expected);

private:
    struct Number {
        enum class Type { U64, I64, F64 } type;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };
    void skip_ws();
    fw::Error error_at(size_t index, const std::string& text) const;
    fw::Error eof(const char* what) const;
    fw::Result<std::string> string_body();
    fw::Result<Number> number();
    fw::Status ident(std::string_view word);
    fw::Status enter();
    std::string describe_scalar(const Number& n) const;

    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 0;
    // Per open container: whether a member or element has been read.
    std::vector<bool> started_;
};

fw::Result<fw::Json> parse_json_value(std::string_view text);

// The pretty form: two-space indent, "key": value, {} and [] when empty, no final newline.
class PrettyWriter {
public:
    PrettyWriter& begin_object();
    PrettyWriter& end_object();
    PrettyWriter& begin_array();
    PrettyWriter& end_array();
    PrettyWriter& key(std::string_view k);
    PrettyWriter& value(std::string_view s);
    PrettyWriter& value(bool b);
    PrettyWriter& value(double d);  // finite only
    PrettyWriter& value(uint64_t u);
    std::string take() { return std::move(out_); }

private:
    void item();
    void open(char c);
    void close(char c);
    std::string out_;
    std::vector<size_t> counts_;
    bool after_key_ = false;
};

// A JSON text literal with standard escaping.
std::string json_quote(std::string_view s);
// Shortest form that reads back to the same value, always with a fraction or exponent.
std::string json_float(double d);

// White space as Unicode defines it, at both ends.
std::string_view trim_space(std::string_view s);
// Valid UTF-8, each bad sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// ---- desktop state ----

struct FloatingBounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FloatingBounds&) const = default;
};

// Every member optional; the writer emits them in this order.
struct DesktopState {
    std::optional<std::string> refresh_token;  // plain in memory
    std::optional<std::string> capture_shortcut;
    std::optional<std::string> capture_link_shortcut;
    std::optional<std::string> chat_shortcut;
    std::optional<std::string> document_shortcut;
    std::optional<std::string> focus_main_shortcut;
    std::optional<std::string> api_base_url;
    std::optional<std::string> scheduling_server_url;
    std::optional<bool> autostart_initialized;
    std::optional<double> window_width;
    std::optional<double> window_height;
    std::optional<bool> window_fullscreen;
    std::optional<bool> window_maximized;
    std::optional<std::string> update_relaunch_version;
    std::optional<uint64_t> update_relaunch_at;
    std::optional<std::map<std::string, FloatingBounds>> floating_bounds;
    std::optional<std::vector<std::string>> substack_reconnect_lanes;
    bool operator==(const DesktopState&) const = default;
};

// Held across one load, modify, save sequence of "desktop-state.json" and
// nothing else. Recursive, so that a save inside a sequence takes it again.
std::recursive_mutex& desktop_state_lock();

// The record reader: the token as stored, unknown keys skipped.
fw::Result<DesktopState> parse_desktop_state(std::string_view text);
// What a load makes of the file's bytes: none or a JSON error gives the
// defaults (the latter with the corrupt-file warning). The token as stored.
DesktopState desktop_state_from_bytes(const std::optional<std::string>& bytes);
// The pretty form, the token written as held; refuses numbers that are not finite.
fw::Result<std::string> desktop_state_to_pretty(const DesktopState& st);
// The command form: absent members left out, the token as held.
fw::Json desktop_state_to_json(const DesktopState& st);

fw::Result<DesktopState> load_desktop_state(const fw::App& app);
// Writes the whole record, protecting the token.
fw::Status save_desktop_state(const fw::App& app, const DesktopState& st);
// One load, modify, save sequence under the lock. `change` answers false when
// the file already holds the result; nothing is written then.
fw::Status update_desktop_state(const fw::App& app, const std::function<bool(DesktopState&)>& change);

fw::Status persist_main_window_size(const fw::App& app, double width, double height);
fw::Status persist_main_window_maximized(const fw::App& app);
fw::Status persist_main_window_fullscreen(const fw::App& app, bool fullscreen);
std::optional<FloatingBounds> load_window_bounds(const fw::App& app, const std::string& key);
fw::Status store_window_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds);
fw::Status persist_substack_reconnect_lanes(const fw::App& app, const std::vector<std::string>& lanes);
// A stored "Mod+Shift+<k>" reads as the default "Alt+Shift+<k>". Pure.
std::string migrate_default_shortcut(const std::optional<std::string>& stored, const std::string& fallback);

}  // namespace ivlo
