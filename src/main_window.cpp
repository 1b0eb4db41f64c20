// The main window's life: start-up geometry, persisting its state, hiding on
// close, reloading a page that stays hidden, and the one window-event handler.
#include "main_window.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "log_targets.hpp"
#include "state_writes.hpp"
#include "state.hpp"
#include "states.hpp"
#include "tray.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;

// Saves main's state and decides when it is shown, hidden or reloaded. Resizes are saved once they
// settle; a close becomes a hide, or a quit where main_close_quits says so. A completed hide arms
// a delayed page reload, and both that step and cancel_main_recycle bump the generation in
// MainHideRecycle, so a delayed task holding an older number knows to stop. State must be saved
// before main is hidden, since a hidden window is skipped.
constexpr uint64_t kRecycleDefaultSecs = 1800;
// Longer delays wait this long: the scheduler's clock must not overflow.
constexpr uint64_t kRecycleMaxSecs = 100ull * 365 * 24 * 3600;

std::optional<fw::Window> main_window(const fw::App& app) { return app.get_window(kMainLabel); }

// Main's state writes run on one lane, from the main thread and the resize
// debounce alike: the main thread only reads the window, and no write lands
// after a later one (a close's fullscreen over the next show's windowed).
fw::SerialLane& main_state_writes() {
    // Allocated once and not destroyed, so a task still running while the process exits finds a
    // live lane.
    static auto* lane = new fw::SerialLane(&pending_state_writes());
    return *lane;
}

void persist_fullscreen_later(const fw::App& app, bool fullscreen) {
    main_state_writes().run([app, fullscreen] {
        if (auto s = persist_main_window_fullscreen(app, fullscreen); !s.ok())
            FW_WARN(kLog, "persist window fullscreen failed: {}", s.error().text);
    });
}

void persist_main_window_state(const fw::App& app) {
    auto main = main_window(app);
    if (!main) return;
    auto& persist = app.state<MainWindowSizePersist>();
    uint64_t suppress;
    {
        std::lock_guard lk(persist.mu);
        suppress = persist.suppress_until_ms;
    }
    if (fw::now_unix_ms() < suppress) return;
    if (!answer_yes(main->is_visible())) return;
    // Fullscreen and maximized return early, so a screen-filling size is not stored as the
    // windowed one.
    if (answer_yes(main->is_fullscreen())) {
        persist_fullscreen_later(app, true);
        return;
    }
    if (answer_yes(main->is_maximized())) {
        main_state_writes().run([app] {
            if (auto s = persist_main_window_maximized(app); !s.ok())
                FW_WARN(kLog, "persist window maximized failed: {}", s.error().text);
        });
        return;
    }
    auto size = main->inner_size();
    auto scale = main->scale_factor();
    // Sizes are stored in logical pixels: 2880 physical at scale 2 becomes 1440. The negated test
    // also turns away a NaN scale.
    if (!size.ok() || !scale.ok() || !(*scale > 0)) return;
    double w = size->width / *scale, h = size->height / *scale;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1) return;
    main_state_writes().run([app, w, h] {
        if (auto s = persist_main_window_size(app, w, h); !s.ok())
            FW_WARN(kLog, "persist window size failed: {}", s.error().text);
    });
}

void schedule_main_size_persist(const fw::App& app) {
    auto& persist = app.state<MainWindowSizePersist>();
    uint64_t gen;
    {
        std::lock_guard lk(persist.mu);
        // Each resize outdates the timers before it: with resizes at 0, 100 and 200 ms, those
        // firing at 400 and 500 ms return and the one at 600 ms saves. The armed flag makes the
        // burst count as one pending write.
        gen = ++persist.generation;
        // A quit waits for the save to come as for one queued.
        if (!std::exchange(persist.armed, true)) pending_state_writes().add();
    }
    fw::spawn_after(400ms, [app, gen] {
        auto& p = app.state<MainWindowSizePersist>();
        {
            std::lock_guard lk(p.mu);
            // An outdated timer leaves without calling done, because the burst's single count
            // belongs to the newest one.
            if (p.generation != gen) return;
            p.armed = false;
        }
        persist_main_window_state(app);  // its write is counted from here
        // Released after the save has queued its own write; the other way round the count could
        // reach zero in between and let a quit go ahead.
        pending_state_writes().done();
    });
}

void schedule_main_recycle(const fw::App& app);

// A show during the wait (which voids the recycle generation) ends it without hiding.
bool shown_again(const fw::App& app, uint64_t gen) {
    auto& r = app.state<MainHideRecycle>();
    std::lock_guard lk(r.mu);
    return r.generation != gen;
}

// Leaving fullscreen takes effect some time after the request, so a task waits for position and
// size to hold still before hiding, while the event handler returns.
void settle_then_hide(const fw::App& app, fw::Window main) {
    uint64_t gen;
    {
        auto& r = app.state<MainHideRecycle>();
        std::lock_guard lk(r.mu);
        // Read before the task starts, so a show that lands before its first poll is noticed.
        gen = r.generation;
    }
    fw::spawn([app, main, gen]() mutable {
        struct Reading {
            fw::Position pos;
            fw::Size size;
            bool operator==(const Reading& o) const { return pos == o.pos && size == o.size; }
        };
        std::optional<Reading> last;
        int repeats = 0;
        // At most 40 polls of 150 ms, about 6 s; after that the window is hidden even if it has
        // not settled.
        for (int poll = 0; poll < 40; ++poll) {
            fw::sleep_for(150ms);
            if (shown_again(app, gen)) return;
            if (answer_yes(main.is_fullscreen())) {
                last.reset();
                repeats = 0;
                continue;
            }
            auto pos = main.outer_position();
            auto size = main.inner_size();
            if (!pos.ok() || !size.ok()) continue;
            Reading now{*pos, *size};
            if (last && *last == now) {
                // Four equal readings in a row end the wait: the first sets last, the next three
                // raise repeats to 3, so the earliest hide comes after about 600 ms.
                if (++repeats >= 3) break;
            } else {
                last = now;
                repeats = 0;
            }
        }
        if (shown_again(app, gen)) return;
        (void)main.hide();
        fw::sleep_for(500ms);
        if (shown_again(app, gen)) return;
        // Leaving fullscreen can map the window again after the first hide.
        if (answer_yes(main.is_visible())) (void)main.hide();
        // Armed last, because it bumps the generation that the checks above compare with.
        schedule_main_recycle(app);
    });
}

void hide_main_window_on_close(const fw::App& app, fw::Window& main) {
    {
        auto& persist = app.state<MainWindowSizePersist>();
        std::lock_guard lk(persist.mu);
        // Holds off saves while the window passes through other sizes on its way out of
        // fullscreen; 10 s covers about 6 s of polls and the 500 ms before the second hide.
        persist.suppress_until_ms = fw::now_unix_ms() + 10'000;
    }
    if (answer_yes(main.is_fullscreen())) {
        (void)main.set_fullscreen(false);
        settle_then_hide(app, main);
        return;
    }
    (void)main.hide();
    schedule_main_recycle(app);
}

// With no tray icon to quit from, closing is the way out. The quit waits for
// the state writes, the one just queued among them, so the size is kept as on any close.
void quit_after_state_writes(const fw::App& app, fw::Window& main) {
    (void)main.hide();
    quit_application(app);
}

void schedule_main_recycle(const fw::App& app) {
    auto& recycle = app.state<MainHideRecycle>();
    uint64_t gen;
    {
        std::lock_guard lk(recycle.mu);
        recycle.hidden = true;
        gen = ++recycle.generation;
    }
    uint64_t secs = main_recycle_delay_secs(std::getenv("IVLO_MAIN_RECYCLE_SECS"));
    fw::spawn_after(std::chrono::seconds(std::min(secs, kRecycleMaxSecs)), [app, gen, secs] {
        auto& r = app.state<MainHideRecycle>();
        {
            std::lock_guard lk(r.mu);
            // A show or a later hide bumps the generation, so of several timers just the newest
            // gets past here.
            if (r.generation != gen || !r.hidden) return;
        }
        // A reload would throw away the page's running work. This timer is not rearmed; the next
        // hide starts a new one.
        if (app.state<PublishInFlight>().flag.load()) {
            FW_INFO(kLog, "IVLO-1667: skip main webview recycle (substack publish in flight)");
            return;
        }
        auto main = main_window(app);
        if (!main) return;
        auto visible = main->is_visible();
        // An unreadable visibility counts as shown, so a page that may be in use is not reloaded.
        if (!visible.ok() || *visible) return;
        FW_INFO(kLog, "IVLO-1667: recycling main webview after {}s hide", secs);
        if (auto s = main->reload(); !s.ok())
            FW_WARN(kLog, "IVLO-1667: main webview reload failed: {}", s.error().text);
    });
}

}  // namespace

// Takes decimal digits with one optional leading plus; anything else gives the default. So +90
// gives 90, 0 gives 1, and 90s or -5 gives 1800.
uint64_t main_recycle_delay_secs(const char* text) {
    if (!text) return kRecycleDefaultSecs;
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return kRecycleDefaultSecs;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kRecycleDefaultSecs;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since v * 10 + d would wrap silently. For
        // 18446744073709551616, one above the maximum, v is 1844674407370955161 at the last digit
        // and the limit is 1844674407370955160, so the default is used.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return kRecycleDefaultSecs;
        v = v * 10 + d;
    }
    return v == 0 ? 1 : v;
}

void cancel_main_recycle(const fw::App& app) {
    {
        auto& recycle = app.state<MainHideRecycle>();
        std::lock_guard lk(recycle.mu);
        recycle.hidden = false;
        ++recycle.generation;
    }
    auto main = main_window(app);
    // A close from fullscreen stored true and the window comes back windowed, so false is stored
    // now; a window still fullscreen keeps its stored value.
    if (!main || answer_yes(main->is_fullscreen())) return;
    persist_fullscreen_later(app, false);
}

void toggle_main_window(const fw::App& app) {
    auto main = main_window(app);
    if (!main) return;
    // A main window that is visible but unfocused is brought forward instead of hidden.
    if (answer_yes(main->is_visible()) && answer_yes(main->is_focused())) {
        persist_main_window_state(app);
        hide_main_window_on_close(app, *main);
        return;
    }
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    cancel_main_recycle(app);
}

namespace {
// X11 sizes are 16-bit; anything larger is no window at all.
constexpr double kLargestWindowSide = 32767.0;
}  // namespace

void restore_main_window_geometry(const fw::App& app, fw::Window& main) {
    if (answer_yes(main.is_fullscreen())) return;
    std::optional<std::pair<double, double>> saved;
    if (auto st = load_desktop_state(app); st.ok() && st->window_width && st->window_height)
        saved = std::make_pair(*st->window_width, *st->window_height);

    auto monitor = main.current_monitor();
    // Without a monitor there is nothing to fit or centre in, so a saved size is just raised to
    // 1100 x 720 and scaled: 800 x 600 at scale 2 becomes 2200 x 1440.
    if (!monitor.ok() || !monitor->has_value()) {
        if (saved && std::isfinite(saved->first) && std::isfinite(saved->second)) {
            double scale = main.scale_factor().value_or(1.0);
            // Nothing bounds a stored size here but what a window can be.
            auto px = [scale](double v) {
                return static_cast<uint32_t>(std::clamp(v * scale, 1.0, kLargestWindowSide));
            };
            (void)main.set_size(fw::Size{px(std::max(saved->first, 1100.0)), px(std::max(saved->second, 720.0))});
        }
        return;
    }
    const fw::Monitor& m = **monitor;
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    double deco_w = 0, deco_h = 0;
    auto outer = main.outer_size();
    auto inner = main.inner_size();
    if (outer.ok() && inner.ok()) {
        // The frame uses up part of the work area. Converting to double first keeps an outer size
        // below the inner one from wrapping as unsigned; it counts as 0.
        deco_w = std::max(0.0, static_cast<double>(outer->width) - inner->width) / scale;
        deco_h = std::max(0.0, static_cast<double>(outer->height) - inner->height) / scale;
    }
    double avail_w = m.work_area.size.width / scale - deco_w;
    double avail_h = m.work_area.size.height / scale - deco_h;
    // The minimum shrinks on small screens: 1024 x 572 available gives 1024 x 572, 1920 x 1000
    // gives 1100 x 720, and it stops at 640 x 480.
    double min_w = std::clamp(avail_w, 640.0, 1100.0);
    double min_h = std::clamp(avail_h, 480.0, 720.0);
    auto physical = [scale](double w, double h) {
        return fw::Size{static_cast<uint32_t>(std::lround(w * scale)), static_cast<uint32_t>(std::lround(h * scale))};
    };
    (void)main.set_min_size(physical(min_w, min_h));
    // std::clamp is undefined when its low bound exceeds its high one. With 600 available, min_w
    // is 640, so avail_w is raised to 640.
    avail_w = std::max(avail_w, min_w);
    avail_h = std::max(avail_h, min_h);
    double w, h;
    bool usable =
        saved && std::isfinite(saved->first) && std::isfinite(saved->second) && saved->first > 0 && saved->second > 0;
    if (usable) {
        w = std::clamp(saved->first, min_w, avail_w);
        h = std::clamp(saved->second, min_h, avail_h);
    } else {
        w = std::max(std::min(avail_w, 1440.0), min_w);
        h = std::max(std::min(avail_h, 900.0), min_h);
    }
    (void)main.set_size(physical(w, h));
    (void)main.center();
}

void window_event_handler(fw::Window& w, fw::WindowEvent& ev) {
    const std::string& label = w.label();
    fw::App app = w.app();
    if (!app.valid()) return;
    if (label == kMainLabel) {
        if (ev.kind == fw::WindowEventKind::Resized) {
            schedule_main_size_persist(app);
        } else if (ev.kind == fw::WindowEventKind::CloseRequested) {
            persist_main_window_state(app);
            // Refused in both branches: the quit goes through quit_application, and a hidden main
            // keeps its page for the next show.
            ev.prevent_close();
            if (main_close_quits(app)) quit_after_state_writes(app, w);
            else hide_main_window_on_close(app, w);
        }
        return;
    }
    if ((label == "capture" || label == "chat" || label == "document") &&
        ev.kind == fw::WindowEventKind::CloseRequested) {
        ev.prevent_close();
        (void)w.hide();
    }
}

}  // namespace ivlo
