// The host's persistent state: "desktop-state.json" and "capture-state.json" in
// the state folder, read and written afresh by every operation (no cache).
//
// Writes go through fw::fs::write_durable: a temporary file with a name of its own
// beside the file, flushed to disk, renamed over the file in one step, and the folder
// flushed after. A crash at any moment leaves the old or the new file, never a partial
// one, and two writers never share a temporary file. A state file that is a symbolic
// link stays one: its target is replaced. Each read-modify-write holds the file's
// process-wide lock and a cross-process lock on "<file>.lock" beside it for exactly its
// read and its write, so two instances on one profile lose no update.
//
// Reads never block and are bounded: anything but a regular file in the file's place
// is an error, and a file over kMaxStateFileBytes is not read. Only a missing file
// reads as absent; any other read failure is an error, and a sequence whose read fails
// writes nothing. A file that is there but holds no record (it does not parse, or is
// over the bound) reads as the defaults and is kept as "<file>.corrupt" before the
// first write replaces it.
//
// The sign-in token is sealed with the user's key in the files and carried as stored
// through every read and write; only the token's own readers and writers open or seal
// it, so no other write waits for the keyring or can lose the token.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "json.hpp"
#include "text.hpp"

namespace ivlo {

// The error of every state operation: "could not resolve app data directory",
// the operating system's text, or the JSON reader's or writer's text.
using StateError = fw::Error;
inline constexpr const char* kNoAppDataDir = "could not resolve app data directory";
inline constexpr const char* kDesktopStateFile = "desktop-state.json";
inline constexpr const char* kCaptureStateFile = "capture-state.json";

// ---- files ----

// Larger state files are not read (they count as corrupt): the records are a few KiB.
inline constexpr size_t kMaxStateFileBytes = 4u << 20;

// The state folder, created (0700, with missing parents) if needed.
fw::Result<std::string> resolve_state_dir(const fw::App& app);
// The file's bytes, or none when it does not exist or is empty. Over kMaxStateFileBytes:
// an error of kind TooLarge; anything but a regular file: an error of kind Io.
fw::Result<std::optional<std::string>> read_state_file(const fw::App& app, const std::string& name);
// Replaces the file (0600 when new) with `text`, durably (see above), under the
// cross-process lock; what a writer killed mid-write left beside it is removed.
fw::Status write_state_file(const fw::App& app, const std::string& name, const std::string& text);

// The state file as a read-modify-write found it.
struct StateFileContent {
    std::optional<std::string> bytes;    // none: missing, empty, or over the bound
    std::optional<std::string> corrupt;  // why it holds no record: over the bound, or the reader's error
};
// Turns what was found into the new text, or none to write nothing; sets `corrupt`
// when the bytes are no record.
using StateFileEdit = std::function<fw::Result<std::optional<std::string>>(StateFileContent& found)>;
// One read-modify-write of the state file `name`, holding `lock` and the cross-process
// lock on "<name>.lock" for exactly its read and write. A corrupt file is kept as
// "<name>.corrupt" (replacing an older one) before the write replaces it; either way
// a corrupt file is logged at warn.
fw::Status edit_state_file(const fw::App& app, const std::string& name, std::recursive_mutex& lock,
                           const StateFileEdit& edit);

// The same for a record: the file read with `parse` (a file that does not parse is
// changed from the record's defaults), changed, and written with `pretty` unless
// `change` answers false.
template <class R>
fw::Status edit_state_record(const fw::App& app, const std::string& name, std::recursive_mutex& lock,
                             fw::Result<R> (*parse)(std::string_view), fw::Result<std::string> (*pretty)(const R&),
                             const std::function<bool(R&)>& change) {
    return edit_state_file(app, name, lock, [&](StateFileContent& found) -> fw::Result<std::optional<std::string>> {
        R record{};
        if (found.bytes) {
            auto parsed = parse(*found.bytes);
            if (parsed.ok()) record = std::move(parsed).value();
            else found.corrupt = parsed.error().text;
        }
        if (!change(record)) return std::optional<std::string>();
        FW_TRY_ASSIGN(std::string text, pretty(record));
        return std::optional<std::string>(std::move(text));
    });
}

// ---- the sign-in token ----

// The sign-in token as the files hold it: sealed behind the marker, or plain from an older
// file. Carried as it is through every write that does not change the token.
struct StoredToken {
    std::string text;
    bool operator==(const StoredToken&) const = default;
};
inline constexpr std::string_view kRefreshTokenKey = "refreshToken";
// The token in the record tables: its text as stored. The command forms carry the plain
// token instead, which their caller gives.
struct StoredTokenCodec {
    using Value = StoredToken;
    static constexpr bool kInCommandForm = false;
    static fw::Result<Value> read(JsonReader& r) {
        FW_TRY_ASSIGN(std::string text, r.read_string());
        return StoredToken{std::move(text)};
    }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.value(std::string_view(v.text));
        return fw::ok();
    }
};
// Whether a stored text is sealed (behind the marker no plain token begins with).
bool is_protected_token(std::string_view stored);
// Seals a plain token. Off the main thread only: the first call of a process may wait for the
// keyring (bounded). Error text "protecting the sign-in token failed: ..." as today.
fw::Result<StoredToken> seal_token(const fw::App& app, const std::string& plain);
// The plain token (a plain stored one as it is). Error kind Unavailable when the key cannot be
// had now; another error when it does not open. Off the main thread only.
fw::Result<std::string> open_token(const fw::App& app, const StoredToken& stored);
// Starts the key lookup on a worker (returns at once; safe on the main thread), and on that
// worker seals a plain token found in the desktop and capture files (an older file's), written
// only if the file still holds that same plain text.
void prepare_token_key(const fw::App& app);

// ---- desktop state ----

struct FloatingBounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FloatingBounds&) const = default;
};

// Every member optional; the writer emits them in this order.
struct DesktopState {
    std::optional<StoredToken> refresh_token;  // as stored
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
    // Seconds since 1970: the publication time of the newest release manifest accepted.
    std::optional<uint64_t> update_manifest_published_at;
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
// The command form: absent members left out, the plain token given by the caller
// (absent: left out).
fw::Json desktop_state_to_json(const DesktopState& st, const std::optional<std::string>& plain_token);

// The token as stored: no keyring call.
fw::Result<DesktopState> load_desktop_state(const fw::App& app);
// Writes the whole record, the token as stored (as one read-modify-write, so a corrupt
// file is kept aside first). Blocks: workers only.
fw::Status save_desktop_state(const fw::App& app, const DesktopState& st);
// One load, modify, save sequence under the lock. `change` answers false when
// the file already holds the result; nothing is written then. Blocks: workers only.
fw::Status update_desktop_state(const fw::App& app, const std::function<bool(DesktopState&)>& change);
// Runs update_desktop_state on a worker; a failure is logged at warn as "<what> failed: <error>"
// under `target`. For callers on the main thread (window events, the setup hook). The changes
// run one at a time in the order given, so the last of two quick saves is what stays.
void update_desktop_state_later(const fw::App& app, std::function<bool(DesktopState&)> change, std::string what,
                                const char* target);

fw::Status persist_main_window_size(const fw::App& app, double width, double height);
fw::Status persist_main_window_maximized(const fw::App& app);
fw::Status persist_main_window_fullscreen(const fw::App& app, bool fullscreen);
std::optional<FloatingBounds> load_window_bounds(const fw::App& app, const std::string& key);
fw::Status store_window_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds);
fw::Status persist_substack_reconnect_lanes(const fw::App& app, const std::vector<std::string>& lanes);
// A stored "Mod+Shift+<k>" reads as the default "Alt+Shift+<k>". Pure.
std::string migrate_default_shortcut(const std::optional<std::string>& stored, const std::string& fallback);

}  // namespace ivlo
