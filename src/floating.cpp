// The floating chat, capture and document windows: toggling openings, their
// creation from saved bounds, centring the capture window, bounds persistence,
// and the reaper of idle hidden windows.
#include "floating.hpp"

#include <cmath>

#include "bounds_persist.hpp"
#include "capture.hpp"
#include "fw/log.hpp"
#include "host.hpp"
#include "label_times.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "popout.hpp"
#include "state.hpp"

namespace ivlo {

const FloatingWindowSpec kChatSpec{"chat", "Ivlo Chat", 640, 700, 560, 480, 1200, 1200, false};
const FloatingWindowSpec kCaptureSpec{"capture", "Ivlo Capture", 760, 300, 640, 260, 1100, 800, true};
const FloatingWindowSpec kDocumentSpec{"document", "Ivlo Document", 480, 700, 380, 400, 900, 1200, false};

namespace {

using namespace std::chrono_literals;

constexpr fw::Duration kReapPause = 60s;
constexpr fw::Duration kIdleLimit = 900s;

LabelTimes& last_used() {
    static LabelTimes t;
    return t;
}

void persist_floating_bounds(const fw::App& app, const std::string& label, fw::Window& w, fw::WindowEvent& ev) {
    if (ev.kind == fw::WindowEventKind::Focused) {
        if (ev.focused) (void)w.set_always_on_top(true);
        return;
    }
    if (ev.kind != fw::WindowEventKind::Moved && ev.kind != fw::WindowEventKind::Resized) return;
    if (!answer_yes(w.is_visible())) return;
    double s = w.scale_factor().value_or(1.0);
    auto pos = w.outer_position();
    auto size = w.inner_size();
    if (!pos.ok() || !size.ok()) return;
    double width = size->width / s, height = size->height / s;
    if (!(width > 0 && height > 0)) return;
    FloatingBounds b{pos->x / s, pos->y / s, width, height};
    save_bounds(app, label, b, kLogFloating);
}

void open_floating(const fw::App& app, const FloatingWindowSpec& spec, const std::string* capture_mode) {
    if (auto existing = app.get_window(spec.label)) {
        if (answer_yes(existing->is_visible()) && answer_yes(existing->is_focused())) {
            (void)existing->hide();
            return;
        }
    }
    auto w = create_floating_window(app, spec);
    if (!w) return;
    (void)w->unminimize();
    (void)w->set_always_on_top(true);
    if (spec.recenter_on_open) {
        double s = w->scale_factor().value_or(1.0);
        (void)w->set_size(fw::Size{static_cast<uint32_t>(std::lround(spec.width * s)),
                                   static_cast<uint32_t>(std::lround(spec.height * s))});
        center_on_cursor_monitor(app, *w, spec.width, spec.height);
    }
    (void)w->show();
    (void)w->set_focus();
    mark_floating_window_used(spec.label);
    if (capture_mode) {
        // The seed waits on the clipboard's owner and the disk: a worker writes it and announces.
        start_capture_seed(app, *capture_mode);
    } else {
        (void)emit_to_all(app, std::string(spec.label) + "-opened", nullptr);
    }
}

// The whole opening runs as one main-thread step, so that the reaper's pass
// (also one main-thread step) can never fall between its check and its show.
void open_on_main(const fw::App& app, const FloatingWindowSpec& spec, std::optional<std::string> mode) {
    (void)app.post_and_wait<bool>([&]() -> fw::Result<bool> {
        open_floating(app, spec, mode ? &*mode : nullptr);
        return true;
    });
}

}  // namespace

void open_floating_chat(const fw::App& app) { open_on_main(app, kChatSpec, std::nullopt); }
void open_floating_document(const fw::App& app) { open_on_main(app, kDocumentSpec, std::nullopt); }
void open_floating_capture(const fw::App& app, const std::string& mode) { open_on_main(app, kCaptureSpec, mode); }

std::optional<fw::Window> create_floating_window(const fw::App& app, const FloatingWindowSpec& spec) {
    if (auto existing = app.get_window(spec.label)) return existing;
    fw::WindowConfig cfg;
    cfg.label = spec.label;
    cfg.url = "floating.html";
    cfg.title = spec.title;
    // A view in the floating windows' shared web process, away from main's.
    cfg.process_group = kFloatingProcessGroup;
    cfg.width = spec.width;
    cfg.height = spec.height;
    cfg.center = true;
    if (!spec.recenter_on_open) {
        if (auto saved = load_window_bounds(app, spec.label)) {
            if (saved_bounds_visible(app, *saved)) {
                cfg.width = std::clamp(saved->width, spec.min_width, spec.max_width);
                cfg.height = std::clamp(saved->height, spec.min_height, spec.max_height);
                cfg.x = saved->x;
                cfg.y = saved->y;
                cfg.center = false;
            }
        }
    }
    cfg.min_width = spec.min_width;
    cfg.min_height = spec.min_height;
    cfg.max_width = spec.max_width;
    cfg.max_height = spec.max_height;
    cfg.resizable = true;
    cfg.minimizable = false;
    cfg.maximizable = false;
    cfg.decorations = false;
    cfg.shadow = false;
    cfg.background_color = fw::Color{0, 0, 0, 0};  // transparent window and web view
    cfg.always_on_top = true;
    cfg.skip_taskbar = true;
    cfg.visible = false;
    cfg.focus = false;
    auto made = app.create_window(cfg);
    if (!made.ok()) {
        FW_WARN(kLogFloating, "{} window create failed: {}", spec.label, made.error().text);
        return std::nullopt;
    }
    fw::Window w = made.value();
    std::string label = spec.label;
    w.on_event([app, label](fw::Window& win, fw::WindowEvent& ev) { persist_floating_bounds(app, label, win, ev); });
    return w;
}

fw::Position centered_in_work_area(const fw::Monitor& m, double width, double height) {
    double s = m.scale_factor;
    const auto& a = m.work_area;
    double x = a.position.x + std::max(0.0, (a.size.width - s * width) * 0.5);
    double y = a.position.y + std::max(0.0, (a.size.height - s * height) * 0.5);
    return {to_physical(x), to_physical(y)};
}

void center_on_cursor_monitor(const fw::App& app, fw::Window& w, double width, double height) {
    std::optional<fw::Monitor> m;
    if (auto cursor = app.cursor_position(); cursor.ok()) m = app.monitor_at(*cursor);
    if (!m) {
        if (auto cur = w.current_monitor(); cur.ok()) m = *cur;
    }
    if (!m) m = app.primary_monitor();
    if (!m) {
        (void)w.center();
        return;
    }
    (void)w.set_position(centered_in_work_area(*m, width, height));
}

void mark_floating_window_used(const std::string& label) { last_used().stamp_now(label); }

std::optional<fw::Duration> floating_window_last_used(const std::string& label) { return last_used().get(label); }

void forget_floating_window(const std::string& label) { last_used().forget(label); }

void reap_idle_pass(const fw::App& app, const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
        auto w = app.get_window(label);
        if (!w) continue;
        auto visible = w->is_visible();
        if (!visible.ok() || *visible) {
            mark_floating_window_used(label);
            continue;
        }
        auto last = floating_window_last_used(label);
        if (!last) {
            mark_floating_window_used(label);
            continue;
        }
        if (fw::clock().steady_now() - *last < kIdleLimit) continue;
        if (auto st = w->destroy(); !st.ok())
            FW_WARN(kLogFloating, "{} idle window destroy failed: {}", label, st.error().text);
        forget_floating_window(label);
    }
}

void reap_idle_floating_windows(const fw::App& app, std::vector<std::string> labels) {
    for (;;) {
        fw::sleep_for(kReapPause);
        auto done = app.post_and_wait<bool>([&]() -> fw::Result<bool> {
            reap_idle_pass(app, labels);
            return true;
        });
        // The main loop has gone: the process is ending.
        if (!done.ok()) return;
    }
}

}  // namespace ivlo
