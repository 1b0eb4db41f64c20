// General window and state commands.
#include "host.hpp"

namespace ivlo {

Body hide_window(const fw::App&, fw::Window&) { return not_built("hide_window"); }
Body close_capture_window(const fw::App&, fw::Window&) { return not_built("close_capture_window"); }
Body set_badge_count(const fw::App&, int64_t) { return not_built("set_badge_count"); }
Body set_desktop_state(const fw::App&, const DesktopStateUpdate&) { return not_built("set_desktop_state"); }
Body get_desktop_state(const fw::App&) { return not_built("get_desktop_state"); }
Body get_capture_config(const fw::App&) { return not_built("get_capture_config"); }
Body focus_main_window(const fw::App&, fw::Window&, const std::optional<std::string>&) {
    return not_built("focus_main_window");
}
Body save_downloaded_file(const fw::App&, const std::string&, const std::string&) {
    return not_built("save_downloaded_file");
}

}  // namespace ivlo
