// Desktop notifications from the main page, through the real permission set,
// to a notification server of the test's own on a private bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fw/notifications.hpp"
#include "harness.hpp"

// Passed to posix_spawnp below, so that the bus daemon gets the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using fw::Json;
using ivlo::testing::Harness;

// Polls every 5 ms on the calling thread, measured on the steady clock so changes of the wall
// clock do not matter. The condition is tried at least once, even with a zero limit. Nothing is
// pumped here: a condition that needs the host to make progress has to drive it itself.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A session bus of the test's own, with nothing to start on demand.
class PrivateBus {
  public:
    // Writes a configuration, starts dbus-daemon with it and waits for its socket file, so that
    // the first client does not race the daemon's start.
    PrivateBus() {
        char tmpl[] = "/tmp/ivlo-notify-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string conf = dir_ + "/bus.conf";
        // The stream is a temporary, so the file is complete and closed before the daemon is
        // started. The policy lets any client own any name, which the fake server needs to claim
        // the notification name.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path="
                            << dir_
                            << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        std::string arg = "--config-file=" + conf;
        // The argument vector takes non-const pointers, so the words are local arrays and
        // arg.data() is used; all of them have to live until the spawn call returns.
        char prog[] = "dbus-daemon";
        // Without forking, the daemon stays the direct child known by pid_, which the destructor
        // can signal and wait for.
        char nofork[] = "--nofork";
        char* argv[] = {prog, nofork, arg.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the daemon's standard output and error to /dev/null, which keeps them out of the
        // test's output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn leaves the id unspecified, so it is set back to -1; the wait below and
        // the destructor then skip it.
        if (posix_spawnp(&pid_, prog, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        struct stat st {};
        if (pid_ > 0) eventually([&] { return stat((dir_ + "/bus").c_str(), &st) == 0; });
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, so no zombie is left, and makes sure the daemon is gone before its
            // folder is removed.
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        // The overload with an error code does not throw for file system errors, which matters
        // inside a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string address() const { return "unix:path=" + dir_ + "/bus"; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// GDBus checks incoming calls against this description before passing them on. Only these three
// methods, with these argument types, reach answer(), which depends on that when it unpacks them.
// A method added here needs a branch there.
constexpr const char* kServerXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// One record per Notify call. The field replaces is what the client asked for, while id is what
// went back to it.
struct NotifyCall {
    std::string app_name;
    uint32_t replaces = 0;
    std::string icon, summary, body, desktop_entry;
    int32_t expire = 0;
    uint32_t id = 0;  // what the server answered
};

// Owns org.freedesktop.Notifications on its own thread and main context, and
// records what it is asked. Held calls wait for release(); never released,
// it is a server that does not answer.
class FakeServer {
  public:
    // Blocks until the thread has reported whether it owns the name. The promise is a local passed
    // by reference, so returning earlier would leave the thread with a dangling one. The address
    // is captured by copy because the thread outlives the argument.
    explicit FakeServer(const std::string& address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        ok_ = started.get();
    }
    ~FakeServer() {
        // Calls still held are answered first, so no client is left waiting for its timeout when
        // the server goes away.
        release();
        // The quit is handed to the server's own context. Returning 0 there removes the callback
        // after one run.
        g_main_context_invoke(
            ctx_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return 0;
            },
            loop_);
        // The thread uses the loop and the context until run() returns, so they may be released
        // only after the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }
    bool ok() const { return ok_; }

    // Seen by the next GetCapabilities call; answers already given do not change.
    void set_markup(bool on) {
        std::lock_guard lk(mu_);
        markup_ = on;
    }
    // Later calls are still recorded when they arrive, but their replies are kept back.
    void hold() {
        std::lock_guard lk(mu_);
        holding_ = true;
    }
    // Answers the held calls and stops holding.
    void release() {
        // The list is taken out under the lock and answered outside it. Because the flag is
        // cleared in the same locked step, a call arriving meanwhile is either in this list or
        // answered directly, and cannot be left behind.
        std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held;
        {
            std::lock_guard lk(mu_);
            holding_ = false;
            held.swap(held_);
        }
        for (auto [inv, reply] : held) g_dbus_method_invocation_return_value(inv, reply);
    }
    // Lets a test wait until a call has really reached the server while its answer is still
    // pending.
    size_t held() const {
        std::lock_guard lk(mu_);
        return held_.size();
    }
    // As when the user dismisses one.
    void dismiss(uint32_t id) { closed_signal(id, 2); }

    // Returns a copy made under the lock, so a test can look through it while the server thread
    // adds more.
    std::vector<NotifyCall> notifies() const {
        std::lock_guard lk(mu_);
        return notifies_;
    }
    std::vector<uint32_t> closes() const {
        std::lock_guard lk(mu_);
        return closes_;
    }

  private:
    // The body of the server thread: connect, publish the object, claim the name, report, then
    // serve until told to quit. If the name was not obtained, it reports false and goes straight
    // to the cleanup.
    void run(const std::string& address, std::promise<bool>& ready) {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        // GDBus delivers calls for a registered object to the context that was the thread's
        // default at registration. This has to come first, or the calls would go to the global
        // default context, which this thread does not run.
        g_main_context_push_thread_default(ctx_);
        // The message bus flag makes GDBus introduce itself to the bus and receive a unique name.
        // The connection is the server's own and is not shared with the facility under test.
        bus_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        bool owned = false;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
        if (bus_) {
            static const GDBusInterfaceVTable vt{on_call, nullptr, nullptr, {}};
            // The object is published before the name is requested, so whoever finds the name also
            // finds something that answers. The last pointers carry this object to on_call.
            g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vt, this,
                                              nullptr, nullptr);
            // Flag 4 tells the bus not to queue the request when the name is taken, so the answer
            // is final.
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 reply = 0;
                g_variant_get(r, "(u)", &reply);
                // In the D-Bus protocol a reply of 1 means this connection is now the primary
                // owner.
                owned = reply == 1;
                g_variant_unref(r);
            }
        }
        // By now the context, loop and connection are set. The waiting constructor may let other
        // threads use them from here on, so nothing they need may be assigned later.
        ready.set_value(owned);
        if (owned) g_main_loop_run(loop_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(ctx_);
    }

    // The reason codes come from the desktop notification specification: 2 when the user dismisses
    // a notification, 3 when a client asked for the close.
    void closed_signal(uint32_t id, uint32_t reason) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "NotificationClosed", g_variant_new("(uu)", id, reason), nullptr);
    }

    // A plain function for the C interface; it finds the object again through the user data given
    // at registration.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        static_cast<FakeServer*>(self)->answer(method, params, inv);
    }

    // Runs on the server thread. It records the call and builds the reply under the lock, then
    // either parks the reply or sends it. Recording comes before the choice, so held calls show up
    // in notifies() and closes() as well.
    void answer(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
        GVariant* reply = nullptr;
        uint32_t closed = 0;
        std::unique_lock lk(mu_);
        if (method == "GetCapabilities") {
            const gchar* plain[] = {"body", "actions", nullptr};
            const gchar* marked[] = {"body", "body-markup", "actions", nullptr};
            // The string array is copied into the variant, so the local lists may go out of scope.
            // The body-markup entry is what tells a client that the body will be read as markup.
            reply = g_variant_new("(^as)", markup_ ? marked : plain);
        } else if (method == "Notify") {
            NotifyCall c;
            const gchar *app, *icon, *summary, *body;
            GVariant* hints = nullptr;
            // The strings are borrowed from params and are copied into the record below. The
            // actions are skipped with a null pointer, and the hints come back as a reference of
            // our own, released after the lookup.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &c.replaces, &icon, &summary, &body, nullptr, &hints,
                          &c.expire);
            c.app_name = app, c.icon = icon, c.summary = summary, c.body = body;
            const gchar* entry = nullptr;
            // The text found is borrowed from the hints, so it is copied before they are released.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) c.desktop_entry = entry;
            g_variant_unref(hints);
            // An id to be replaced is echoed back; otherwise the next free number is given. The
            // server does not check whether the echoed id is still open, so that judgement is left
            // to the facility under test.
            c.id = c.replaces != 0 ? c.replaces : next_id_++;
            notifies_.push_back(c);
            reply = g_variant_new("(u)", c.id);
        } else {
            // Only CloseNotification is left, since GDBus turns away methods that the description
            // does not name.
            g_variant_get(params, "(u)", &closed);
            closes_.push_back(closed);
            reply = g_variant_new("()");
        }
        // A new variant has a floating reference, which the call sending the reply would consume.
        // Taking a real reference lets the reply stay parked for as long as needed, and it stays
        // valid until the release below.
        g_variant_ref_sink(reply);
        if (holding_) {
            held_.emplace_back(inv, reply);
            return;
        }
        // Sending happens without the lock, so a test thread reading the records is not held up by
        // the bus.
        lk.unlock();
        g_dbus_method_invocation_return_value(inv, reply);
        g_variant_unref(reply);
        // The reply goes out before the signal, so a client sees its close accepted first. For the
        // other methods the id stays zero and nothing is sent.
        if (closed) closed_signal(closed, 3);
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool ok_ = false;

    // Guards everything declared below it. It is mutable so that the const readers can lock it
    // too.
    mutable std::mutex mu_;
    bool markup_ = false, holding_ = false;
    // The first id handed out. The expected 41, 42 and so on in the tests follow from this value,
    // because each test creates its own server.
    uint32_t next_id_ = 41;
    std::vector<NotifyCall> notifies_;
    std::vector<uint32_t> closes_;
    // Each waiting call together with the reply already built for it.
    std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held_;
};

// GoogleTest builds a new fixture for each test, so each one has its own bus, and ids and records
// do not carry over.
class NotificationsOnBus : public ::testing::Test {
  protected:
    std::shared_ptr<fw::Notifications> facility(std::chrono::milliseconds timeout = 10s, std::string address = "") {
        fw::Notifications::Options o;
        o.icon = "ivlo";
        // An empty address stands for the fixture's bus; a test passes its own only to point the
        // facility somewhere else.
        o.bus_address = address.empty() ? bus.address() : address;
        o.timeout = timeout;
        return std::make_shared<fw::Notifications>(o);
    }
    // The lambda holds its own shared pointer, which keeps the facility alive until the plugin has
    // been handed over.
    static Harness host(std::shared_ptr<fw::Notifications> n) {
        return Harness(false, [n](fw::Builder& b) { b.plugin(n); });
    }
    std::shared_ptr<FakeServer> server() {
        auto s = std::make_shared<FakeServer>(bus.address());
        EXPECT_TRUE(s->ok());
        return s;
    }
    static std::vector<uint32_t> ids(const Json& v) { return v.get<std::vector<uint32_t>>(); }

    PrivateBus bus;
};

// The body is escaped only when the server reads markup, and the title is sent unchanged in both
// modes: with markup <b>x</b> goes out as &lt;b&gt;x&lt;/b&gt;. An icon given as a theme name is
// passed on, while a path or a file URL is replaced by the facility's own icon.
TEST_F(NotificationsOnBus, ThePageTextReachesTheServerAsPlainText) {
    auto srv = server();
    Harness h = host(facility());
    struct Case {
        const char* command;
        Json options;  // null: no options at all
        bool markup;
        const char* error;  // empty: shown
        const char* summary;
        const char* body;
        const char* icon;
    } cases[] = {
        {"notify",
         {{"title", "Saved"}, {"body", "Your note is saved"}},
         false,
         "",
         "Saved",
         "Your note is saved",
         "ivlo"},
        {"notify",
         {{"title", "a<b> & c"}, {"body", "<b>x</b> & <a href='u'>y</a>"}},
         true,
         "",
         "a<b> & c",
         "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href='u'&gt;y&lt;/a&gt;",
         "ivlo"},
        {"show", {{"title", "t"}, {"body", "<b>x</b> &amp;"}}, false, "", "t", "<b>x</b> &amp;", "ivlo"},
        {"notify", {{"title", "t"}, {"body", nullptr}}, true, "", "t", "", "ivlo"},
        {"notify", {{"title", "t"}, {"icon", "mail-unread"}}, false, "", "t", "", "mail-unread"},
        {"notify", {{"title", "t"}, {"icon", "/home/u/.ssh/id_rsa"}}, false, "", "t", "", "ivlo"},
        {"notify", {{"title", "t"}, {"icon", "file:///tmp/x.png"}}, false, "", "t", "", "ivlo"},
        {"notify", nullptr, false, "missing required key options"},
        {"notify", {{"body", "b"}}, false, "missing required key title"},
        {"show", {{"title", 3}}, false, "invalid type for title: expected a text"},
        {"notify", {{"title", "t"}, {"body", {"x"}}}, false, "invalid type for body: expected a text"},
        {"notify", {{"title", "t"}, {"id", "7"}}, false, "invalid type for id: expected a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
        // The mode changes back and forth between rows on the same server, so the facility has to
        // follow the current capabilities and not an answer remembered from the first call.
        srv->set_markup(c.markup);
        size_t before = srv->notifies().size();
        // A null row leaves the key out altogether, which is what its error message is about.
        Json args = c.options.is_null() ? Json::object() : Json{{"options", c.options}};
        auto a = h.call(std::string("plugin:notification|") + c.command, args);
        auto calls = srv->notifies();
        if (*c.error) {
            EXPECT_FALSE(a->ok);
            EXPECT_EQ(a->value, Json(c.error));
            // A refused request must not have reached the server at all. The rows with an error
            // leave the later texts null, so the loop goes on before they are used.
            EXPECT_EQ(calls.size(), before);
            continue;
        }
        ASSERT_TRUE(a->ok) << a->value.dump();
        ASSERT_EQ(calls.size(), before + 1);
        const NotifyCall& n = calls.back();
        EXPECT_EQ(a->value, Json(n.id));
        EXPECT_EQ(n.summary, c.summary);
        EXPECT_EQ(n.body, c.body);
        EXPECT_EQ(n.icon, c.icon);
        EXPECT_EQ(n.app_name, "Ivlo");
        EXPECT_EQ(n.desktop_entry, "io.ivlo.desktop");
        // In the notification specification, -1 leaves the display time to the server.
        EXPECT_EQ(n.expire, -1);
        EXPECT_EQ(n.replaces, 0u);
    }
}

TEST_F(NotificationsOnBus, OnlyOurOwnNotificationsAreClosedAndListed) {
    auto srv = server();
    Harness h = host(facility());
    for (const char* title : {"a", "b", "c"})
        ASSERT_TRUE(h.call("plugin:notification|notify", {{"options", {{"title", title}}}})->ok);
    // Asks through the page's own command, so this is the facility's list and not the server's
    // record.
    auto active = [&] { return ids(h.call("plugin:notification|get_active")->value); };
    EXPECT_EQ(active(), (std::vector<uint32_t>{41, 42, 43}));

    srv->dismiss(41);
    // The dismissal arrives as a signal at its own time, so the list is asked again until it has
    // shrunk.
    EXPECT_TRUE(eventually([&] { return active() == std::vector<uint32_t>{42, 43}; }));

    struct Case {
        const char* command;
        Json list;
        const char* error;  // empty: closed
        // Both lists are totals after the row, since the server and the host are shared by the
        // loop. Closing 43 makes the record 42, 43, and the malformed rows after it must leave
        // that unchanged.
        std::vector<uint32_t> closes, active;
    } cases[] = {
        // 41 is closed already and 999 was never ours: the server is asked about neither.
        {"cancel", {41, 42, 999, -1}, "", {42}, {43}},
        {"remove_active", {{{"id", 43}}}, "", {42, 43}, {}},
        {"cancel", nullptr, "missing required key notifications", {42, 43}, {}},
        {"cancel", "43", "invalid type for notifications: expected a list of ids", {42, 43}, {}},
        {"cancel", {"43"}, "invalid type for notifications: expected a list of ids", {42, 43}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.list.dump());
        auto a = h.call(std::string("plugin:notification|") + c.command, {{"notifications", c.list}});
        EXPECT_EQ(a->ok, !*c.error) << a->value.dump();
        EXPECT_EQ(a->value, *c.error ? Json(c.error) : Json(nullptr));
        EXPECT_EQ(srv->closes(), c.closes);
        EXPECT_EQ(active(), c.active);
    }
}

TEST_F(NotificationsOnBus, AnIdOfOursReplacesThatNotification) {
    auto srv = server();
    Harness h = host(facility());
    // Sends one notification and returns the server's latest record. A null id leaves the key out,
    // as a page does when it wants a new one.
    auto notify = [&](Json id) {
        Json options{{"title", "t"}};
        if (!id.is_null()) options["id"] = id;
        auto a = h.call("plugin:notification|notify", {{"options", options}});
        EXPECT_TRUE(a->ok) << a->value.dump();
        return srv->notifies().back();
    };
    EXPECT_EQ(notify(nullptr).id, 41u);
    struct Case {
        Json id;
        // Only an id the facility received from the server is passed on: 41 replaces 41. The
        // number 7 was never given out, -41 is negative and 2 to the power 40 does not fit 32
        // bits, so these are sent with 0 and receive 42, 43 and 44.
        uint32_t replaces, answered;
    } cases[] = {
        {41, 41, 41},
        {7, 0, 42},  // a page's own number
        {-41, 0, 43},
        {int64_t(1) << 40, 0, 44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        auto n = notify(c.id);
        EXPECT_EQ(n.replaces, c.replaces);
        EXPECT_EQ(n.id, c.answered);
    }
    // Once closed it is no longer ours to replace.
    srv->dismiss(41);
    // The list still holds 42 to 44, so there is a first element to read while waiting for 41 to
    // leave.
    EXPECT_TRUE(eventually([&] { return ids(h.call("plugin:notification|get_active")->value).front() != 41; }));
    EXPECT_EQ(notify(41).replaces, 0u);
}

// The whole list is checked before anything is shown. In the second row "c" is valid, yet it does
// not appear, because the entry after it has no title. An empty list is a success with an empty
// answer.
TEST_F(NotificationsOnBus, ABatchShowsEachInOrderOrNoneWhenOneIsMalformed) {
    auto srv = server();
    Harness h = host(facility());
    struct Case {
        Json list;
        Json answer;
        bool ok;
        std::vector<std::string> summaries;  // all shown so far
    } cases[] = {
        {Json::array({{{"title", "a"}}, {{"title", "b"}, {"body", "x"}}}), {41, 42}, true, {"a", "b"}},
        {Json::array({{{"title", "c"}}, {{"body", "no title"}}}), "missing required key title", false, {"a", "b"}},
        {Json::array(), Json::array(), true, {"a", "b"}},
        {"a", "invalid type for notifications: expected a list of options", false, {"a", "b"}},
        {nullptr, "missing required key notifications", false, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.dump());
        auto a = h.call("plugin:notification|batch", {{"notifications", c.list}});
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->value, c.answer);
        std::vector<std::string> summaries;
        for (const auto& n : srv->notifies()) summaries.push_back(n.summary);
        EXPECT_EQ(summaries, c.summaries);
    }
}

TEST_F(NotificationsOnBus, WithoutAWorkingServerTheAnswersComePromptlyAndSayWhy) {
    struct Case {
        const char* name;
        // With server unset nobody owns the name, silent makes the server hold its replies, and
        // with bus unset the facility gets an address where nothing listens.
        bool server, silent, bus;
        const char* error;  // prefix; empty: shown
        const char* state;
        size_t warnings;
    } cases[] = {
        {"a server", true, false, true, "", "granted", 0},
        {"no server on the bus", false, false, true, "no notification server on the session bus", "denied", 1},
        {"no bus at all", false, false, false, "cannot reach the session bus: ", "denied", 1},
        // It owns the name, so it counts as there; it just never answers.
        {"a server that never answers", true, true, true, "the notification server did not answer", "granted", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FakeServer> srv = c.server ? server() : nullptr;
        if (c.silent) srv->hold();
        fw::log::CaptureSink sink;
        // The short timeout applies to the server that never answers, which would otherwise use up
        // the facility's full ten seconds in each round.
        Harness h = host(facility(300ms, c.bus ? "" : "unix:path=/nonexistent/ivlo-bus"));
        // Two rounds, both failing in the same way. The expected single warning therefore shows
        // that it is not repeated for each failed request.
        for (int i = 0; i < 2; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto a = h.driver.invoke("main", "plugin:notification|notify", {{"options", {{"title", "t"}}}});
            ASSERT_TRUE(h.driver.pump_until([&] { return a->done(); }, 10s));
            // Stays below the ten second limit of the pump above, so a slow answer fails here with
            // its own message.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
            EXPECT_EQ(a->ok, !*c.error) << a->value.dump();
            if (*c.error) { EXPECT_TRUE(a->value.get<std::string>().starts_with(c.error)) << a->value.dump(); }
        }
        size_t warnings = 0;
        for (const auto& r : sink.records())
            warnings += r.level == fw::log::Level::Warn && r.target == "fw::notification";
        EXPECT_EQ(warnings, c.warnings);
        for (const char* cmd : {"request_permission", "permission_state", "check_permissions"})
            EXPECT_EQ(h.call(std::string("plugin:notification|") + cmd)->value, Json(c.state)) << cmd;
        // The first letter is enough to tell granted from denied.
        EXPECT_EQ(h.call("plugin:notification|is_permission_granted")->value, Json(*c.state == 'g'));
        // Answers the parked calls before the host is torn down at the end of the round.
        if (srv) srv->release();
    }
}

TEST_F(NotificationsOnBus, TheMainThreadGoesOnWhileTheServerThinks) {
    auto srv = server();
    // Set before the host exists, so whichever call the facility makes first is already held.
    srv->hold();
    Harness h = host(facility());
    auto start = std::chrono::steady_clock::now();
    auto a = h.driver.invoke("main", "plugin:notification|notify", {{"options", {{"title", "t"}}}});
    // A call that waited for the held server would last until the ten second timeout, well above
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The test thread is the main thread: the call reached the server from elsewhere.
    ASSERT_TRUE(eventually([&] { return srv->held() > 0; }));
    EXPECT_FALSE(a->done());
    auto active = h.driver.invoke("main", "plugin:notification|get_active");
    ASSERT_TRUE(h.driver.pump_until([&] { return active->done(); }));
    // The second command is answered while the first one is still waiting, and a notification
    // without an id from the server is not listed yet.
    EXPECT_EQ(active->value, Json::array());
    EXPECT_FALSE(a->done());

    srv->release();
    ASSERT_TRUE(h.driver.pump_until([&] { return a->done(); }, 10s));
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, Json(41));
}

// No fake server is started, so the accepted commands have to answer without one: the two that
// list things return an empty list and the others null.
TEST_F(NotificationsOnBus, MobileOnlyCommandsAreAcceptedAndOthersAreUnknown) {
    Harness h = host(facility());
    struct Case {
        const char* command;
        Json answer;
    } cases[] = {
        {"get_pending", Json::array()}, {"list_channels", Json::array()},   {"create_channel", nullptr},
        {"delete_channel", nullptr},    {"register_action_types", nullptr}, {"register_listener", nullptr},
    };
    for (const auto& c : cases) {
        auto a = h.call(std::string("plugin:notification|") + c.command, {{"id", "x"}});
        EXPECT_TRUE(a->ok) << c.command;
        EXPECT_EQ(a->value, c.answer) << c.command;
    }

    auto ctx = ivlo::generated_context();
    // Taking the permission set away lets an unlisted command through to the plugin, so the error
    // checked below is about the unknown command and not a refused permission.
    ctx.permits = nullptr;
    auto n = facility();
    Harness open(
        false, [n](fw::Builder& b) { b.plugin(n); }, ctx);
    auto a = open.call("plugin:notification|schedule");
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json("Command plugin:notification|schedule not found"));
}

}  // namespace
