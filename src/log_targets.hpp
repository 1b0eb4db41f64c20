// The targets the host logs under, in one place: the IVLO_LOG filter and the
// tests' sinks name them as they are written here.
#pragma once

namespace ivlo {

inline constexpr const char* kLog = "ombrel_desktop_lib";
inline constexpr const char* kLogState = "ombrel_desktop_lib::state";
inline constexpr const char* kLogCommands = "ombrel_desktop_lib::commands";
inline constexpr const char* kLogSubstack = "ombrel_desktop_lib::substack";
inline constexpr const char* kLogSubscriberSync = "ombrel_desktop_lib::substack_subscriber_sync";
inline constexpr const char* kLogInstagram = "ombrel_desktop_lib::instagram";
inline constexpr const char* kLogXArticle = "ombrel_desktop_lib::x_article";
inline constexpr const char* kLogFloating = "ombrel_desktop_lib::floating";
inline constexpr const char* kLogCapture = "ombrel_desktop_lib::capture";
inline constexpr const char* kLogProductWindow = "ombrel_desktop_lib::product_window";
inline constexpr const char* kLogShortcut = "ombrel_desktop_lib::shortcut";
inline constexpr const char* kLogTray = "ombrel_desktop_lib::tray";
// The executable's front, which logs before the application library is loaded.
inline constexpr const char* kLogFront = "ivlo::front";

}  // namespace ivlo
