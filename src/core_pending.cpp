// Splash, reveal gate, main window life, deep links and updates.
#include "fw/log.hpp"
#include "host.hpp"

namespace ivlo {

void run_boot_update_check(const fw::App& app) {
    FW_WARN(kLog, "boot update check skipped: {}", not_built("the updater").text);
    mark_boot_check_done(app);
}
Body install_update(const fw::App&) { return not_built("the updater"); }

}  // namespace ivlo
