// The tray icon "ivlo-tray": its menu, its shortcut hints and its badge dot.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "fw/tray.hpp"
#include "host.hpp"

namespace ivlo {

inline constexpr const char* kTrayId = "ivlo-tray";
inline constexpr const char* kLogTray = "ombrel_desktop_lib::tray";

// The menu's hint for a stored shortcut text ("mod+shift+k" -> "Ctrl+Shift+K"),
// none when the text does not read as modifiers and one key. Pure.
std::optional<std::string> tray_accelerator_text(const std::optional<std::string>& text);
// An enabled item whose text is the label, a tab and the hint (or the label alone).
fw::Result<fw::MenuEntry> shortcut_menu_item(const fw::App& app, const std::string& id, const std::string& label,
                                             const std::optional<std::string>& shortcut);
fw::Result<fw::MenuEntry> icon_menu_item(const fw::App& app, const std::string& id, const std::string& label,
                                         std::string_view png);
// The whole menu, read afresh from the desktop state, the version and PendingUpdate.
fw::Result<fw::Menu> build_tray_menu(const fw::App& app);

// The tray's "Quit Ivlo": the one way the user ends the host. Main thread.
void quit_application(const fw::App& app);
// Whether closing the main window quits instead of hiding it: a tray that
// knows no tray host is showing its icon leaves no "Quit Ivlo" to reach. Any thread.
bool main_close_quits(const fw::App& app);

void on_tray_menu_event(const fw::App& app, const std::string& id);
void on_tray_icon_event(const fw::App& app, const fw::TrayIconEvent& ev);
void show_main_window(const fw::App& app);

// Whether the dot was last asked for; process-wide, starts false.
std::atomic<bool>& tray_dot_state();
// A copy of `icon` with the red dot in its top-right corner.
fw::Image paint_tray_dot(const fw::Image& icon);

}  // namespace ivlo
