// Pieces shared by the product and item pop-out windows: placement, the
// bounds store hook and the ready handshake that shows a hidden pop-out.
#pragma once

#include <string>
#include <utility>

#include "host.hpp"
#include "log_targets.hpp"
#include "state.hpp"

namespace ivlo {

// Sizes in logical pixels; the name is also the bounds key of the kind.
struct PopoutPreset {
    const char* name;
    double width, height, min_width, min_height;
};

// ---- placement ----
// A logical coordinate as a pixel: half away from zero, saturated; a non-number is 0.
int32_t to_physical(double v);
// Size of a product pop-out without saved bounds, fitted to main's monitor.
std::pair<double, double> default_popout_size(const fw::App& app, const PopoutPreset& preset);
// Whether the anchor of saved bounds lies in some monitor's logical work area.
bool saved_bounds_visible(const fw::App& app, const FloatingBounds& bounds);
void place_at_saved_position(const fw::App& app, fw::Window& window, double x, double y, double width);
// False when it placed nothing (no main window, no monitor).
bool dock_right_on_main_monitor(const fw::App& app, fw::Window& window, double width, double height);
// `key` must outlive the window (a preset name from a constant table).
void attach_bounds_persistence(const fw::App& app, fw::Window& window, const char* key);
void persist_popout_bounds(const fw::App& app, fw::Window& window, const char* key, const fw::WindowEvent& ev);

// ---- ready handshake ----
bool is_popout_label(const std::string& label);
void mark_popout_pending(const std::string& label);
// The page's word that it has painted: shows its hidden pop-out.
Body popout_window_ready(const fw::App& app, fw::Window& caller);
// `reason` is "ready" or "fallback".
void show_popout_window(fw::Window& window, const char* reason);
// Shows the window 1.5 s from now unless something showed it first.
void show_popout_fallback(fw::Window window);

// The floating windows and the pop-outs share one web process; main keeps its
// own, so a long task in one of them never freezes main's page.
inline constexpr const char* kFloatingProcessGroup = "floating";

// ---- helpers of both openers ----
// Title of a new pop-out: the trimmed title, or "Ivlo" when nothing is left.
std::string popout_title(const std::optional<std::string>& title);
// The record both openers start from: hidden, undecorated, resizable, sized
// `width` x `height` with the preset's minimums and titled by `popout_title`.
fw::WindowConfig popout_window_config(const std::string& label, const std::string& url,
                                      const std::optional<std::string>& title, const PopoutPreset& preset, double width,
                                      double height);
// Restores, shows and focuses an existing pop-out; failures are dropped.
void bring_forward(fw::Window& window);

}  // namespace ivlo
