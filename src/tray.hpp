// The tray icon "ivlo-tray": its menu, its shortcut hints and its badge dot.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "context/settings.hpp"
#include "fw/tray.hpp"
#include "host.hpp"
#include "log_targets.hpp"

namespace ivlo {

inline constexpr const char* kTrayId = "ivlo-tray";

// The menu's links, fixed at build time.
inline constexpr const char* kHelpCenterUrl = IVLO_SETTING_HELP_CENTER_URL;
inline constexpr const char* kFollowXUrl = IVLO_SETTING_FOLLOW_X_URL;
inline constexpr const char* kFollowInstagramUrl = IVLO_SETTING_FOLLOW_INSTAGRAM_URL;
inline constexpr const char* kFollowYoutubeUrl = IVLO_SETTING_FOLLOW_YOUTUBE_URL;
inline constexpr const char* kCommunityLink = "ivlo://ivlo-community";
// The install prompt's confirming button, and the answer that means yes.
inline constexpr const char* kInstallLabel = "Install";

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

fw::Status create_tray(const fw::App& app);
// Never fail to the caller; they log their own failures.
void refresh_tray_menu(const fw::App& app);
void set_tray_dot(const fw::App& app, bool dot);
// The tray's "Quit Ivlo": the one way the user ends the host. Main thread.
void quit_application(const fw::App& app);
// Whether closing the main window quits instead of hiding it: a tray that
// knows no tray host is showing its icon leaves no "Quit Ivlo" to reach. Any thread.
bool main_close_quits(const fw::App& app);

void on_tray_menu_event(const fw::App& app, const std::string& id);
void on_tray_icon_event(const fw::App& app, const fw::TrayIconEvent& ev);
void show_main_window(const fw::App& app);
// Main shown, then "open-settings" to every page. Main thread.
void emit_open_settings(const fw::App& app);
// The system's default handler, on a worker; a failure is logged. Any thread.
void open_external_url(const fw::App& app, const std::string& url);

// Task bodies of the update items, each on a worker of its own. The check
// tells its outcome in a box and, for a newer release, records it, announces
// it, adds the menu's update item and asks whether to install now.
void tray_check_for_updates(fw::App app);
// Checks again and installs (the process ends), or shows why it could not.
void tray_install_update(fw::App app);
// An information box "Ivlo" with one OK button, not waited for. Any thread.
void show_update_message(const fw::App& app, const std::string& text);
// Yes starts an install task; no leaves the pending update and its item alone.
void on_install_prompt_answer(const fw::App& app, bool yes);

// Whether the dot was last asked for; process-wide, starts false.
std::atomic<bool>& tray_dot_state();
// A copy of `icon` with the red dot in its top-right corner.
fw::Image paint_tray_dot(const fw::Image& icon);

}  // namespace ivlo
