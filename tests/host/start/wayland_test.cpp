// The real host on a Wayland desktop (headless weston with Xwayland, see
// under_weston.sh): with an X display it runs on X11 through Xwayland and the
// reveal shows main on screen; without one it is a Wayland client whose main
// still appears, and it says once what Wayland does not allow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host.hpp"
#include "keys_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hosttest {
namespace {

constexpr Millis kSplash = 20s;
constexpr Millis kReveal = 30s;
constexpr const char* kOnXwayland = "display backend: Wayland session";
constexpr const char* kLimits = "running as a Wayland client";

// The host's client windows on Xwayland with their place on the root: the
// compositor's window manager frames them, so they sit one level down.
struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
std::vector<Placed> placed_windows(Display* d, pid_t pid) {
    std::vector<Placed> out;
    Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(d);
    auto visit = [&](auto&& self, Window w, int depth) -> void {
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return;
        for (unsigned i = 0; i < n; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            bool ours = XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left,
                                           &data) == Success &&
                        count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data) XFree(data);
            XWindowAttributes a{};
            if (ours && XGetWindowAttributes(d, kids[i], &a) && !a.override_redirect) {
                Placed p{0, 0, a.width, a.height, a.map_state == IsViewable};
                Window child = 0;
                XTranslateCoordinates(d, kids[i], root, 0, 0, &p.x, &p.y, &child);
                out.push_back(p);
            } else if (!ours && depth == 0) {
                self(self, kids[i], 1);
            }
        }
        if (kids) XFree(kids);
    };
    visit(visit, root, 0);
    return out;
}

class Wayland : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        const char* w = std::getenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(w && *w) << "run under under_weston.sh";
        box.set_env("WAYLAND_DISPLAY", w);
        box.set_env("GDK_BACKEND", std::nullopt);
    }
    Sandbox box;
};

TEST_F(Wayland, WithAnXDisplayTheHostRunsOnXwaylandAndTheRevealShowsMainOnScreen) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no Xwayland display";
    // Windows come and go while they are looked at.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    auto find = [&](pid_t pid, auto pred) -> std::optional<Placed> {
        for (const auto& w : placed_windows(d, pid))
            if (pred(w)) return w;
        return std::nullopt;
    };
    auto splash = [](const Placed& w) { return w.viewable && w.width == 420 && w.height == 280; };
    auto main = [](const Placed& w) { return w.viewable && w.width >= 640; };
    HostProcess host(box);
    // Main's page may be ready before the splash has painted: then the splash never shows.
    EXPECT_TRUE(eventually([&] { return find(host.pid(), splash) || find(host.pid(), main); }, kSplash)) << host.log();
    std::optional<Placed> shown;
    ASSERT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
    // Where the host placed it (a first start centres it), not where it was
    // drawn out of sight nor where the compositor would have put it.
    bool on_screen = eventually(
        [&] {
            shown = find(host.pid(), main);
            return shown && std::abs(shown->x - (sw - shown->width) / 2) <= 2 && shown->y >= 0 && shown->y < sh / 2;
        },
        10s);
    EXPECT_TRUE(on_screen) << (shown ? "main at " + std::to_string(shown->x) + "," + std::to_string(shown->y) + " " +
                                           std::to_string(shown->width) + "x" + std::to_string(shown->height)
                                     : std::string("main not mapped"))
                           << "\n"
                           << host.log();
    EXPECT_TRUE(eventually([&] { return !find(host.pid(), splash); }, 5s)) << "the splash stayed";
    EXPECT_TRUE(host.logged(std::string(kOnXwayland) + " (WAYLAND_DISPLAY=")) << host.log();
    EXPECT_TRUE(host.logged("X11 on Xwayland")) << host.log();
    EXPECT_FALSE(host.logged(kLimits)) << host.log();
    XCloseDisplay(d);
}

// On Xwayland, with no desktop portal (no session bus), the shortcuts are X11
// grabs there: a key press sent on the X display opens capture.
TEST_F(Wayland, WithAnXDisplayAndNoPortalAShortcutFiresThroughXwayland) {
    keystest::Keyboard x;
    ASSERT_TRUE(x.ok()) << "no Xwayland display";
    HostProcess host(box);
    ASSERT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
    EXPECT_TRUE(host.logged(std::string(kOnXwayland) + " (WAYLAND_DISPLAY=")) << host.log();
    ASSERT_TRUE(host.wait_log("capture shortcut registered: Alt+Shift+K", 20s)) << host.log();
    EXPECT_TRUE(host.logged("global shortcuts: no session bus")) << host.log();
    auto capture_shown = [&] {
        for (const auto& w : x.windows_of(host.pid()))
            if (w.title == "Ivlo Capture" && w.viewable) return true;
        return false;
    };
    EXPECT_FALSE(capture_shown());
    run_shell("xdotool key alt+shift+k");
    EXPECT_TRUE(eventually(capture_shown, 20s)) << host.log();
}

// weston's own screenshooter: the shot's path, or empty.
std::string weston_shot(const std::string& name) {
    const char* dir = std::getenv("IVLO_TEST_SHOTS");
    std::string out = (dir && *dir ? std::string(dir) : std::filesystem::current_path().string()) + "/" + name + ".png";
    auto tmp = std::filesystem::temp_directory_path() / ("ivlo-shot-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    std::string cmd = "cd '" + tmp.string() +
                      "' && weston-screenshooter >/dev/null 2>&1 && mv wayland-screenshot-*.png '" + out + "'";
    bool ok = std::system(cmd.c_str()) == 0;
    std::filesystem::remove_all(tmp);
    return ok ? out : "";
}

// Pixels that differ between two shots (ImageMagick), or -1.
long differing_pixels(const std::string& a, const std::string& b) {
    std::string n = run_shell("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
    try {
        return long(std::stod(n));  // large counts come as "1.024e+06"
    } catch (...) { return -1; }
}

TEST_F(Wayland, WithoutAnXDisplayTheHostIsAWaylandClientAndMainAppears) {
    std::string before = weston_shot("wayland-before");
    if (before.empty()) GTEST_SKIP() << "weston-screenshooter took no shot";
    HostProcess host(box, {}, /*display=*/false);
    ASSERT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
    EXPECT_TRUE(host.logged("without an X display: a Wayland client")) << host.log();
    EXPECT_EQ(host.count(kLimits), 1u) << host.log();
    EXPECT_FALSE(host.logged("reveal gate: fallback")) << "the page never said it was ready\n" << host.log();
    // No portal (no session bus) and no X display to grab on: the log says why and the person is told.
    EXPECT_TRUE(host.wait_log("global shortcuts: telling the person that Alt+Shift+K (Floating Capture), ", 20s))
        << host.log();
    EXPECT_TRUE(host.logged("capture shortcut registration failed for `Alt+Shift+K`: no session bus (")) << host.log();
    EXPECT_TRUE(host.logged("; X11 grab: global shortcuts need an X11 display")) << host.log();
    // Main (at least 1100 × 720) covers most of what changed on the screen.
    long changed = 0;
    std::string after;
    eventually(
        [&] {
            after = weston_shot("wayland-main");
            changed = after.empty() ? -1 : differing_pixels(before, after);
            return changed > 1100L * 720 * 9 / 10;
        },
        10s);
    EXPECT_GT(changed, 1100L * 720 * 9 / 10) << "main did not appear\n" << host.log();
    EXPECT_TRUE(host.running()) << host.log();
}

}  // namespace
}  // namespace hosttest
