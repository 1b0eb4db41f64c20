/*
 * Picks a display backend from three environment variables and gives the reason as text.
 * session_env takes the snapshot and choose_backend decides from that snapshot alone, so the
 * decision can be run on any values without touching the process environment.
 */
#include "fw/display.hpp"

#include <cstdlib>

namespace fw::display {
namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// An empty string counts as unset here too, because a SessionEnv need not come from env_value.
bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

BackendChoice choose_backend(const SessionEnv& env) {
    // Tested first so an explicit setting outranks the session checks. The empty backend name
    // means that no choice is made here.
    if (set(env.gdk_backend)) return {"", "GDK_BACKEND is set (" + *env.gdk_backend + "): the backend it names"};
    const bool wayland = set(env.wayland_display), x = set(env.x_display);
    if (wayland && x)
        return {"x11", "Wayland session (WAYLAND_DISPLAY=" + *env.wayland_display +
                           ") with an X display (DISPLAY=" + *env.x_display +
                           "): X11 on Xwayland, for window positions, always-on-top, the paint before the reveal "
                           "and global shortcuts"};
    if (wayland)
        return {"wayland", "Wayland session (WAYLAND_DISPLAY=" + *env.wayland_display +
                               ") without an X display: a Wayland client"};
    if (x) return {"x11", "X11 session (DISPLAY=" + *env.x_display + "): X11"};
    return {"", "neither WAYLAND_DISPLAY nor DISPLAY is set: GTK's own choice"};
}

SessionEnv session_env() { return {env_value("WAYLAND_DISPLAY"), env_value("DISPLAY"), env_value("GDK_BACKEND")}; }

}  // namespace fw::display
