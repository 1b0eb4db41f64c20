// The taskbar badge: the launcher-entry signal on the session bus, which docks
// and task managers show as a count on the application's launcher.
#pragma once

#include <cstdint>
#include <string>

#include "fw/result.hpp"

namespace fw::badge {

// `desktop_id` is the launcher's desktop file name, as installed (fw::xdg::app_desktop_file).
// A count below 1 clears the badge.
Status set_count(const std::string& desktop_id, int64_t count);

}  // namespace fw::badge
