// Closing the real host's main window with and without a tray host. The test
// plays the desktop's side on a private session bus: it owns (or gives up) the
// StatusNotifierWatcher name, which is what the host watches.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "host.hpp"

namespace hosttest {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Compared with the host's log text, so a change of wording there has to be made here too.
constexpr const char* kNoHost = "no tray host on this desktop: closing the main window quits";
constexpr const char* kHostBack = "a tray host is showing the icon: closing the main window hides it";
constexpr Millis kReveal = 30s;

// The watcher's name on the test's own connection; nothing answers for it.
class WatcherName {
  public:
    // GLib hands out one shared connection per bus, so this object holds a reference to it, not a
    // connection of its own.
    WatcherName() {
        GError* err = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus_) {
            ADD_FAILURE() << "no session bus: " << err->message;
            g_error_free(err);
        }
    }
    // Drops the reference without asking the bus to give up the name; release() does that.
    ~WatcherName() {
        if (bus_) g_object_unref(bus_);
    }
    bool own() { return call("RequestName", g_variant_new("(su)", kWatcherName, 4u)) == 1; }  // primary owner
    bool release() { return call("ReleaseName", g_variant_new("(s)", kWatcherName)) == 1; }   // released

  private:
    // Asks the bus itself and returns its numeric reply. A missing connection or a failed call
    // gives 0, which own() and release() both read as false. The call consumes the floating args,
    // so they are not freed here.
    guint32 call(const char* method, GVariant* args) {
        if (!bus_) return 0;
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) {
            ADD_FAILURE() << method << ": " << err->message;
            g_error_free(err);
            return 0;
        }
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
        return answer;
    }
    GDBusConnection* bus_ = nullptr;
};

// Each test needs the host binary, an X display and a session bus; without one of them SetUp fails
// the test instead of skipping it.
class TrayClose : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no private session bus";
    }

    // The sandbox keeps hosts off every bus unless told the test's own.
    static void use_test_bus(Sandbox& box) {
        box.set_env("DBUS_SESSION_BUS_ADDRESS", std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
    }

    std::optional<TopWindow> wait_main(HostProcess& h) {
        std::optional<TopWindow> main;
        // The lambda stores what it finds while testing it, so the window returned is the one from
        // the last poll, or nothing after kReveal.
        eventually([&] { return (main = mapped_main(screen.windows_of(h.pid()))).has_value(); }, kReveal);
        return main;
    }
    // Mapped, hidden, or nothing once the window is gone.
    std::optional<bool> mapped(HostProcess& h, unsigned long xid) {
        for (const auto& w : screen.windows_of(h.pid()))
            if (w.xid == xid) return w.mapped;
        return std::nullopt;
    }
    // An empty optional does not equal false, so a destroyed window does not count as hidden.
    // Writing !mapped(...) would turn this round: it is true only when the window is gone.
    bool hidden(HostProcess& h, unsigned long xid) { return mapped(h, xid) == false; }

    Screen screen;
};

// Runs the same close against three desktops, each with a new sandbox and host. Only the watcher
// case expects the window to hide; the other two expect exit code 0.
TEST_F(TrayClose, ClosingMainQuitsWithZeroOnlyWithoutATrayHost) {
    struct Case {
        const char* name;
        bool bus, watcher;
        bool quits;
    } cases[] = {
        {"no session bus", false, false, true},
        {"a session bus without a watcher", true, false, true},
        {"a watcher on the bus", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherName watcher;
        // Owned before the host starts, so the host finds a watcher from the beginning and has no
        // reason to log kNoHost.
        if (c.watcher) { ASSERT_TRUE(watcher.own()); }
        Sandbox box;
        if (c.bus) use_test_bus(box);
        HostProcess host(box);
        auto main = wait_main(host);
        ASSERT_TRUE(main) << host.log();
        ASSERT_TRUE(screen.request_close(main->xid));
        if (c.quits) {
            auto code = host.wait_exit(20s);
            ASSERT_TRUE(code) << "closing main did not end the host\n" << host.log();
            EXPECT_EQ(*code, 0) << host.log();
            EXPECT_EQ(host.count(kNoHost), 1u) << host.log();
            // The window's state is written before the exit, as on every close.
            std::ifstream in(box.config + "/Ombrel/desktop-state.json");
            std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(state.find("\"windowWidth\""), std::string::npos) << state;
        } else {
            EXPECT_TRUE(eventually([&] { return hidden(host, main->xid); }, 5s)) << "main did not hide";
            // Hiding could be the first step of quitting, so the host gets another second in which
            // to exit before it is checked.
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(host.running()) << "closing main ended the host\n" << host.log();
            EXPECT_FALSE(host.logged(kNoHost)) << host.log();
        }
        // The shared connection can outlive this object, so the name is given up explicitly;
        // otherwise a later case could start with a watcher present.
        if (c.watcher) { EXPECT_TRUE(watcher.release()); }
    }
}

// Takes one host through both changes: it starts without a watcher, gains one and hides on close,
// is shown again by a second start, then loses the watcher and quits on close.
TEST_F(TrayClose, AHostThatComesHidesOnCloseAndOneThatGoesQuits) {
    WatcherName watcher;
    Sandbox box;
    use_test_bus(box);
    HostProcess host(box);
    // The host must have noticed the absence before the name is taken; the count of 2 further down
    // relies on this first line.
    ASSERT_TRUE(host.wait_log(kNoHost, 30s)) << host.log();
    auto main = wait_main(host);
    ASSERT_TRUE(main) << host.log();

    ASSERT_TRUE(watcher.own());
    // The host learns of the new owner asynchronously. A close sent before this line appears could
    // still be handled as if there were no tray, and quit.
    ASSERT_TRUE(host.wait_log(kHostBack, 10s)) << host.log();
    ASSERT_TRUE(screen.request_close(main->xid));
    EXPECT_TRUE(eventually([&] { return hidden(host, main->xid); }, 5s)) << "main did not hide";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(host.running()) << "closing main ended the host\n" << host.log();

    {
        // Shares the first host's sandbox and has to exit by itself with 0, leaving the first one
        // running.
        HostProcess second(box);  // a second start brings main back
        auto code = second.wait_exit(15s);
        ASSERT_TRUE(code) << second.log();
        EXPECT_EQ(*code, 0) << second.log();
    }
    // Looks for the same window id, so a newly created main window would not pass.
    ASSERT_TRUE(eventually([&] { return mapped(host, main->xid) == true; }, 5s)) << "main did not come back";

    ASSERT_TRUE(watcher.release());
    // Counts instead of searching, because the line from startup is already in the log: one from
    // the start plus one after the release makes 2.
    ASSERT_TRUE(eventually([&] { return host.count(kNoHost) == 2; }, 10s)) << host.log();
    ASSERT_TRUE(screen.request_close(main->xid));
    auto code = host.wait_exit(20s);
    ASSERT_TRUE(code) << "closing main did not end the host\n" << host.log();
    EXPECT_EQ(*code, 0) << host.log();
}

}  // namespace
}  // namespace hosttest
