// Which windowing system the GTK backend talks to, decided from the session's
// environment before GTK opens a display.
#pragma once

#include <optional>
#include <string>

namespace fw::display {

// The variables that decide it; an empty value counts as unset.
struct SessionEnv {
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> x_display;        // DISPLAY
    std::optional<std::string> gdk_backend;      // GDK_BACKEND, the person's own choice
};

struct BackendChoice {
    // For gdk_set_allowed_backends(); empty: GTK's own order (or the person's GDK_BACKEND).
    std::string allowed;
    // One line for the log: what was chosen and why.
    std::string reason;
};

// On a Wayland session with an X display, X11 on Xwayland: only there can windows be
// placed, kept on top, painted out of sight before the reveal, and keys grabbed.
// Without an X display, a Wayland client. A GDK_BACKEND the person set is left alone.
BackendChoice choose_backend(const SessionEnv& env);

// Read from the process environment.
SessionEnv session_env();

// Logged once when the display turned out to be Wayland.
inline constexpr const char* kWaylandLimits =
    "running as a Wayland client: windows cannot be placed (they open where the compositor "
    "puts them), stay on top, or be painted out of sight before they are shown, and keys "
    "cannot be grabbed for global shortcuts";

}  // namespace fw::display
