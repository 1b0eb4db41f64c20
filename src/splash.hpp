// The splash window, the reveal of the main window behind it, and the update splash.
#pragma once

#include "fw/app.hpp"

namespace ivlo {

struct SplashStatusValue;

fw::Status create_splash_window(const fw::App& app);
void listen_main_ready(const fw::App& app);
// Stores the status and emits "splash-status".
void set_splash_status(const fw::App& app, const SplashStatusValue& status);
// The reveal of the main window; runs once both gate flags are set.
void main_ready_handoff(const fw::App& app);
// The boot update check has ended without a restart.
void mark_boot_check_done(const fw::App& app);
// After a failed install of the boot check: gives main back when no reveal is
// armed (the start-up splash could not be built, so main was shown at once).
void end_failed_boot_install(const fw::App& app);
void queue_update_splash(const fw::App& app);
void reset_update_splash(const fw::App& app);
void spawn_post_reveal_tasks(const fw::App& app);

}  // namespace ivlo
