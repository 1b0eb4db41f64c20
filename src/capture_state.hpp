// "capture-state.json": what the capture window opened with, for its page.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"

namespace ivlo {

struct CaptureConfig {
    std::optional<StoredToken> refresh_token;  // as stored
    std::optional<std::string> api_base_url;
    std::string initial_value;
    std::string mode;  // "text" or "link"
    bool operator==(const CaptureConfig&) const = default;
};

// Held across one read-modify-write of "capture-state.json" (with the
// cross-process lock) and nothing else.
std::recursive_mutex& capture_state_lock();

fw::Result<CaptureConfig> parse_capture_config(std::string_view text);
// None, empty or unreadable bytes give the defaults, silently. The token as stored.
CaptureConfig capture_config_from_bytes(const std::optional<std::string>& bytes);
fw::Result<std::string> capture_config_to_pretty(const CaptureConfig& c);
// The command form, the plain token given by the caller (absent: left out).
fw::Json capture_config_to_json(const CaptureConfig& c, const std::optional<std::string>& plain_token);

// The token as stored: no keyring call. A file over the size bound gives the defaults too.
fw::Result<CaptureConfig> load_capture_config(const fw::App& app);
// Writes the whole record, the token as stored. Blocks: workers only.
fw::Status save_capture_config(const fw::App& app, const CaptureConfig& c);
// Once the page has the clipboard's text: the file is written again without
// `initialValue` (the rest as stored, the token unopened), if it still holds
// `taken` (any text when none is given). Blocks: workers only.
fw::Status forget_capture_seed(const fw::App& app, const std::optional<std::string>& taken);
// One load, modify, save sequence under the lock; `change` answers false when there is
// nothing to write. Blocks: workers only.
fw::Status update_capture_config(const fw::App& app, const std::function<bool(CaptureConfig&)>& change);

}  // namespace ivlo
