// The splash window and the one-time reveal of the main window behind it.
#include "splash.hpp"

#include "capture.hpp"
#include "floating.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;

fw::WindowConfig splash_window_config() {
    fw::WindowConfig w;
    w.label = "splash";
    w.url = "splash.html";
    w.title = "Ivlo";
    w.width = 420;
    w.height = 280;
    w.background_color = fw::Color{34, 34, 34, 255};
    w.decorations = false;
    w.resizable = false;
    w.minimizable = false;
    w.maximizable = false;
    w.always_on_top = true;
    w.center = true;
    w.skip_taskbar = true;
    w.visible = true;
    // Shown once its page has painted: the first frame anyone sees holds the mark.
    w.show_when_painted = true;
    // A web process of its own, drawn without the GL compositor and ended with
    // the window: in main's, its page could draw only once main's had, so it
    // came to the screen as main did.
    return w;
}

void set_gate(const fw::App& app, bool page_ready) {
    auto& gate = app.state<BootUpdateGate>();
    std::lock_guard lk(gate.mu);
    if (page_ready) gate.main_page_ready = true;
    else gate.boot_check_done = true;
}

void show_update_splash(const fw::App& app) {
    if (!app.get_window("splash")) {
        auto made = app.create_window(splash_window_config());
        if (made.ok()) FW_INFO(kLog, "update splash shown");
        else FW_WARN(kLog, "update splash creation failed: {}", made.error().text);
    }
    if (auto main = app.get_window(kMainLabel)) (void)main->hide();
}

void dismiss_update_splash(const fw::App& app) {
    if (auto splash = app.get_window("splash")) (void)splash->close();
    if (auto main = app.get_window(kMainLabel)) {
        (void)main->show();
        (void)main->set_focus();
    }
}

// Read only: what the last session left is applied, nothing is written here.
void apply_saved_window_state(const fw::App& app, fw::Window& main) {
    auto st = load_desktop_state(app);
    if (!st.ok()) return;
    if (!answer_yes(main.is_fullscreen()) && st->window_fullscreen.value_or(false)) (void)main.set_fullscreen(true);
    if (st->window_maximized.value_or(false) && !answer_yes(main.is_maximized())) (void)main.maximize();
}

}  // namespace

fw::Status create_splash_window(const fw::App& app) {
    auto made = app.create_window(splash_window_config());
    if (!made.ok()) return std::move(made).error();
    return fw::ok();
}

void set_splash_status(const fw::App& app, const SplashStatusValue& status) {
    {
        auto& s = app.state<SplashStatus>();
        std::lock_guard lk(s.mu);
        s.value = status;
    }
    if (auto st = emit_to_all(app, "splash-status", status.to_json()); !st.ok())
        FW_WARN(kLog, "failed to emit splash-status: {}", st.error().text);
}

void mark_boot_check_done(const fw::App& app) {
    set_gate(app, false);
    main_ready_handoff(app);
}

void main_ready_handoff(const fw::App& app) {
    {
        auto& gate = app.state<BootUpdateGate>();
        std::lock_guard lk(gate.mu);
        if (!gate.main_page_ready || !gate.boot_check_done) return;
    }
    if (app.state<SplashHandoff>().revealed.exchange(true)) return;
    app.post([app] {
        FW_INFO(kLog, "main window revealed");
        if (auto main = app.get_window(kMainLabel)) {
            // Before the show, so the window appears in the state it is in
            // (already so when it was drawn out of sight).
            apply_saved_window_state(app, *main);
            (void)main->show();
            (void)main->set_focus();
        }
        if (auto splash = app.get_window("splash")) (void)splash->close();
        spawn_post_reveal_tasks(app);
    });
}

void listen_main_ready(const fw::App& app) {
    {
        auto& gate = app.state<BootUpdateGate>();
        std::lock_guard lk(gate.mu);
        gate.armed = true;
    }
    // Main is drawn while it waits for its page: in the state it will be shown
    // in, so the reveal shows that layout and not a resize of it.
    if (auto main = app.get_window(kMainLabel)) apply_saved_window_state(app, *main);
    // Only the main page (or the host) says the main page is ready.
    app.listen_from("desktop-main-ready", {kMainLabel}, [app](const std::string&) {
        FW_DEBUG(kLog, "reveal gate: main page ready");
        set_gate(app, true);
        main_ready_handoff(app);
    });
    fw::spawn_after(8s, [app] {
        FW_DEBUG(kLog, "reveal gate: fallback after 8 s");
        set_gate(app, true);
        main_ready_handoff(app);
    });
}

void spawn_post_reveal_tasks(const fw::App& app) {
    fw::spawn([app] { prewarm_capture_window(app); });
    fw::spawn([app] { reap_idle_floating_windows(app, {"chat", "document"}); });
}

void queue_update_splash(const fw::App& app) {
    app.backend().post([app] { show_update_splash(app); });
}

void end_failed_boot_install(const fw::App& app) {
    bool armed;
    {
        auto& gate = app.state<BootUpdateGate>();
        std::lock_guard lk(gate.mu);
        armed = gate.armed;
    }
    // Without the start-up splash no reveal follows: main comes back now.
    if (!armed) app.backend().post([app] { dismiss_update_splash(app); });
}

void reset_update_splash(const fw::App& app) {
    set_splash_status(app, SplashStatusValue{});
    app.backend().post([app] { dismiss_update_splash(app); });
}

}  // namespace ivlo
