// The real host's main thread under a keyring that does not answer: a start
// with a stored token and no session bus, a start on a private bus whose
// Secret Service takes every call and never replies, and one whose real
// keyring is locked and waits for an unlock nobody gives. The host runs with
// IVLO_MAIN_WATCHDOG, so its log says how long the main thread was away.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "host.hpp"

extern char** environ;

namespace hosttest {
namespace {

constexpr Millis kSetupDone = 20s;
// The reveal waits for the page's signal or the 8-second fallback.
constexpr Millis kReveal = 20s;
// A main thread stuck in a keyring call is gone for 25 s (the D-Bus timeout) or
// for good; a loaded machine's start-up stays well below this.
constexpr long kLongestGapMs = 2000;
constexpr const char* kSetupLastStep = "setup: starting the boot update check";
constexpr const char* kRevealed = "main window revealed";
constexpr const char* kWatchdog = "main-thread watchdog: longest gap ";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a sealed token looks like in the file: the marker, then base64 of 60 bytes.
std::string sealed_looking_token() {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    unsigned char raw[60];
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
    std::string out = "ivlo-sealed:v1:";
    for (size_t i = 0; i < sizeof raw; i += 3) {
        unsigned v = raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += b64[(v >> k) & 63];
    }
    return out;
}

// The longest gap the host's watchdog reported; -1 when it reported none.
long longest_gap_ms(const HostProcess& h) {
    long longest = -1;
    std::istringstream lines(h.log());
    for (std::string l; std::getline(lines, l);)
        if (auto at = l.find(kWatchdog); at != std::string::npos)
            longest = std::max(longest, std::stol(l.substr(at + std::strlen(kWatchdog))));
    return longest;
}

// Runs a command with the test's environment plus `extra`; true when it exits 0.
bool run(std::vector<std::string> argv_s, const std::vector<std::string>& extra) {
    std::vector<std::string> env_s(extra);
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) {
                return v.substr(0, v.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
            }))
            env_s.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    for (auto& e : env_s) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A session bus of the test's own: only the services named here can be started
// on demand (copied from the system's session services, where they exist).
class PrivateBus {
  public:
    explicit PrivateBus(const std::string& dir, const std::vector<std::string>& activatable = {})
        : socket_(dir + "/bus") {
        std::string services = dir + "/bus-services";
        mkdir(services.c_str(), 0700);
        for (const auto& name : activatable) {
            std::error_code ec;
            std::filesystem::copy_file("/usr/share/dbus-1/services/" + name + ".service",
                                       services + "/" + name + ".service", ec);
        }
        std::string conf = dir + "/bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path="
                            << socket_ << "</listen><servicedir>" << services
                            << "</servicedir><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        std::string arg = "--config-file=" + conf;
        char prog[] = "dbus-daemon";
        char nofork[] = "--nofork";
        char* argv[] = {prog, nofork, arg.data(), nullptr};
        // What it starts on demand stays off the real desktop's settings and accessibility bus.
        std::vector<std::string> env_s{"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("NO_AT_BRIDGE=") &&
                !std::string_view(*e).starts_with("GSETTINGS_BACKEND="))
                env_s.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, prog, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        struct stat st {};
        if (pid_ > 0) eventually([&] { return stat(socket_.c_str(), &st) == 0; }, 10s);
    }
    // Daemons on the bus (a keyring, a prompter) are not the test's children
    // and would outlive it: every other process still on the bus goes first.
    ~PrivateBus() {
        if (pid_ <= 0) return;
        std::vector<pid_t> clients = client_pids();
        for (pid_t p : clients) kill(p, SIGTERM);
        for (pid_t p : clients)
            if (!eventually([p] { return kill(p, 0) != 0; }, 5s)) kill(p, SIGKILL);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const {
        struct stat st {};
        return pid_ > 0 && stat(socket_.c_str(), &st) == 0;
    }
    std::string address() const { return "unix:path=" + socket_; }
    bool has_owner(const char* name) const {
        GVariant* r = call("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        return owned;
    }

  private:
    // One call to the bus itself on a connection of its own.
    GVariant* call(const char* method, GVariant* args, const GVariantType* reply) const {
        GDBusConnection* c =
            g_dbus_connection_new_for_address_sync(address().c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!c) {
            g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(c, FALSE);
        GVariant* r =
            g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return r;
    }
    std::vector<pid_t> client_pids() const {
        std::vector<pid_t> out;
        GVariant* names = call("ListNames", nullptr, G_VARIANT_TYPE("(as)"));
        if (!names) return out;
        GVariantIter* it = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &it);
        while (g_variant_iter_next(it, "&s", &name)) {
            if (name[0] != ':') continue;
            GVariant* r = call("GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
            if (!r) continue;
            guint32 pid = 0;
            g_variant_get(r, "(u)", &pid);
            g_variant_unref(r);
            if (pid > 0 && pid_t(pid) != getpid() && std::find(out.begin(), out.end(), pid_t(pid)) == out.end())
                out.push_back(pid_t(pid));
        }
        g_variant_iter_free(it);
        g_variant_unref(names);
        return out;
    }

    std::string socket_;
    pid_t pid_ = -1;
};

// A real gnome-keyring on `bus` whose login keyring has a password and holds `key`
// where the host looks for its own, restarted so that it is locked.
bool start_locked_keyring(const Sandbox& box, const PrivateBus& bus, const std::string& key) {
    const char* script = std::getenv("IVLO_LOCK_KEYRING");
    if (!script) return false;
    return run({"sh", script}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + box.home,
                                "XDG_DATA_HOME=" + box.data, "XDG_CONFIG_HOME=" + box.config,
                                "XDG_RUNTIME_DIR=" + box.runtime, "KEYRING_SCHEMA=Ombrel", "KEYRING_KEY=" + key});
}

// Owns the Secret Service's name and drops every call it gets, counting them:
// each caller waits for an answer that never comes.
class SilentKeyring {
  public:
    explicit SilentKeyring(const std::string& address) {
        GError* err = nullptr;
        bus_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
        if (!bus_) {
            error_ = err->message;
            g_error_free(err);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        g_dbus_connection_add_filter(bus_, drop_calls, this, nullptr);
        GVariant* r =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) {
            error_ = err->message;
            g_error_free(err);
            return;
        }
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
        if (reply != 1) error_ = "the Secret Service name is taken";  // 1: primary owner
    }
    ~SilentKeyring() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    const std::string& error() const { return error_; }
    size_t calls() const { return calls_.load(); }

  private:
    // Runs on GDBus's own thread.
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
        if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
        static_cast<SilentKeyring*>(self)->calls_.fetch_add(1);
        g_object_unref(m);
        return nullptr;
    }

    GDBusConnection* bus_ = nullptr;
    std::string error_;
    std::atomic<size_t> calls_{0};
};

// Replacements of "desktop-state.json" from the moment this is made (every
// save renames a new file over it), each with the text it put there.
class StateWrites {
  public:
    explicit StateWrites(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) return;
        std::string file = dir + "/desktop-state.json";
        reader_ = std::thread([this, file] {
            alignas(inotify_event) char buf[8192];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(fd_, buf, sizeof buf);
                for (char* at = buf; n > 0 && at < buf + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(at);
                    if (ev->len && std::strcmp(ev->name, "desktop-state.json") == 0) {
                        std::string text = slurp(file);
                        std::lock_guard lk(mu_);
                        texts_.push_back(std::move(text));
                    }
                    at += sizeof(inotify_event) + ev->len;
                }
            }
        });
    }
    ~StateWrites() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return reader_.joinable(); }
    std::vector<std::string> texts() const {
        std::lock_guard lk(mu_);
        return texts_;
    }
    size_t count() const { return texts().size(); }

  private:
    int fd_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> texts_;
};

class MainThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
        box.set_env("IVLO_MAIN_WATCHDOG", "1");
        state_dir = box.config + "/Ombrel";
        mkdir(state_dir.c_str(), 0700);
    }
    std::string state_file() const { return state_dir + "/desktop-state.json"; }
    void write_state(const nlohmann::json& j) {
        std::ofstream(state_file()) << j.dump(2);
        chmod(state_file().c_str(), 0600);
    }
    nlohmann::json read_state() const {
        auto j = nlohmann::json::parse(slurp(state_file()), nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    // Setup's last step, then the reveal and main on the screen.
    std::optional<TopWindow> start_and_reveal(HostProcess& host) {
        EXPECT_TRUE(host.wait_log(kSetupLastStep, kSetupDone)) << "setup never ended\n" << host.log();
        EXPECT_TRUE(host.wait_log(kRevealed, kReveal)) << "main was never revealed\n" << host.log();
        std::optional<TopWindow> main;
        EXPECT_TRUE(eventually([&] { return (main = mapped_main(screen.windows_of(host.pid()))).has_value(); }, 10s))
            << host.log();
        return main;
    }

    // The state file's replacements before the page sent its own sign-in state
    // (shortcuts included): its session here has nobody signed in, so from there
    // on the token may go.
    static std::vector<std::string> host_writes(const StateWrites& writes) {
        std::vector<std::string> own;
        for (const auto& text : writes.texts()) {
            if (page_wrote(text)) break;
            own.push_back(text);
        }
        return own;
    }
    static bool page_wrote(const std::string& text) { return text.find("\"captureShortcut\"") != std::string::npos; }
    void expect_a_short_longest_gap(const HostProcess& host) {
        std::this_thread::sleep_for(500ms);  // the watchdog reports at most every 250 ms
        long gap = longest_gap_ms(host);
        EXPECT_GE(gap, 0) << "the watchdog never reported\n" << host.log();
        EXPECT_LT(gap, kLongestGapMs) << host.log();
        RecordProperty("longest_gap_ms", std::to_string(gap));
    }

    Sandbox box;
    Screen screen;
    std::string state_dir;
};

// No session bus set: the toolkit may start one through the display, whose
// keyring then has no key and may wait for a prompt nobody answers.
TEST_F(MainThread, AStoredTokenWithoutASessionBusStillRevealsMainAndStaysAsItWas) {
    box.set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string token = sealed_looking_token();
    write_state({{"refreshToken", token},
                 {"windowWidth", 1180.0},
                 {"windowHeight", 760.0},
                 {"floatingBounds", {{"chat", {{"x", 40.0}, {"y", 50.0}, {"width", 640.0}, {"height", 700.0}}}}}});

    StateWrites writes(state_dir);
    ASSERT_TRUE(writes.ok());
    HostProcess host(box);
    auto main = start_and_reveal(host);
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return read_state().value("autostartInitialized", false); }, 10s))
        << "the autostart flag was never stored\n"
        << host.log();

    // The host's own writes (the first start's autostart flag) carry the token as it was.
    auto own = host_writes(writes);
    ASSERT_FALSE(own.empty()) << "no write came before the page's";
    for (const auto& text : own) {
        EXPECT_NE(text.find("\"refreshToken\": \"" + token + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"floatingBounds\""), std::string::npos) << text;
    }

    expect_a_short_longest_gap(host);
    EXPECT_TRUE(host.running());
}

// A plain token from an older file is sealed at start-up: the key lookup meets a
// Secret Service that never answers. Then main is dragged and resized for two seconds.
TEST_F(MainThread, AKeyringThatNeverAnswersHoldsUpNothingAndADragWritesOnlyAFewTimes) {
    PrivateBus bus(box.root);
    ASSERT_TRUE(bus.ok()) << "no private session bus";
    SilentKeyring keyring(bus.address());
    ASSERT_EQ(keyring.error(), "");
    box.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    write_state({{"refreshToken", "plain-token-from-an-older-file"}, {"autostartInitialized", true}});

    HostProcess host(box);
    auto main = start_and_reveal(host);
    ASSERT_TRUE(main);
    EXPECT_TRUE(eventually([&] { return keyring.calls() > 0; }, 10s)) << "the keyring was never asked";

    std::this_thread::sleep_for(1s);  // the reveal's own size write
    const StateWrites writes(state_dir);
    ASSERT_TRUE(writes.ok());
    size_t calls_before = keyring.calls();
    int w = main->width, h = main->height;
    constexpr int kSteps = 50;  // every 40 ms for 2 s
    for (int i = 1; i <= kSteps; ++i) {
        w = main->width - 2 * i;
        h = main->height - i;
        ASSERT_TRUE(screen.move_resize(main->xid, main->x - i, main->y + i, w, h));
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(1500ms);

    size_t n = writes.count();
    EXPECT_GE(n, 1u) << "the new size was never stored";
    EXPECT_LE(n, 3u) << "the drag wrote the state file " << n << " times";
    EXPECT_EQ(read_state().value("windowWidth", 0.0), double(w)) << slurp(state_file());
    EXPECT_EQ(read_state().value("windowHeight", 0.0), double(h));
    EXPECT_EQ(keyring.calls(), calls_before) << "a size write asked the keyring";

    expect_a_short_longest_gap(host);
    EXPECT_TRUE(host.running());
    RecordProperty("drag_writes", std::to_string(n));
}

// A plain token is sealed at start-up, in front of a real keyring that is locked:
// the key lookup finds nothing and storing a new key waits for an unlock prompt
// that nobody answers (or that no prompter shows at all).
TEST_F(MainThread, ALockedKeyringWaitingForItsUnlockHoldsUpNothing) {
    PrivateBus bus(box.root, {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"});
    ASSERT_TRUE(bus.ok()) << "no private session bus";
    ASSERT_TRUE(start_locked_keyring(box, bus, "CO5NofWZ7d/p9lPA0MqerlbxTIafqrvCmQybFp+jlSU="))
        << "no locked keyring on the private bus";
    box.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const std::string plain = "plain-token-from-an-older-file";
    write_state({{"refreshToken", plain},
                 {"floatingBounds", {{"chat", {{"x", 40.0}, {"y", 50.0}, {"width", 640.0}, {"height", 700.0}}}}}});

    StateWrites writes(state_dir);
    ASSERT_TRUE(writes.ok());
    HostProcess host(box);
    auto main = start_and_reveal(host);
    ASSERT_TRUE(main);
    // Revealed on the page's word, not the fallback: its start-up commands were answered.
    EXPECT_TRUE(host.logged("reveal gate: main page ready")) << host.log();
    EXPECT_TRUE(eventually(
        [&] {
            auto t = writes.texts();
            return std::any_of(t.begin(), t.end(), page_wrote);
        },
        10s))
        << "the page's own state never reached the file\n"
        << host.log();

    // Until the page's own write the token is there, plain or sealed, with the bounds.
    auto own = host_writes(writes);
    ASSERT_FALSE(own.empty()) << "no write came before the page's";
    for (const auto& text : own) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << text;
        std::string token = j.value("refreshToken", "");
        EXPECT_TRUE(token == plain || token.starts_with("ivlo-sealed:v1:")) << text;
        EXPECT_TRUE(j.contains("floatingBounds")) << text;
    }

    expect_a_short_longest_gap(host);
    EXPECT_TRUE(host.running());
    RecordProperty("prompter_started", bus.has_owner("org.gnome.keyring.SystemPrompter") ? "yes" : "no");
}

}  // namespace
}  // namespace hosttest
