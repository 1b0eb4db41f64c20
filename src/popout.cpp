// Placement and ready handshake of the pop-out windows. Pop-outs are built
// hidden: they are placed first, then shown by their page's ready command or
// by a fallback 1.5 s later, whichever comes first; the pending map makes only
// the first show log its wait.
#include "popout.hpp"

#include <chrono>
#include <climits>
#include <cmath>

#include "bounds_persist.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "label_times.hpp"
#include "log_targets.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;

// Places pop-outs by testing one anchor point of their bounds against the monitors' work areas,
// converting between the logical pixels that bounds are saved in and the physical pixels of the
// screen. Once persistence is attached, moves and resizes of a visible window flow back into
// save_bounds under the given key. mark_popout_pending has to run before the first show, because
// show_popout_window takes that stamp to log the wait.
constexpr double kAnchorDrop = 16, kAnchorFraction = 0.5, kWorkMargin = 32, kDockGap = 16;

struct LogicalRect {
    double x, y, w, h;
    // The right and bottom edges are excluded, so neighbours sharing an edge do not both claim it:
    // x = 1920 lies outside an area spanning 0 to 1920.
    bool contains(double ax, double ay) const { return x <= ax && ax < x + w && y <= ay && ay < y + h; }
};

LogicalRect logical_work_area(const fw::Monitor& m) {
    double s = m.scale_factor;
    const auto& wa = m.work_area;
    return {wa.position.x / s, wa.position.y / s, wa.size.width / s, wa.size.height / s};
}

// The result points into the caller's vector and is valid as long as that is. Where logical areas
// overlap, the first in list order wins.
const fw::Monitor* monitor_at_anchor(const std::vector<fw::Monitor>& all, double x, double y, double width) {
    // The anchor is mid-width, 16 below the top: bounds at 100, 50 with width 800 are tested at
    // 500, 66.
    double ax = x + width * kAnchorFraction, ay = y + kAnchorDrop;
    for (const auto& m : all)
        if (logical_work_area(m).contains(ax, ay)) return &m;
    return nullptr;
}

// When each pop-out was asked for, until it is first shown.
LabelTimes& pending() {
    static LabelTimes t;
    return t;
}

}  // namespace

// ---- placement ----

int32_t to_physical(double v) {
    // NaN passes through std::clamp unchanged, and casting it, or a value beyond int32_t, is
    // undefined; hence this test and the clamp before the cast.
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    return static_cast<int32_t>(std::clamp(r, double(INT32_MIN), double(INT32_MAX)));
}

std::pair<double, double> default_popout_size(const fw::App& app, const PopoutPreset& preset) {
    auto main = app.get_window(kMainLabel);
    if (!main) return {preset.width, preset.height};
    auto monitor = main->current_monitor();
    if (!monitor.ok() || !monitor->has_value()) return {preset.width, preset.height};
    const fw::Monitor& m = **monitor;
    double avail_w = m.work_area.size.width / m.scale_factor - kWorkMargin;
    double avail_h = m.work_area.size.height / m.scale_factor - kWorkMargin;
    // The preset's minimum wins over the fit: a width of 1200 on a 1024 wide work area at scale 1
    // becomes 992, or min_width if that is larger.
    return {std::max(std::min(preset.width, avail_w), preset.min_width),
            std::max(std::min(preset.height, avail_h), preset.min_height)};
}

bool saved_bounds_visible(const fw::App& app, const FloatingBounds& bounds) {
    auto all = app.monitors();
    // With no monitor list there is nothing to judge by, so the bounds are accepted.
    if (all.empty()) return true;
    return monitor_at_anchor(all, bounds.x, bounds.y, bounds.width) != nullptr;
}

void place_at_saved_position(const fw::App& app, fw::Window& window, double x, double y, double width) {
    auto all = app.monitors();
    if (const fw::Monitor* m = all.empty() ? nullptr : monitor_at_anchor(all, x, y, width)) {
        double s = m->scale_factor;
        // The scale is that of the monitor holding the anchor. With px 3840, scale 2 and x 2000,
        // the offset is 2000 - 1920 = 80, giving 80 * 2 + 3840 = 4000.
        double px = m->work_area.position.x, py = m->work_area.position.y;
        (void)window.set_position(fw::Position{to_physical((x - px / s) * s + px), to_physical((y - py / s) * s + py)});
        return;
    }
    (void)window.set_logical_position(x, y);
}

bool dock_right_on_main_monitor(const fw::App& app, fw::Window& window, double width, double height) {
    auto main = app.get_window(kMainLabel);
    if (!main) return false;
    std::optional<fw::Monitor> monitor;
    if (auto cur = main->current_monitor(); cur.ok() && cur->has_value()) monitor = **cur;
    else monitor = app.primary_monitor();
    if (!monitor) return false;
    double s = monitor->scale_factor;
    double wx = monitor->work_area.position.x, wy = monitor->work_area.position.y;
    double ww = monitor->work_area.size.width, wh = monitor->work_area.size.height;
    // On a 1920 wide area at scale 1, a 400 wide window lands at 1920 - 416 = 1504. A window too
    // wide to fit starts at the left edge instead of spilling onto another monitor there.
    double x = wx + std::max(0.0, ww - (width + kDockGap) * s);
    double y = wy + std::max(0.0, (wh - height * s) * 0.5);
    (void)window.set_position(fw::Position{to_physical(x), to_physical(y)});
    return true;
}

void attach_bounds_persistence(const fw::App& app, fw::Window& window, const char* key) {
    // The framework hands the window to the handler, so it keeps only the app.
    window.on_event([app, key](fw::Window& w, fw::WindowEvent& ev) { persist_popout_bounds(app, w, key, ev); });
}

void persist_popout_bounds(const fw::App& app, fw::Window& window, const char* key, const fw::WindowEvent& ev) {
    if (ev.kind != fw::WindowEventKind::Moved && ev.kind != fw::WindowEventKind::Resized) return;
    auto visible = window.is_visible();
    // Placement happens while the window is still hidden, so the moves it causes are not saved as
    // if the user had made them.
    if (!visible.ok() || !*visible) return;
    auto scale_r = window.scale_factor();
    double scale = scale_r.ok() ? *scale_r : 1.0;
    auto pos = window.outer_position();
    auto size = window.inner_size();
    if (!pos.ok() || !size.ok()) return;
    double w = size->width / scale, h = size->height / scale;
    // Written as a negation so that NaN is turned away along with zero.
    if (!(w > 0) || !(h > 0)) return;
    save_bounds(app, key, FloatingBounds{pos->x / scale, pos->y / scale, w, h}, kLogProductWindow);
}

// ---- ready handshake ----

bool is_popout_label(const std::string& label) {
    // The hyphen matters: the plain labels chat and document, which window_event_handler hides on
    // close, do not match.
    for (const char* prefix : {"product-", "board-", "table-", "chat-", "document-"})
        if (label.rfind(prefix, 0) == 0) return true;
    return false;
}

void mark_popout_pending(const std::string& label) { pending().stamp_now(label); }

void show_popout_window(fw::Window& window, const char* reason) {
    auto visible = window.is_visible();
    // The ready command and the fallback both end up here; the later one finds the window visible
    // and leaves focus alone. An unreadable visibility also means no show.
    if (!visible.ok() || *visible) return;
    (void)window.show();
    (void)window.set_focus();
    auto since = pending().take(window.label());
    if (!since) return;
    // Held at zero or above before the cast, since a negative wait would turn into a huge unsigned
    // number.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(fw::clock().steady_now() - *since).count();
    FW_INFO(kLogProductWindow, "popout {} shown via {} after {} ms", window.label(), reason,
            static_cast<uint64_t>(std::max<int64_t>(0, waited)));
}

void show_popout_fallback(fw::Window window) {
    fw::spawn_after(1500ms, [window]() mutable { show_popout_window(window, "fallback"); });
}

Body popout_window_ready(const fw::App&, fw::Window& caller) {
    if (!is_popout_label(caller.label())) return Json(nullptr);
    // Worth a log line because the page was slower than the fallback, or something else showed the
    // window; the call below then does nothing.
    if (auto visible = caller.is_visible(); visible.ok() && *visible)
        FW_INFO(kLogProductWindow, "popout {}: ready arrived after the window was already shown", caller.label());
    show_popout_window(caller, "ready");
    return Json(nullptr);
}

// ---- helpers of both openers ----

std::string popout_title(const std::optional<std::string>& title) {
    if (!title) return "Ivlo";
    auto t = trim_space(*title);
    return t.empty() ? std::string("Ivlo") : std::string(t);
}

fw::WindowConfig popout_window_config(const std::string& label, const std::string& url,
                                      const std::optional<std::string>& title, const PopoutPreset& preset, double width,
                                      double height) {
    fw::WindowConfig cfg;
    cfg.label = label;
    cfg.url = url;
    cfg.title = popout_title(title);
    cfg.width = width;
    cfg.height = height;
    cfg.min_width = preset.min_width;
    cfg.min_height = preset.min_height;
    cfg.resizable = true;
    cfg.decorations = false;
    // Starting visible would flash an unplaced, unpainted window, and show_popout_window would
    // return early without logging the wait.
    cfg.visible = false;
    cfg.process_group = kFloatingProcessGroup;
    return cfg;
}

void bring_forward(fw::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

}  // namespace ivlo
