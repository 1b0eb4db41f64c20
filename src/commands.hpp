// The window, badge, desktop-state and download commands of the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host.hpp"

namespace ivlo {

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

}  // namespace ivlo
