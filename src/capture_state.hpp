// "capture-state.json": what the capture window opened with, for its page.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"

namespace ivlo {

struct CaptureConfig {
    std::optional<std::string> refresh_token;  // plain in memory
    std::optional<std::string> api_base_url;
    std::string initial_value;
    std::string mode;  // "text" or "link"
    bool operator==(const CaptureConfig&) const = default;
};

// Held by every save of "capture-state.json" across its write and rename.
std::recursive_mutex& capture_state_lock();

fw::Result<CaptureConfig> parse_capture_config(std::string_view text);
// None, empty or unreadable bytes give the defaults, silently. The token as stored.
CaptureConfig capture_config_from_bytes(const std::optional<std::string>& bytes);
fw::Result<std::string> capture_config_to_pretty(const CaptureConfig& c);
fw::Json capture_config_to_json(const CaptureConfig& c);

fw::Result<CaptureConfig> load_capture_config(const fw::App& app);
fw::Status save_capture_config(const fw::App& app, const CaptureConfig& c);

}  // namespace ivlo
