// The real host's icon on real trays under Xvfb, clicked with xdotool as a
// user does: xfce4-panel with its system tray plugin (which hosts
// StatusNotifierItems, and legacy icons too), and trayer, a legacy XEmbed
// tray only. The icon is found as the part of the tray's strip that changed
// when the host started; screenshots of each step are left in IVLO_TEST_SHOTS.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host.hpp"

// After the test's own headers: Xlib's macros would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace hosttest {
namespace {

namespace fs = std::filesystem;
constexpr int kStrip = 40;  // the tray's rows at the top of the screen

// A peer program in the test's own environment with a few variables changed.
class Peer {
  public:
    Peer(std::vector<std::string> argv, const std::vector<std::string>& env_changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            bool replaced = false;
            for (const auto& c : env_changes)
                replaced |= kv.substr(0, kv.find('=') + 1) == c.substr(0, c.find('=') + 1);
            if (!replaced) env.push_back(kv);
        }
        env.insert(env.end(), env_changes.begin(), env_changes.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    }
    ~Peer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// The strip's pixels, read from the root window.
struct Strip {
    int width = 0;
    std::vector<unsigned long> px;
};

Strip grab_strip() {
    Strip s;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return s;
    Window root = DefaultRootWindow(d);
    s.width = DisplayWidth(d, DefaultScreen(d));
    XImage* img = XGetImage(d, root, 0, 0, s.width, kStrip, AllPlanes, ZPixmap);
    if (img) {
        for (int y = 0; y < kStrip; ++y)
            for (int x = 0; x < s.width; ++x) s.px.push_back(XGetPixel(img, x, y));
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return s;
}

// The centre of the box of pixels that differ between two grabs; none when equal.
std::optional<std::pair<int, int>> changed_centre(const Strip& a, const Strip& b) {
    if (a.px.size() != b.px.size() || a.px.empty()) return std::nullopt;
    int x0 = a.width, y0 = kStrip, x1 = -1, y1 = -1;
    for (int y = 0; y < kStrip; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.px[y * a.width + x] != b.px[y * a.width + x]) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    if (x1 < 0) return std::nullopt;
    return std::pair{(x0 + x1) / 2, (y0 + y1) / 2};
}

void click_at(int x, int y, int button) {
    run_shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
}

class RealTray : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no private session bus";
        box.set_env("DBUS_SESSION_BUS_ADDRESS", std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
    }

    // The panel with one plugin, the system tray, along the top edge.
    void start_panel() {
        const std::string config = box.root + "/panel-config";
        fs::create_directories(config + "/xfce4/xfconf/xfce-perchannel-xml");
        std::ofstream(config + "/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml") << R"(<?xml version="1.0"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config, "HOME=" + box.home, "NO_AT_BRIDGE=1"};
        peers.push_back(
            std::make_unique<Peer>(std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"}, env));
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, env));
        ASSERT_TRUE(peers.back()->started()) << "xfce4-panel is not installed";
        ASSERT_TRUE(eventually([] { return !run_shell("xdotool search --class xfce4-panel").empty(); }, 20s))
            << "the panel never showed";
    }

    void start_trayer() {
        peers.push_back(
            std::make_unique<Peer>(std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--height",
                                                            "32", "--widthtype", "request", "--SetDockType", "false"},
                                   std::vector<std::string>{}));
        ASSERT_TRUE(peers.back()->started()) << "trayer is not installed";
        ASSERT_TRUE(eventually([] { return !run_shell("xdotool search --class trayer").empty(); }, 20s));
    }

    // Starts the host, hides main, and finds the icon that appeared in the strip.
    void start_host_and_find_icon(const std::string& shown_when) {
        std::this_thread::sleep_for(1s);  // the tray drawn
        Strip before = grab_strip();
        host = std::make_unique<HostProcess>(box);
        ASSERT_TRUE(host->wait_log(shown_when, 60s)) << host->log();
        ASSERT_TRUE(eventually([&] { return mapped_main(screen.windows_of(host->pid())).has_value(); }, 60s))
            << host->log();
        hide_main();
        std::this_thread::sleep_for(1500ms);
        auto at = changed_centre(before, grab_strip());
        ASSERT_TRUE(at) << "no icon appeared in the tray";
        icon = *at;
    }

    std::optional<TopWindow> main_window() { return mapped_main(screen.windows_of(host->pid())); }
    void hide_main() {
        auto main = main_window();
        ASSERT_TRUE(main);
        ASSERT_TRUE(screen.request_close(main->xid));
        ASSERT_TRUE(eventually([&] { return !main_window(); }, 20s)) << host->log();
    }
    size_t mapped_titled(const std::string& title) {
        size_t n = 0;
        for (const auto& w : screen.windows_of(host->pid())) n += w.mapped && w.title == title;
        return n;
    }

    // A left click brings the hidden main up and opens the menu, whose fifth
    // item that can be chosen, "Floating Docs", opens the document window; a right
    // click opens the menu only, and "Floating Capture" (the second) opens the capture.
    void click_through(const std::string& shots) {
        screen.screenshot(shots + "-icon");
        click_at(icon.first, icon.second, 1);
        EXPECT_TRUE(eventually([&] { return main_window().has_value(); }, 20s)) << "a left click did not bring main up";
        EXPECT_TRUE(eventually([&] { return screen.menus_shown(host->pid()) == 1; }, 20s))
            << "a left click opened no menu";
        std::this_thread::sleep_for(500ms);
        screen.screenshot(shots + "-left-click");
        run_shell("xdotool key Down Down Down Down Down Return");
        EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo Document") == 1; }, 20s)) << host->log();
        hide_main();

        click_at(icon.first, icon.second, 3);
        std::this_thread::sleep_for(1500ms);
        screen.screenshot(shots + "-menu");
        EXPECT_FALSE(main_window()) << "a right click brought main up";
        EXPECT_EQ(mapped_titled("Ivlo Capture"), 0u);
        run_shell("xdotool key Down Down Return");
        EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo Capture") == 1; }, 20s)) << host->log();
        std::this_thread::sleep_for(500ms);
        screen.screenshot(shots + "-capture");
    }

    void TearDown() override {
        if (host) {
            host->signal(SIGTERM);
            host->wait_exit(20s);
        }
        host.reset();
        peers.clear();
    }

    Screen screen;
    Sandbox box;
    std::vector<std::unique_ptr<Peer>> peers;
    std::unique_ptr<HostProcess> host;
    std::pair<int, int> icon;
};

TEST_F(RealTray, OnAPanelThatHostsStatusNotifierItemsTheClicksWork) {
    start_panel();
    if (HasFatalFailure()) return;
    start_host_and_find_icon("registered with the tray host");
    if (HasFatalFailure()) return;
    click_through("tray-panel");
}

TEST_F(RealTray, OnALegacyTrayOnlyTheSameClicksWork) {
    start_trayer();
    if (HasFatalFailure()) return;
    start_host_and_find_icon("docked in a legacy system tray");
    if (HasFatalFailure()) return;
    click_through("tray-legacy");
}

}  // namespace
}  // namespace hosttest
