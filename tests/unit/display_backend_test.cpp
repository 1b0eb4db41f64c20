/*
 * Checks how the display backend is chosen from three environment values: the Wayland display, the
 * X display and GDK_BACKEND. The first test passes hand-made environments to choose_backend, which
 * works on its argument alone. The second changes the real process environment, reads it through
 * session_env and feeds the result to the same choice.
 */
#include "fw/display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using fw::display::choose_backend;
using fw::display::SessionEnv;

struct Case {
    const char* name;
    SessionEnv env;
    // Empty when no backend is imposed: either GDK_BACKEND already names one, or there is no
    // display to choose from.
    const char* allowed;
    const char* reason_has;
};

TEST(DisplayBackend, SessionDecidesTheBackend) {
    const Case cases[] = {
        {"wayland with xwayland", {"wayland-0", ":0", {}}, "x11", "Xwayland"},
        {"wayland only", {"wayland-0", {}, {}}, "wayland", "without an X display"},
        {"wayland, DISPLAY empty", {"wayland-0", "", {}}, "wayland", "without an X display"},
        {"x11 session", {{}, ":1", {}}, "x11", "X11 session"},
        {"x11 session, WAYLAND_DISPLAY empty", {"", ":1", {}}, "x11", "X11 session"},
        {"person asked for wayland", {"wayland-0", ":0", "wayland"}, "", "GDK_BACKEND is set (wayland)"},
        {"person asked for x11", {"wayland-0", {}, "x11"}, "", "GDK_BACKEND is set (x11)"},
        {"GDK_BACKEND empty", {"wayland-0", ":0", ""}, "x11", "Xwayland"},
        {"nothing", {{}, {}, {}}, "", "neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = choose_backend(c.env);
        EXPECT_EQ(got.allowed, c.allowed);
        EXPECT_NE(got.reason.find(c.reason_has), std::string::npos) << got.reason;
    }
}

TEST(DisplayBackend, ReadsTheProcessEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"WAYLAND_DISPLAY", {}}, {"DISPLAY", {}}, {"GDK_BACKEND", {}}};
    // Copied into strings before the first setenv, which may invalidate the pointers getenv
    // returned.
    for (auto& s : saved)
        if (const char* v = std::getenv(s.name)) s.value = v;
    setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    setenv("DISPLAY", "", 1);
    // A value left over from the caller's session would override the choice tested below.
    unsetenv("GDK_BACKEND");
    auto env = fw::display::session_env();
    // Put back before the checks, so later tests in this process see the original environment
    // whatever the outcome.
    for (auto& s : saved) {
        if (s.value) setenv(s.name, s.value->c_str(), 1);
        else unsetenv(s.name);
    }
    EXPECT_EQ(env.wayland_display, "wayland-7");
    EXPECT_FALSE(env.x_display);  // empty is unset
    EXPECT_FALSE(env.gdk_backend);
    EXPECT_EQ(choose_backend(env).allowed, "wayland");
}

}  // namespace
