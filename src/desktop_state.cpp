// The desktop record: its fields listed once, read, written in the pretty form
// and the command form from that one table, and its read-modify-writes.
#include <fmt/format.h>

#include "fw/log.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "state.hpp"

namespace ivlo {
namespace {

constexpr Field<FloatingBounds> kBoundsFields[] = {
    field<&FloatingBounds::x, F64Codec>("x", Need::Required),
    field<&FloatingBounds::y, F64Codec>("y", Need::Required),
    field<&FloatingBounds::width, F64Codec>("width", Need::Required),
    field<&FloatingBounds::height, F64Codec>("height", Need::Required),
};

// The `floatingBounds` member: bounds by window key, the last of a repeated key kept.
struct BoundsMapCodec {
    using Value = std::map<std::string, FloatingBounds>;
    static fw::Result<Value> read(JsonReader& r) {
        FW_TRY(r.begin_object());
        Value m;
        for (;;) {
            FW_TRY_ASSIGN(auto key, r.next_key());
            if (!key) return m;
            FW_TRY_ASSIGN(m[*key], read_record<FloatingBounds>(r, kBoundsFields, {"struct FloatingBounds"}));
        }
    }
    // A value that is not finite is named by its window: "floatingBounds.chat".
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string& where) {
        w.begin_object();
        for (const auto& [k, b] : v) {
            w.key(k);
            std::string at = where + "." + k;
            FW_TRY(write_record<FloatingBounds>(w, b, kBoundsFields, &at));
        }
        w.end_object();
        return fw::ok();
    }
    static fw::Json json(const Value& v) {
        fw::Json m = fw::Json::object();
        for (const auto& [k, b] : v) m[k] = record_to_json<FloatingBounds>(b, kBoundsFields);
        return m;
    }
};

// In the writer's key order.
constexpr Field<DesktopState> kDesktopFields[] = {
    field<&DesktopState::refresh_token, StoredTokenCodec>(kRefreshTokenKey),
    field<&DesktopState::capture_shortcut, TextCodec>("captureShortcut"),
    field<&DesktopState::capture_link_shortcut, TextCodec>("captureLinkShortcut"),
    field<&DesktopState::chat_shortcut, TextCodec>("chatShortcut"),
    field<&DesktopState::document_shortcut, TextCodec>("documentShortcut"),
    field<&DesktopState::focus_main_shortcut, TextCodec>("focusMainShortcut"),
    field<&DesktopState::api_base_url, TextCodec>("apiBaseUrl"),
    field<&DesktopState::scheduling_server_url, TextCodec>("schedulingServerUrl"),
    field<&DesktopState::autostart_initialized, FlagCodec>("autostartInitialized"),
    field<&DesktopState::window_width, F64Codec>("windowWidth"),
    field<&DesktopState::window_height, F64Codec>("windowHeight"),
    field<&DesktopState::window_fullscreen, FlagCodec>("windowFullscreen"),
    field<&DesktopState::window_maximized, FlagCodec>("windowMaximized"),
    field<&DesktopState::update_relaunch_version, TextCodec>("updateRelaunchVersion"),
    field<&DesktopState::update_relaunch_at, U64Codec>("updateRelaunchAt"),
    field<&DesktopState::update_manifest_published_at, U64Codec>("updateManifestPublishedAt"),
    field<&DesktopState::floating_bounds, BoundsMapCodec>("floatingBounds"),
    field<&DesktopState::substack_reconnect_lanes, TextListCodec>("substackReconnectLanes"),
};

void warn_corrupt(const std::string& why) {
    FW_WARN(kLogState, "{} is corrupt ({}); using defaults", kDesktopStateFile, why);
}

}  // namespace

std::recursive_mutex& desktop_state_lock() {
    static std::recursive_mutex mu;
    return mu;
}

fw::Result<DesktopState> parse_desktop_state(std::string_view text) {
    return parse_record<DesktopState>(text, kDesktopFields, {"struct DesktopState"});
}

DesktopState desktop_state_from_bytes(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->empty()) return {};
    auto parsed = parse_desktop_state(*bytes);
    if (parsed.ok()) return std::move(parsed).value();
    warn_corrupt(parsed.error().text);
    return {};
}

fw::Result<std::string> desktop_state_to_pretty(const DesktopState& st) {
    PrettyWriter w;
    FW_TRY(write_record<DesktopState>(w, st, kDesktopFields));
    return w.take();
}

fw::Json desktop_state_to_json(const DesktopState& st, const std::optional<std::string>& plain_token) {
    fw::Json j = record_to_json<DesktopState>(st, kDesktopFields);
    if (plain_token) j[std::string(kRefreshTokenKey)] = *plain_token;
    return j;
}

fw::Result<DesktopState> load_desktop_state(const fw::App& app) {
    auto bytes = read_state_file(app, kDesktopStateFile);
    if (bytes.ok()) return desktop_state_from_bytes(*bytes);
    if (!bytes.error().is(fw::ErrorKind::TooLarge)) return std::move(bytes).error();
    warn_corrupt(bytes.error().text);
    return DesktopState{};
}

fw::Status save_desktop_state(const fw::App& app, const DesktopState& st) {
    return update_desktop_state(app, [&](DesktopState& now) {
        now = st;
        return true;
    });
}

fw::Status update_desktop_state(const fw::App& app, const std::function<bool(DesktopState&)>& change) {
    return edit_state_record<DesktopState>(app, kDesktopStateFile, desktop_state_lock(), parse_desktop_state,
                                           desktop_state_to_pretty, change);
}

fw::Status persist_main_window_size(const fw::App& app, double width, double height) {
    return update_desktop_state(app, [&](DesktopState& st) {
        st.window_width = width;
        st.window_height = height;
        st.window_fullscreen = false;
        st.window_maximized = false;
        return true;
    });
}

fw::Status persist_main_window_maximized(const fw::App& app) {
    return update_desktop_state(app, [](DesktopState& st) {
        if (st.window_maximized == true) return false;
        st.window_maximized = true;
        return true;
    });
}

fw::Status persist_main_window_fullscreen(const fw::App& app, bool fullscreen) {
    return update_desktop_state(app, [&](DesktopState& st) {
        if (st.window_fullscreen == fullscreen) return false;
        st.window_fullscreen = fullscreen;
        return true;
    });
}

std::optional<FloatingBounds> load_window_bounds(const fw::App& app, const std::string& key) {
    auto st = load_desktop_state(app);
    if (!st.ok() || !st->floating_bounds) return std::nullopt;
    auto it = st->floating_bounds->find(key);
    if (it == st->floating_bounds->end()) return std::nullopt;
    return it->second;
}

fw::Status store_window_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds) {
    return update_desktop_state(app, [&](DesktopState& st) {
        if (!st.floating_bounds) st.floating_bounds.emplace();
        auto it = st.floating_bounds->find(key);
        if (it != st.floating_bounds->end() && it->second == bounds) return false;
        (*st.floating_bounds)[key] = bounds;
        return true;
    });
}

fw::Status persist_substack_reconnect_lanes(const fw::App& app, const std::vector<std::string>& lanes) {
    return update_desktop_state(app, [&](DesktopState& st) {
        std::optional<std::vector<std::string>> next;
        if (!lanes.empty()) next = lanes;
        if (st.substack_reconnect_lanes == next) return false;
        st.substack_reconnect_lanes = std::move(next);
        return true;
    });
}

std::string migrate_default_shortcut(const std::optional<std::string>& stored, const std::string& fallback) {
    if (!stored) return fallback;
    constexpr std::string_view kAltShift = "Alt+Shift+";
    if (fallback.rfind(kAltShift, 0) == 0) {
        std::string old = "Mod+Shift+" + fallback.substr(kAltShift.size());
        std::string_view t = trim_space(*stored);
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        bool same = t.size() == old.size();
        for (size_t i = 0; same && i < t.size(); ++i) same = lower(t[i]) == lower(old[i]);
        if (same) return fallback;
    }
    return *stored;
}

}  // namespace ivlo
