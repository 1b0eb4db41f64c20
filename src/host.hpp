// Operations the host's modules offer each other. Bodies return a JSON value
// (null for none) or an error whose text reaches the page unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/shortcuts.hpp"

namespace fw {
class Dialogs;
class Tray;
}  // namespace fw

namespace ivlo {

using fw::Json;
using Body = fw::Result<Json>;

inline constexpr const char* kLog = "ombrel_desktop_lib";
inline constexpr const char* kLogState = "ombrel_desktop_lib::state";
inline constexpr const char* kLogSubstack = "ombrel_desktop_lib::substack";
inline constexpr const char* kLogCommands = "ombrel_desktop_lib::commands";

// A window query's answer, a failed query counting as no.
inline bool answer_yes(const fw::Result<bool>& r) { return r.ok() && *r; }

// ---- application core (lib.cpp, dispatcher.cpp) ----
int run();
// The native backend; supplied by the executable.
std::shared_ptr<fw::Backend> make_platform_backend();
// The native dialogs, tray and global shortcuts that go with that backend;
// supplied by the executable too. Any may be null where the platform has none.
struct PlatformFacilities {
    std::shared_ptr<fw::Dialogs> dialogs;
    std::shared_ptr<fw::Tray> tray;
    std::shared_ptr<fw::GlobalShortcuts> shortcuts;
};
PlatformFacilities make_platform_facilities();
// Names of the 34 commands with whether each runs on a worker.
std::vector<std::pair<std::string, bool>> command_table();
// Everything `run` registers on the builder, in order: the platform facilities
// given (tests pass fakes or none), the states and the hooks.
void configure(fw::Builder& b, const std::vector<std::shared_ptr<fw::Facility>>& facilities = {});
// The application states, in their order, with their initial values.
void register_states(fw::Builder& b);
// The platform facilities in their start-up order.
std::vector<std::shared_ptr<fw::Facility>> platform_facilities();
void on_second_instance(fw::App& app, std::vector<std::string> args, std::string cwd);
void cancel_main_recycle(const fw::App& app);
void toggle_main_window(const fw::App& app);
// Seconds before a hidden main page is reloaded, from IVLO_MAIN_RECYCLE_SECS.
uint64_t main_recycle_delay_secs(const char* text);
fw::Status setup_app(fw::App& app);
bool invoke_dispatcher(fw::Invoke& inv);
void window_event_handler(fw::Window& w, fw::WindowEvent& ev);
fw::Status emit_to_all(const fw::App& app, const std::string& event, const Json& payload);
fw::Status create_splash_window(const fw::App& app);
void restore_main_window_geometry(const fw::App& app, fw::Window& main);
void listen_main_ready(const fw::App& app);
struct SplashStatusValue;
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
void on_deep_link(const fw::App& app, const std::string& payload_json);
void run_boot_update_check(const fw::App& app);
Body install_update(const fw::App& app);

// ---- desktop state (state.cpp, commands.cpp) ----
struct DesktopState;  // defined with the state files
fw::Result<bool> autostart_initialized(const fw::App& app);
fw::Status persist_autostart_initialized(const fw::App& app);

Body hide_window(const fw::App& app, fw::Window& caller);
Body close_capture_window(const fw::App& app, fw::Window& caller);
Body set_badge_count(const fw::App& app, int64_t count);
struct DesktopStateUpdate {
    std::optional<std::string> refresh_token, capture_shortcut, capture_link_shortcut, api_base_url, chat_shortcut,
        document_shortcut, focus_main_shortcut;
};
Body set_desktop_state(const fw::App& app, const DesktopStateUpdate& update);
Body get_desktop_state(const fw::App& app);
Body get_capture_config(const fw::App& app);
Body focus_main_window(const fw::App& app, fw::Window& caller, const std::optional<std::string>& path);
Body save_downloaded_file(const fw::App& app, const std::string& default_name, const std::string& contents_base64);

// ---- publishing-service bridges (substack.cpp, instagram.cpp, x_article.cpp, apple_notes.cpp) ----
fw::Status ensure_substack_webview(const fw::App& app);
Body substack_hide(const fw::App& app);
Body substack_status(const fw::App& app);
Body substack_connect(const fw::App& app);
Body substack_read_profile(const fw::App& app);
Body substack_stats_retry(const fw::App& app);
Body substack_read_publication(const fw::App& app);
Body substack_read_bookmarks_page(const fw::App& app, const std::optional<std::string>& filter,
                                  const std::optional<std::string>& cursor);
struct ScheduleArticlePayload;
Body substack_article_prepare(const fw::App& app, ScheduleArticlePayload payload);
Body substack_subscriber_import(const fw::App& app, fw::Window& caller, const Json& payload);
Body substack_subscriber_sync_nudge(const fw::App& app);
Body instagram_hide(const fw::App& app);
Body instagram_status(const fw::App& app);
Body instagram_connect(const fw::App& app);
Body instagram_read_page(const fw::App& app, const std::string& path);
Body instagram_read_collections_graphql(const fw::App& app, const std::string& doc_id,
                                        const std::optional<std::string>& cursor);
Body x_article_prepare(const fw::App& app, const Json& payload);
Body apple_notes_read_notes(const fw::App& app, const std::string& folder_id, std::optional<uint64_t> offset,
                            std::optional<uint64_t> limit);
Body apple_notes_list_folders(const fw::App& app);
Body apple_notes_open_automation_settings(const fw::App& app);

// ---- desktop integration (tray.cpp, shortcut.cpp, capture.cpp, floating.cpp, product_window.cpp, item_window.cpp) ----
fw::Status register_global_shortcuts(const fw::App& app);
fw::Status create_tray(const fw::App& app);
void prewarm_capture_window(const fw::App& app);
// Toggles: a visible, focused window is hidden; otherwise it is shown, focused and announced.
void open_floating_chat(const fw::App& app);
void open_floating_document(const fw::App& app);
void open_floating_capture(const fw::App& app, const std::string& mode);
void reap_idle_floating_windows(const fw::App& app, std::vector<std::string> labels);
// Never fail to the caller; they log their own failures.
void refresh_tray_menu(const fw::App& app);
void set_tray_dot(const fw::App& app, bool dot);
Body popout_window_ready(const fw::App& app, fw::Window& caller);
Body open_item_window(const fw::App& app, const std::string& kind, const std::string& id,
                      const std::optional<std::string>& title);
Body open_product_window(const fw::App& app, const std::string& path, const std::optional<std::string>& title,
                         const std::optional<std::string>& kind, const std::optional<std::string>& background);

// A body whose subsystem is not in this build yet.
fw::Error not_built(const char* what);

}  // namespace ivlo
