// Update checks, the download with splash progress, the install and the
// post-update marker (updater.cpp).
#pragma once

#include <string>

#include "fw/updater.hpp"
#include "host.hpp"

namespace ivlo {

// The text of a request refused because an install is already running.
inline constexpr const char* kUpdateInstallRunning = "an update is already being installed";

// Downloads, verifies and installs `update`, then relaunches (does not return).
// Otherwise answers the error text. One install runs at a time: another request
// meanwhile answers kUpdateInstallRunning at once and leaves the running one,
// its splash and its statuses alone, so callers must not reset the splash then.
std::string install_update_with_progress(const fw::App& app, fw::AppUpdater& updater, const fw::Update& update);
bool update_install_running();
// Records the version of a known update, replacing any earlier one. Any thread.
void set_pending_update(const fw::App& app, const std::string& version);

// The updater's settings of this build: the test build's feed authority and key,
// and the desktop state as the record of the newest release manifest accepted.
fw::UpdaterOptions updater_options();

// The periodic check, one tick.
void periodic_update_check(const fw::App& app);

void persist_post_update_marker(const fw::App& app, const std::string& version);
void clear_post_update_marker(const fw::App& app);
void run_boot_update_check(const fw::App& app);
Body install_update(const fw::App& app);

}  // namespace ivlo
