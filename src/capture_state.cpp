#include "capture_state.hpp"

#include <fmt/format.h>

#include <bitset>

namespace ivlo {

std::recursive_mutex& capture_state_lock() {
    static std::recursive_mutex mu;
    return mu;
}

fw::Result<CaptureConfig> parse_capture_config(std::string_view text) {
    static constexpr const char* kKeys[] = {"refreshToken", "apiBaseUrl", "initialValue", "mode"};
    JsonReader r(text);
    FW_TRY_ASSIGN(JsonReader::Kind kind, r.peek());
    if (kind != JsonReader::Kind::Object) return r.invalid_type("struct CaptureConfig");
    FW_TRY(r.begin_object());
    CaptureConfig c;
    std::bitset<4> seen;
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key());
        if (!key) break;
        int i = -1;
        for (int k = 0; k < 4; ++k)
            if (*key == kKeys[k]) i = k;
        if (i < 0) {
            FW_TRY(r.skip_value());
            continue;
        }
        if (seen[static_cast<size_t>(i)]) return r.error(fmt::format("duplicate field `{}`", *key));
        seen[static_cast<size_t>(i)] = true;
        if (i < 2) {
            auto& slot = i == 0 ? c.refresh_token : c.api_base_url;
            FW_TRY_ASSIGN(bool null, r.take_null());
            if (null) {
                slot.reset();
            } else {
                FW_TRY_ASSIGN(slot, r.read_string());
            }
        } else {
            // Required texts when present: null is not "not set" here.
            std::string& slot = i == 2 ? c.initial_value : c.mode;
            FW_TRY_ASSIGN(slot, r.read_string());
        }
    }
    FW_TRY(r.finish());
    return c;
}

CaptureConfig capture_config_from_bytes(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->empty()) return {};
    auto parsed = parse_capture_config(*bytes);
    if (!parsed.ok()) return {};
    return std::move(parsed).value();
}

fw::Result<std::string> capture_config_to_pretty(const CaptureConfig& c) {
    PrettyWriter w;
    w.begin_object();
    if (c.refresh_token) w.key("refreshToken").value(std::string_view(*c.refresh_token));
    if (c.api_base_url) w.key("apiBaseUrl").value(std::string_view(*c.api_base_url));
    w.key("initialValue").value(std::string_view(c.initial_value));
    w.key("mode").value(std::string_view(c.mode));
    w.end_object();
    return w.take();
}

fw::Json capture_config_to_json(const CaptureConfig& c) {
    fw::Json j = fw::Json::object();
    if (c.refresh_token) j["refreshToken"] = *c.refresh_token;
    if (c.api_base_url) j["apiBaseUrl"] = *c.api_base_url;
    j["initialValue"] = c.initial_value;
    j["mode"] = c.mode;
    return j;
}

fw::Result<CaptureConfig> load_capture_config(const fw::App& app) {
    FW_TRY_ASSIGN(auto bytes, read_state_file(app, kCaptureStateFile));
    CaptureConfig c = capture_config_from_bytes(bytes);
    if (c.refresh_token) c.refresh_token = unprotect_token(app, *c.refresh_token);
    return c;
}

fw::Status save_capture_config(const fw::App& app, const CaptureConfig& c) {
    CaptureConfig stored = c;
    if (c.refresh_token) {
        FW_TRY_ASSIGN(std::string sealed, protect_token(app, *c.refresh_token));
        stored.refresh_token = std::move(sealed);
    }
    FW_TRY_ASSIGN(std::string text, capture_config_to_pretty(stored));
    std::lock_guard lk(capture_state_lock());
    return write_state_file(app, kCaptureStateFile, text);
}

}  // namespace ivlo
