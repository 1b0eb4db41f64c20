// Splash, reveal gate, main window life, deep links and updates.
#include "fw/log.hpp"
#include "host.hpp"

namespace ivlo {

fw::Status create_splash_window(const fw::App&) { return not_built("the splash window"); }
void listen_main_ready(const fw::App&) {}
void spawn_post_reveal_tasks(const fw::App&) {}
void run_boot_update_check(const fw::App&) {
    FW_WARN(kLog, "boot update check skipped: {}", not_built("the updater").text);
}
Body install_update(const fw::App&) { return not_built("the updater"); }

void restore_main_window_geometry(const fw::App&, fw::Window&) {}
void cancel_main_recycle(const fw::App&) {}
void toggle_main_window(const fw::App&) {}
uint64_t main_recycle_delay_secs(const char*) { return 1800; }

void window_event_handler(fw::Window& w, fw::WindowEvent& ev) {
    if (ev.kind != fw::WindowEventKind::CloseRequested) return;
    // Closing never ends the process: these windows hide and come back.
    const std::string& l = w.label();
    if (l == "main" || l == "capture" || l == "chat" || l == "document") {
        ev.prevent_close();
        (void)w.hide();
    }
}

}  // namespace ivlo
