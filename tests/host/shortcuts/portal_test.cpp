// The real host's global shortcuts on a Wayland session, with the desktop
// played by fake_portal on a private session bus (with_bus.sh) and Xvfb
// standing in for Xwayland: the portal binds the five rows and its
// activations run them; what it refuses or lacks falls back to X11 grabs, and
// what nothing can give is named to the person once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "host.hpp"
#include "keys_x11.hpp"

extern char** environ;

namespace hosttest {
namespace {

// fake_portal as a child: its lines read on a thread, orders written to its input.
class FakeDesktop {
  public:
    explicit FakeDesktop(const std::string& mode) {
        const char* bin = std::getenv("IVLO_FAKE_PORTAL");
        if (!bin) return;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv{const_cast<char*>(bin), const_cast<char*>(mode.c_str()), nullptr};
        if (posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[512];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
                buf.append(chunk, size_t(n));
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                    std::lock_guard lk(mu_);
                    lines_.push_back(buf.substr(0, nl));
                }
            }
            close(fd);
        });
    }
    ~FakeDesktop() {
        if (to_ >= 0) close(to_);  // it ends when its input does
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    bool ready() {
        return pid_ > 0 && eventually([&] { return count("ready ") == 1; }, 10s);
    }
    void order(const std::string& line) {
        std::string l = line + "\n";
        (void)!write(to_, l.data(), l.size());
    }
    size_t count(std::string_view needle) const {
        std::lock_guard lk(mu_);
        return size_t(std::count_if(lines_.begin(), lines_.end(),
                                    [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    std::vector<std::string> with(std::string_view needle) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::string said() const {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& l : lines_) out += "  fake: " + l + "\n";
        return out;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

const std::string kDefaultBind =
    " capture=ALT+SHIFT+k|Floating Capture capture-link=ALT+SHIFT+p|Capture Link chat=ALT+SHIFT+c|Floating Chat "
    "document=ALT+SHIFT+d|Floating Docs focus-main=ALT+SHIFT+e|Open Ivlo";

class PortalShortcuts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_NE(std::getenv("IVLO_FAKE_PORTAL"), nullptr) << "IVLO_FAKE_PORTAL is not set";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(bus && *bus) << "run under with_bus.sh";
        ASSERT_TRUE(keys.ok()) << "no X display with XTest";
        ASSERT_TRUE(wm.started());
        ASSERT_TRUE(eventually([&] { return keys.window_manager_running(); }, 20s)) << "openbox did not start";
        ASSERT_TRUE(keystest::set_layout("us"));
        // A Wayland session whose X display (Xvfb here) plays Xwayland.
        box.set_env("WAYLAND_DISPLAY", "wayland-ivlo-none");
        box.set_env("DBUS_SESSION_BUS_ADDRESS", bus);
    }
    void TearDown() override {
        if (!host) return;
        host->signal(SIGTERM);
        host->wait_exit(20s);
    }
    void start_desktop(const std::string& mode) {
        desktop = std::make_unique<FakeDesktop>(mode);
        ASSERT_TRUE(desktop->ready()) << "fake_portal did not start\n" << desktop->said();
    }
    void put_state(const std::string& json) {
        std::filesystem::create_directories(box.config + "/Ombrel");
        std::ofstream(box.config + "/Ombrel/desktop-state.json") << json;
    }
    void start_host() {
        host = std::make_unique<HostProcess>(box);
        ASSERT_TRUE(host->wait_log("main window revealed", 60s)) << host->log();
    }
    // Every row has its outcome.
    bool all_told(size_t rounds = 1) {
        for (auto row : {"capture ", "capture-link ", "chat ", "document ", "focus-main "}) {
            if (host->count(std::string(row) + "shortcut registered") +
                    host->count(std::string(row) + "shortcut registration failed") <
                rounds)
                return false;
        }
        return true;
    }
    std::string both() const { return host->log() + desktop->said(); }
    bool shown(const std::string& title) {
        for (const auto& w : keys.windows_of(host->pid()))
            if (w.title == title && w.viewable) return true;
        return false;
    }

    keystest::Keyboard keys;
    WindowManager wm;
    Sandbox box;
    std::unique_ptr<FakeDesktop> desktop;
    std::unique_ptr<HostProcess> host;
};

// The portal binds all five with their triggers; no key is grabbed; its
// activation runs the row's action, a look-alike signal from another client
// does nothing, and the page's resend of the same set asks the desktop nothing more.
TEST_F(PortalShortcuts, ThePortalBindsTheRowsAndItsActivationRunsTheAction) {
    start_desktop("grant");
    start_host();
    ASSERT_TRUE(eventually([&] { return all_told(); }, 30s)) << both();
    EXPECT_FALSE(host->logged("shortcut registration failed")) << both();
    auto binds = desktop->with("BindShortcuts ");
    ASSERT_EQ(binds.size(), 1u) << both();
    EXPECT_TRUE(binds[0].ends_with(kDefaultBind)) << binds[0];
    EXPECT_EQ(desktop->count("ListShortcuts "), 1u) << both();
    EXPECT_TRUE(host->logged("global shortcut capture: bound by the desktop portal to Press ALT+SHIFT+k")) << both();
    EXPECT_FALSE(host->logged("trying X11 grabs")) << both();
    EXPECT_TRUE(keys.grab_alt_shift("AC08")) << "the host holds an X11 grab of Alt+Shift+K";

    desktop->order("spoof chat");
    ASSERT_TRUE(eventually([&] { return desktop->count("Activated chat") == 1; }, 5s)) << both();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(shown("Ivlo Chat")) << "an Activated signal from another client ran the action\n" << both();
    desktop->order("activate chat");
    EXPECT_TRUE(eventually([&] { return shown("Ivlo Chat"); }, 20s)) << both();
    desktop->order("deactivate chat");
    desktop->order("activate capture");
    EXPECT_TRUE(eventually([&] { return shown("Ivlo Capture"); }, 20s)) << both();

    // The page sends its bindings once it has loaded: the same set, so the same session.
    EXPECT_TRUE(eventually([&] { return all_told(2); }, 30s)) << both();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(desktop->count("BindShortcuts "), 1u) << both();
    EXPECT_EQ(desktop->count("Close "), 0u) << both();
}

// A binding changed in settings (the stored text differs from the page's own)
// is bound anew: the old session closed, a new one bound with the new trigger.
TEST_F(PortalShortcuts, AChangedBindingIsBoundAgainThroughThePortal) {
    put_state(R"({"chatShortcut":"Ctrl+Shift+C"})");
    start_desktop("grant");
    start_host();
    ASSERT_TRUE(eventually([&] { return desktop->count("BindShortcuts ") == 2; }, 60s)) << both();
    auto binds = desktop->with("BindShortcuts ");
    EXPECT_NE(binds[0].find(" chat=CTRL+SHIFT+c|Floating Chat "), std::string::npos) << binds[0];
    EXPECT_TRUE(binds[1].ends_with(kDefaultBind)) << binds[1];
    auto sessions = desktop->with("CreateSession ");
    ASSERT_EQ(sessions.size(), 2u) << both();
    EXPECT_EQ(desktop->with("Close "), std::vector<std::string>{"Close " + sessions[0].substr(14)}) << both();
    ASSERT_TRUE(eventually([&] { return all_told(2); }, 30s)) << both();
    desktop->order("activate chat");
    EXPECT_TRUE(eventually([&] { return shown("Ivlo Chat"); }, 20s)) << both();
}

struct FallbackCase {
    const char* name;
    const char* portal;   // fake_portal's mode
    bool capture_held;    // the test holds Alt+Shift+K before the host starts
    bool chat_by_portal;  // the portal granted the chat row (else it is grabbed)
    const char* why;      // what the log says about the portal
};

class PortalFallback : public PortalShortcuts, public ::testing::WithParamInterface<FallbackCase> {};

// What the portal does not give is grabbed on the X display; Alt+Shift+K then
// opens capture through the grab. Held by another client as well, it cannot be
// had: the log says why and one notification names it, however often the set
// is registered again; the other rows still work.
TEST_P(PortalFallback, WhatThePortalDoesNotGiveIsGrabbedAndWhatNothingGivesIsToldOnce) {
    const auto& c = GetParam();
    if (c.capture_held) ASSERT_TRUE(keys.grab_alt_shift("AC08"));
    start_desktop(c.portal);
    start_host();
    ASSERT_TRUE(eventually([&] { return all_told(); }, 30s)) << both();
    EXPECT_TRUE(host->logged(std::string("global shortcuts: ") + c.why + "; trying X11 grabs")) << both();
    for (auto row : {"capture-link", "chat", "document", "focus-main"})
        EXPECT_TRUE(host->logged(std::string(row) + " shortcut registered: Alt+Shift+")) << row << "\n" << both();

    if (c.chat_by_portal) desktop->order("activate chat");
    else keys.press_alt_shift("AB03");  // C
    EXPECT_TRUE(eventually([&] { return shown("Ivlo Chat"); }, 20s)) << both();
    if (!c.capture_held) {
        EXPECT_TRUE(host->logged("capture shortcut registered: Alt+Shift+K")) << both();
        keys.press_alt_shift("AC08");
        EXPECT_TRUE(eventually([&] { return shown("Ivlo Capture"); }, 20s)) << both();
        EXPECT_EQ(desktop->count("Notify "), 0u) << both();
        return;
    }
    EXPECT_TRUE(host->logged(std::string("capture shortcut registration failed for `Alt+Shift+K`: ") + c.why +
                             "; X11 grab: Alt+Shift+KeyK is already taken by another program"))
        << both();
    ASSERT_TRUE(eventually([&] { return desktop->count("Notify ") == 1; }, 10s)) << both();
    EXPECT_EQ(desktop->with("Notify ")[0],
              "Notify Shortcut not available|Alt+Shift+K (Floating Capture) cannot be used as a global shortcut on "
              "this desktop.");
    // The page's resend registers the set again: nothing new to tell.
    ASSERT_TRUE(eventually([&] { return all_told(2); }, 30s)) << both();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop->count("Notify "), 1u) << both();
}

INSTANTIATE_TEST_SUITE_P(
    Host, PortalFallback,
    ::testing::Values(FallbackCase{"ARefusedBind", "refuse", false, false,
                                   "the desktop portal refused the shortcuts (response 2)"},
                      FallbackCase{"ARowTheDesktopLeftOut", "only:capture-link,chat,document,focus-main", false, true,
                                   "the desktop portal did not grant it"},
                      FallbackCase{"NoPortal", "none", false, false, "no desktop portal on the session bus"},
                      FallbackCase{"ARefusedBindAndAHeldKey", "refuse", true, false,
                                   "the desktop portal refused the shortcuts (response 2)"},
                      FallbackCase{"NoPortalAndAHeldKey", "none", true, false, "no desktop portal on the session bus"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosttest
