// The desktop state file and its one process-wide lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host.hpp"

namespace ivlo {

struct DesktopState {
    std::optional<std::string> update_relaunch_version;
    std::optional<uint64_t> update_relaunch_at;
    std::optional<bool> autostart_initialized;
    Json rest = Json::object();  // every other key, kept as read
};

// Held across one load, modify, save sequence of "desktop-state.json" and nothing else.
std::mutex& desktop_state_lock();
fw::Result<DesktopState> load_desktop_state(const fw::App& app);
fw::Status save_desktop_state(const fw::App& app, const DesktopState& state);

}  // namespace ivlo
