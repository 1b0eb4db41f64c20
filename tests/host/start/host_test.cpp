// The real host binary under Xvfb: the splash and the reveal, hiding on close,
// second starts with a link, a hand-over from another user, a start after a crash.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include "host.hpp"

namespace hosttest {
namespace {

constexpr unsigned kBackground = 0x222222;
// The reveal waits for the page's signal or the 8-second fallback.
constexpr Millis kReveal = 30s;
constexpr Millis kSplash = 20s;
constexpr Millis kHandOver = 15s;
constexpr const char* kDelivered = "deep-link: delivered to the pages";

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
    }

    // Starts the instance and waits for its splash or, when main was ready
    // before the splash had painted (it then never shows), for main: by then
    // it listens for second starts. Nothing when neither comes.
    std::unique_ptr<HostProcess> start_instance() {
        auto h = std::make_unique<HostProcess>(box);
        if (eventually(
                [&] {
                    auto ws = screen.windows_of(h->pid());
                    return mapped_splash(ws).has_value() || mapped_main(ws).has_value();
                },
                kSplash))
            return h;
        ADD_FAILURE() << "no splash or main window\n" << h->log();
        return nullptr;
    }

    std::optional<TopWindow> main_of(HostProcess& h) { return mapped_main(screen.windows_of(h.pid())); }

    // The window's state; nothing once it is destroyed.
    std::optional<TopWindow> window(HostProcess& h, unsigned long xid) {
        for (const auto& w : screen.windows_of(h.pid()))
            if (w.xid == xid) return w;
        return std::nullopt;
    }
    bool is_mapped(HostProcess& h, unsigned long xid) {
        auto w = window(h, xid);
        return w && w->mapped;
    }
    bool is_hidden(HostProcess& h, unsigned long xid) {
        auto w = window(h, xid);
        return w && !w->mapped;
    }

    // A second start: it must hand over and exit 0.
    // How fast is for bench/coldstart; the bound here only stops a hang.
    void second_start(const std::vector<std::string>& args, bool display = true) {
        HostProcess second(box, args, display);
        auto code = second.wait_exit(kHandOver);
        ASSERT_TRUE(code.has_value()) << "the second start is still running\n" << second.log();
        EXPECT_EQ(*code, 0) << second.log();
        RecordProperty("second_start_ms", std::to_string(second.lifetime().count()));
    }

    Sandbox box;
    Screen screen;
};

TEST_F(HostTest, StartShowsTheSplashThenRevealsMainAndClosesTheSplash) {
    HostProcess host(box);
    // The splash shows once its page has painted; a main page ready before
    // that reveals main first and the splash never shows.
    std::optional<TopWindow> splash;
    bool main_early = false;
    ASSERT_TRUE(eventually(
        [&] {
            auto ws = screen.windows_of(host.pid());
            splash = mapped_splash(ws);
            main_early = mapped_main(ws).has_value();
            return splash.has_value() || main_early;
        },
        kSplash))
        << host.log();
    RecordProperty("splash_seen", splash ? "yes" : "no");
    if (splash) {
        EXPECT_FALSE(main_early) << "main was shown together with the splash";
        EXPECT_EQ(splash->title, "Ivlo");
        EXPECT_TRUE(splash->undecorated);
        EXPECT_TRUE(splash->fixed_size);
        EXPECT_TRUE(splash->no_min_max);
        EXPECT_TRUE(splash->above);
        EXPECT_TRUE(splash->skip_taskbar);
        EXPECT_NEAR(splash->x, (screen.width() - 420) / 2, 1) << "not centred";
        EXPECT_NEAR(splash->y, (screen.height() - 280) / 2, 1) << "not centred";
        // Shown once drawn (that it never shows its bare card is the reveal test's).
        EXPECT_TRUE(eventually(
            [&] { return screen.painted(splash->xid, kBackground) || !mapped_splash(screen.windows_of(host.pid())); },
            3s))
            << "the splash never showed its page";
        EXPECT_FALSE(screen.screenshot("host-splash").empty());
    } else {
        EXPECT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
    }

    std::optional<TopWindow> main;
    ASSERT_TRUE(eventually([&] { return (main = main_of(host)).has_value(); }, kReveal)) << host.log();
    EXPECT_EQ(main->title, "Ivlo");
    EXPECT_TRUE(main->undecorated) << "main keeps its native frame";
    EXPECT_TRUE(eventually([&] { return !mapped_splash(screen.windows_of(host.pid())); }, 5s)) << "the splash stayed";
    EXPECT_TRUE(eventually([&] { return screen.painted(main->xid, kBackground); }, 10s))
        << "the main page never painted";
    EXPECT_FALSE(screen.screenshot("host-main").empty());

    EXPECT_TRUE(host.running());
    EXPECT_FALSE(host.logged(" ERROR ")) << host.log();
}

// Closing hides main only where a tray host shows the icon: a private bus on
// which the test owns the tray watcher's name, as a desktop's panel does.
class TrayHostBus {
  public:
    TrayHostBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
        g_test_dbus_up(bus_);  // which unsets DISPLAY, as does down
        keep_display();
        address_ = g_test_dbus_get_bus_address(bus_);
        conn_ =
            g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!conn_) return;
        GVariant* r =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        owned_ = r != nullptr;
    }
    ~TrayHostBus() {
        if (conn_) g_object_unref(conn_);
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        keep_display();
    }
    bool ok() const { return owned_; }
    const std::string& address() const { return address_; }

  private:
    void keep_display() const {
        if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
    }
    std::string display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    GTestDBus* bus_;
    GDBusConnection* conn_ = nullptr;
    std::string address_;
    bool owned_ = false;
};

TEST_F(HostTest, ClosingMainHidesItAndALinkFromASecondStartShowsIt) {
    TrayHostBus tray_host;
    ASSERT_TRUE(tray_host.ok()) << "no private bus with the tray watcher's name";
    box.set_env("DBUS_SESSION_BUS_ADDRESS", tray_host.address());
    auto host = start_instance();
    ASSERT_TRUE(host);
    std::optional<TopWindow> main;
    ASSERT_TRUE(eventually([&] { return (main = main_of(*host)).has_value(); }, kReveal)) << host->log();

    ASSERT_TRUE(screen.request_close(main->xid));
    EXPECT_TRUE(eventually([&] { return is_hidden(*host, main->xid); }, 5s)) << "main did not hide";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(host->running()) << "closing main ended the process\n" << host->log();
    EXPECT_TRUE(is_hidden(*host, main->xid)) << "main is gone or came back by itself";
    EXPECT_FALSE(host->logged(kDelivered));

    second_start({"ivlo://open/item?id=42"});
    EXPECT_TRUE(host->wait_log(kDelivered, 5s)) << host->log();
    EXPECT_TRUE(eventually([&] { return is_mapped(*host, main->xid); }, 5s)) << "the link did not show main";
}

// The peer's side, in a forked child: only system calls, no allocation.
enum PeerResult { kClosedUnanswered = 10, kAnswered, kNoConnect, kNoSetuid };

int foreign_hand_over(const std::string& socket_path, const std::string& frame, uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(kNoSetuid);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, socket_path.c_str(), std::min(socket_path.size(), sizeof a.sun_path - 1));
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(kNoConnect);
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char ack = 0;
        if (poll(&p, 1, 5000) == 1 && recv(fd, &ack, 1, 0) == 1) _exit(kAnswered);
        _exit(kClosedUnanswered);
    }
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(HostTest, AHandOverIsTakenOnlyFromTheSameUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto host = start_instance();
    ASSERT_TRUE(host);
    struct stat st {};
    ASSERT_EQ(stat(box.socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Let the other user reach the socket at all: only the peer check is left.
    chmod(box.root.c_str(), 0711);
    chmod(box.runtime.c_str(), 0711);
    chmod(box.socket_path().c_str(), 0666);
    const std::string link = "ivlo://open/from-another-user";
    std::string body = R"({"cwd":"/","args":[")" + host_binary() + R"(",")" + link + R"("]})";
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = char((body.size() >> (8 * i)) & 0xff);
    frame += body;

    EXPECT_EQ(foreign_hand_over(box.socket_path(), frame, 65534), kClosedUnanswered);
    EXPECT_TRUE(host->wait_log("refused a hand-over from another user", 5s)) << host->log();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(host->logged(kDelivered)) << host->log();

    // The same link from the same user arrives, so the check above could see one;
    // a start with no display (a console, a desktop service) hands over too.
    struct Case {
        const char* name;
        bool display;
    } cases[] = {{"from the desktop", true}, {"without a display", false}};
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        second_start({link}, c.display);
        ++delivered;
        EXPECT_TRUE(eventually([&] { return host->count(kDelivered) == delivered; }, 5s)) << host->log();
    }
}

// Under a file-size limit a write past it fails instead of ending the host: a
// start under `ulimit -f 0` says why it cannot unpack itself, and a limit put on
// a running host makes its next state save fail, logged, while the host goes on.
TEST_F(HostTest, UnderAFileSizeLimitAWriteFailsAndTheHostIsNotKilled) {
    {
        // As `ulimit -f 0` before the start: the child inherits the soft limit.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        std::optional<HostProcess> limited;
        limited.emplace(box);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(limited->wait_exit(30s), 101) << limited->log();
        // Its last line may still be on its way through the pipe when the exit is seen.
        EXPECT_TRUE(limited->wait_log("the application could not be unpacked: File too large", 5s)) << limited->log();
    }
    HostProcess host(box);
    std::optional<TopWindow> main;
    ASSERT_TRUE(eventually([&] { return (main = mapped_main(screen.windows_of(host.pid()))).has_value(); }, kReveal))
        << host.log();
    ASSERT_TRUE(eventually([&] { return !mapped_splash(screen.windows_of(host.pid())); }, kSplash)) << host.log();
    rlimit none{0, RLIM_INFINITY};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &none), 0);
    none.rlim_cur = 0;
    ASSERT_EQ(prlimit(host.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
    // A resize is saved 400 ms later; that save, or one the page asked for
    // meanwhile, is the first write past the limit.
    ASSERT_TRUE(screen.move_resize(main->xid, main->x, main->y, main->width - 40, main->height - 30));
    EXPECT_TRUE(host.wait_log("failed: File too large", 20s)) << host.log();
    EXPECT_TRUE(host.running()) << host.log();
    // And it still answers its window: a close without a tray host quits it cleanly.
    ASSERT_TRUE(screen.request_close(main->xid));
    EXPECT_EQ(host.wait_exit(20s), 0) << host.log();
}

TEST_F(HostTest, AStartAfterTheInstanceWasKilledBecomesTheInstance) {
    auto crashed = start_instance();
    ASSERT_TRUE(crashed);
    crashed->signal(SIGKILL);
    ASSERT_TRUE(crashed->wait_exit(5s).has_value());
    ASSERT_TRUE(std::filesystem::exists(box.socket_path())) << "no stale socket to step over";

    HostProcess next(box);
    EXPECT_TRUE(eventually(
        [&] {
            auto ws = screen.windows_of(next.pid());
            return mapped_splash(ws).has_value() || mapped_main(ws).has_value();
        },
        kSplash))
        << "the start after the crash did not come up\n"
        << next.log();
    ASSERT_TRUE(next.running()) << next.log();

    second_start({"ivlo://open/after-crash"});
    EXPECT_TRUE(next.wait_log(kDelivered, 5s)) << next.log();
}

}  // namespace
}  // namespace hosttest
