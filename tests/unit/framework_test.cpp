/*
 * Drives whole `fw` apps through a headless driver and checks what pages, host listeners and
 * worker threads observe. The test thread plays the main thread: work posted to it waits until the
 * test calls `pump`, `settle` or `pump_until`, so a check made before such a call sees the state
 * before delivery. Pages act through `invoke`, `listen` and `post_message`, and their results are
 * read back from the returned answers or from `deliveries`. The later tests need no window and
 * cover timers on a virtual clock, the wall clock in milliseconds and the log filter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fw/app.hpp"
#include "fw/facilities.hpp"
#include "fw/headless.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "lib.hpp"

namespace {

using fw::Json;
using namespace std::chrono_literals;

// Windows start hidden, so tests that look at visibility must call `show` first, and event tests
// show that hidden pages are still served.
fw::WindowConfig page(const std::string& label, const std::string& url = "index.html") {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    w.visible = false;
    return w;
}

// An app that has been built, started and settled by the time the constructor returns. `driver` is
// declared before `app` so that it is destroyed after it. The invoke handler captures `this`, so
// the object must stay where it was constructed.
struct MiniApp {
    fw::headless::Driver driver;
    fw::App app;
    std::vector<std::string> handled;

    explicit MiniApp(std::vector<fw::WindowConfig> windows = {page("main")}) {
        fw::Builder b;
        b.backend(driver.backend());
        b.invoke_handler([this](fw::Invoke& inv) {
            // Returning false says the command is not ours; the page then gets the "Command ...
            // not found" rejection that the Invoke tests expect.
            if (inv.command != "echo") return false;
            handled.push_back(inv.command);
            inv.resolver.resolve(inv.args);
            return true;
        });
        fw::Context ctx;
        ctx.config.windows = std::move(windows);
        app = b.build(std::move(ctx)).value();
        app.run();
        // Finishes the work queued by starting up, so that each test begins with its windows in
        // place.
        driver.settle();
    }
};

// Letters and digits mean ASCII ones only: the two bytes of the accented letter are refused, as
// are a dot, a space, a semicolon and the empty name. The error text repeats the refused name.
TEST(Events, NameRule) {
    MiniApp m;
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"deep-link", true}, {"deep-link://new-url", true}, {"a_b:c/d-9", true},  {"", false}, {"has space", false},
        {"dot.ted", false},  {"caf\xc3\xa9", false},        {"semi;colon", false}};
    for (const auto& c : cases) {
        auto st = m.app.emit_to_all(c.name, nullptr);
        EXPECT_EQ(st.ok(), c.ok) << c.name;
        if (!c.ok)
            EXPECT_EQ(st.error().text, "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + c.name);
    }
}

TEST(Events, ReachEveryBridgedPageHiddenOrNotButNotServicePages) {
    MiniApp m({page("main"), page("splash", "splash.html"), page("ivlo-substack", "https://service.example/home")});
    // `listen` returns the listener's id, which comes back in each message as "id". The 7 is the
    // page's own handler number and comes back beside the message, not inside it.
    uint64_t id_main = m.driver.listen("main", "chat-opened", 7);
    m.driver.listen("splash", "chat-opened", 3);
    m.driver.listen("main", "other", 9);
    ASSERT_FALSE(m.driver.window("main")->visible);

    // Emitting from another thread shows that callers need not be on the main thread. The
    // deliveries are looked at only after `settle` has run the main thread's share.
    std::thread([&] { ASSERT_TRUE(m.app.emit_to_all("chat-opened", nullptr).ok()); }).join();
    m.driver.settle();

    auto got = m.driver.deliveries("main");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handler, 7u);
    EXPECT_EQ(got[0].message, (Json{{"event", "chat-opened"}, {"id", id_main}, {"payload", nullptr}}));
    EXPECT_EQ(m.driver.deliveries("splash").size(), 1u);
    EXPECT_TRUE(m.driver.deliveries("ivlo-substack").empty());
}

TEST(Events, ServicePagesCannotListenOrInvoke) {
    MiniApp m({page("ivlo-substack", "https://service.example/home")});
    // A window showing a service URL is refused even the framework's own event commands, and the
    // refusal is there without pumping.
    auto a = m.driver.invoke("ivlo-substack", "plugin:event|listen",
                             {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    EXPECT_TRUE(a->done());
    EXPECT_FALSE(a->ok);
    // Even when the engine reports an app URI, the window is not an app window.
    auto b = m.driver.invoke("ivlo-substack", "echo", Json::object(), std::string("app://localhost/index.html"));
    EXPECT_FALSE(b->ok);
    EXPECT_TRUE(m.handled.empty());
}

TEST(Events, UnlistenAndReloadDropListeners) {
    MiniApp m;
    uint64_t id = m.driver.listen("main", "e1", 1);
    m.driver.listen("main", "e2", 2);
    // Unlistening needs both the event name and the id that `listen` returned. Only "e1" is
    // removed here; "e2" stays until the reload below.
    auto u = m.driver.invoke("main", "plugin:event|unlisten", {{"event", "e1"}, {"eventId", id}});
    EXPECT_TRUE(u->ok);
    (void)m.app.emit_to_all("e1", 1);
    m.driver.settle();
    EXPECT_TRUE(m.driver.deliveries("main", "e1").empty());
    // A page load starts a new document, and the handlers registered by the old one mean nothing
    // in it, so its listeners go even though the URL is the same.
    m.driver.page_load("main", "app://localhost/index.html");
    (void)m.app.emit_to_all("e2", 1);
    m.driver.settle();
    EXPECT_TRUE(m.driver.deliveries("main", "e2").empty());
}

TEST(Events, PageEmitReachesHostListenersAndPages) {
    MiniApp m;
    std::vector<std::string> seen;
    m.app.listen("desktop-main-ready", [&](const std::string& p) { seen.push_back(p); });
    m.driver.listen("main", "desktop-main-ready", 4);
    // The message carries no payload, and the host listener hears the text "null": host listeners
    // get the payload as JSON text, not as a parsed value.
    auto a = m.driver.invoke("main", "plugin:event|emit", {{"event", "desktop-main-ready"}});
    EXPECT_TRUE(a->ok);
    m.driver.settle();
    EXPECT_EQ(seen, std::vector<std::string>{"null"});
    EXPECT_EQ(m.driver.deliveries("main", "desktop-main-ready").size(), 1u);
}

// An emission made inside a listener is held until that listener returns, so "b" is heard after
// "a:end" and never between "a:start" and "a:end". It is still delivered before the outer
// `emit_to_all` returns, as the order is complete without any pumping. The inner quotes in
// b:"from-a" come from the payload being JSON text.
TEST(Events, EmissionFromAListenerComesAfterItNeitherLostNorDeadlocked) {
    MiniApp m;
    std::vector<std::string> order;
    m.app.listen("a", [&](const std::string&) {
        order.push_back("a:start");
        ASSERT_TRUE(m.app.emit_to_all("b", "from-a").ok());
        order.push_back("a:end");
    });
    m.app.listen("b", [&](const std::string& p) { order.push_back("b:" + p); });
    uint64_t once_calls = 0;
    // Two emissions of "a" follow, but a `once` listener is gone after the first, so the count
    // stays at 1.
    m.app.once("a", [&](const std::string&) { ++once_calls; });
    ASSERT_TRUE(m.app.emit_to_all("a", nullptr).ok());
    ASSERT_TRUE(m.app.emit_to_all("a", nullptr).ok());
    EXPECT_EQ(order,
              (std::vector<std::string>{"a:start", "a:end", "b:\"from-a\"", "a:start", "a:end", "b:\"from-a\""}));
    EXPECT_EQ(once_calls, 1u);
}

// Eight threads with 500 emissions each must give exactly 4000 calls. The count is read straight
// after the joins with no pumping, so each call has to be made by the emitting threads themselves.
TEST(Events, ConcurrentEmittersLoseNothing) {
    MiniApp m;
    std::atomic<int> count{0};
    m.app.listen("tick", [&](const std::string&) { count++; });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) ASSERT_TRUE(m.app.emit_to_all("tick", i).ok());
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(count.load(), 4000);
}

// A second thread's emission is not held up by, or handed to, a thread that is inside
// a listener: it runs its own listeners before its emission returns.
TEST(Events, HostListenersRunOnTheEmittingThreadWhileAnotherThreadIsInOne) {
    // `slow` parks inside its listener until `release` is set. `quick` is joined before that
    // happens, so if its emission waited for the other thread, the join would never return.
    MiniApp m;
    std::atomic<bool> inside{false}, release{false};
    std::thread::id heard_on;
    m.app.listen("slow", [&](const std::string&) {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    m.app.listen("quick", [&](const std::string&) { heard_on = std::this_thread::get_id(); });
    std::thread slow([&] { (void)m.app.emit_to_all("slow", nullptr); });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::thread::id emitter;
    std::thread quick([&] {
        emitter = std::this_thread::get_id();
        ASSERT_TRUE(m.app.emit_to_all("quick", nullptr).ok());
        EXPECT_EQ(heard_on, emitter);  // already heard, on this thread
    });
    quick.join();
    release = true;
    slow.join();
    EXPECT_EQ(heard_on, emitter);
}

// Listeners that name their senders ignore every other page; the host is always heard.
TEST(Events, ListenersThatNameTheirSendersIgnoreOtherPages) {
    MiniApp m({page("main"), page("pop")});
    std::vector<std::string> main_only, host_only;
    m.app.listen_from("ready", {"main"}, [&](const std::string& p) { main_only.push_back(p); });
    m.app.listen_from("link", {}, [&](const std::string& p) { host_only.push_back(p); });
    struct Case {
        const char* from;  // nullptr: the host
        const char* event;
    } cases[] = {{nullptr, "ready"}, {"main", "ready"}, {"pop", "ready"},
                 {nullptr, "link"},  {"main", "link"},  {"pop", "link"}};
    int n = 0;
    for (const auto& c : cases) {
        // The payload names the sender and the case number, so the final lists show exactly which
        // emissions got through. For "ready" that is host-0 and main-1, with pop-2 ignored; for
        // "link" it is host-3, with main-4 and pop-5 ignored.
        Json payload = std::string(c.from ? c.from : "host") + "-" + std::to_string(n++);
        if (!c.from) ASSERT_TRUE(m.app.emit_to_all(c.event, payload).ok());
        else ASSERT_TRUE(m.driver.invoke(c.from, "plugin:event|emit", {{"event", c.event}, {"payload", payload}})->ok);
        m.driver.settle();
    }
    EXPECT_EQ(main_only, (std::vector<std::string>{"\"host-0\"", "\"main-1\""}));
    EXPECT_EQ(host_only, (std::vector<std::string>{"\"host-3\""}));
}

// Commands fall into three groups: those the app's handler takes, those the framework answers
// itself, and the rest, which are rejected by name. A window query that is known but has no
// meaning here is rejected with a different text from an unknown one.
TEST(Invoke, UnknownCommandsAndFrameworkCommands) {
    MiniApp m;
    struct Case {
        const char* cmd;
        bool ok;
        Json value;
    } cases[] = {
        {"echo", true, Json::object()},
        {"nope", false, "Command nope not found"},
        {"plugin:nothing|x", false, "Command plugin:nothing|x not found"},
        {"plugin:event|bogus", false, "Command plugin:event|bogus not found"},
        {"plugin:app|version", true, "0.0.0"},
        {"plugin:app|bundle_type", true, "appimage"},
        {"plugin:app|supports_multiple_windows", true, true},
        {"plugin:window|is_maximized", true, false},
        {"plugin:window|activity_name", false, "unsupported on this platform"},
        {"plugin:window|no_such_query", false, "Command plugin:window|no_such_query not found"},
    };
    for (const auto& c : cases) {
        auto a = m.driver.invoke("main", c.cmd);
        m.driver.settle();
        ASSERT_TRUE(a->done()) << c.cmd;
        // Each command must be answered exactly once; a second answer would go unnoticed if only
        // `done` were checked.
        EXPECT_EQ(a->count.load(), 1);
        EXPECT_EQ(a->ok, c.ok) << c.cmd;
        EXPECT_EQ(a->value, c.value) << c.cmd;
    }
}

// Builds JSON text of `depth` arrays around `inner`: nested(2) gives [[0]].
std::string nested(size_t depth, const std::string& inner = "0") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A page's message text goes through the bridge's reader: what passes a bound
// is answered with the bound, the host stays up, and the next message works.
// The payload sits one level inside the message.
TEST(Invoke, AMessageOverABoundIsRefusedAndTheNextOneAnswered) {
    MiniApp m;
    // The bridge takes a message only if it carries the secret of the window it came from.
    const std::string secret = m.driver.window("main")->secret;
    auto message = [&](const std::string& cmd, const std::string& payload, const std::string& s) {
        // The text is put together by hand because the cases need input that a JSON value could
        // not hold, such as 1e400.
        return R"({"s":")" + s + R"(","cmd":")" + cmd + R"(","payload":)" + payload + "}";
    };
    const std::string too_deep = "bridge message nested deeper than 512 levels";
    // Depth counts every container from the message object inwards. With nested(510) that is the
    // message, the payload object and 510 arrays: 512, just allowed, and the echo comes back 511
    // deep because the message object is gone. nested(511) makes 513 and is refused. Numbers are
    // judged by their final value: 1e400 does not fit a double and is refused, 1e-400 becomes
    // zero, and 0.00001e310 is 1e305 and passes although its exponent alone looks too large.
    struct Case {
        const char* name;
        std::string cmd, payload;
        bool ok;
        Json value;  // the answer; for a deep echo, the depth of what came back
    } cases[] = {
        {"as deep as allowed", "echo", "{\"v\":" + nested(510) + "}", true, 511},
        {"one level deeper", "echo", "{\"v\":" + nested(511) + "}", false, too_deep},
        {"the crashing message", "echo", "{\"v\":" + nested(100000) + "}", false, too_deep},
        {"deep empty containers count too", "echo", nested(511, "{}"), false, too_deep},
        {"an emitted payload as deep as allowed", "plugin:event|emit",
         "{\"event\":\"deep\",\"payload\":" + nested(510) + "}", true, nullptr},
        {"an emitted payload deeper", "plugin:event|emit", "{\"event\":\"deep\",\"payload\":" + nested(511) + "}",
         false, too_deep},
        {"a number too large for a double", "echo", "{\"v\":1e400}", false, "invalid bridge message"},
        {"its negative", "echo", "{\"v\":[-1e400]}", false, "invalid bridge message"},
        {"many digits before the point", "echo", "{\"v\":" + std::string(400, '9') + ".5}", false,
         "invalid bridge message"},
        {"a number too small for a double is zero", "echo", "{\"v\":1e-400}", true, Json{{"v", 0.0}}},
        {"so are many zeros after the point", "echo", "{\"v\":-0." + std::string(400, '0') + "1}", true,
         Json{{"v", -0.0}}},
        {"a large exponent of a small mantissa", "echo", "{\"v\":0.00001e310}", true, Json{{"v", 1e305}}},
        {"over the size bound", "echo", "{\"v\":\"" + std::string(fw::kBridgeMaxBytes, 'x') + "\"}", false,
         "bridge message larger than 64 MiB"},
    };
    // Follows the first element of each container in a loop, so deep values cost no stack. It must
    // not meet an empty container, which has no first element; the deep echoes it is used on end
    // in the number 0.
    auto depth_of = [](const Json& v) {
        size_t d = 0;
        for (const Json* p = &v; p->is_array() || p->is_object(); p = p->is_array() ? &(*p)[0] : &p->begin().value())
            ++d;
        return d;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = m.driver.post_message("main", message(c.cmd, c.payload, secret));
        ASSERT_TRUE(m.driver.pump_until([&] { return a->done(); }));
        EXPECT_EQ(a->ok, c.ok);
        // An integer in the table stands for a depth, not for the answer itself, so a case that
        // expects a plain integer back cannot be written here.
        if (c.ok && c.value.is_number_integer()) {
            EXPECT_EQ(depth_of(a->value), c.value.get<size_t>());
        } else {
            EXPECT_EQ(a->value, c.value);
        }
        auto next = m.driver.post_message("main", message("echo", R"({"after":1})", secret));
        ASSERT_TRUE(m.driver.pump_until([&] { return next->done(); }));
        EXPECT_TRUE(next->ok);
        EXPECT_EQ(next->value, (Json{{"after", 1}}));
    }
    // Another frame's message is refused whatever it holds.
    for (const std::string& s : {std::string(), std::string(secret.size(), '0'), secret + "0"}) {
        auto a = m.driver.post_message("main", message("echo", "{}", s));
        // There is no pumping before this check: a message with the wrong secret is answered
        // before `post_message` returns.
        ASSERT_TRUE(a->done());
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, "invalid bridge message");
    }
    // Only what was read reached the host: the accepted echoes and each one after.
    size_t reached = std::size(cases);
    for (const auto& c : cases) reached += c.ok && c.cmd == "echo";
    EXPECT_EQ(m.handled.size(), reached);
}

// The queries read back what the window is, including what the host set after creation.
TEST(Invoke, WindowQueriesAnswerTheWindowsOwnState) {
    MiniApp m({page("main"), page("pop")});
    auto w = *m.app.get_window("main");
    ASSERT_TRUE(w.set_title("Board").ok());
    ASSERT_TRUE(w.set_decorations(false).ok());
    ASSERT_TRUE(w.set_resizable(false).ok());
    ASSERT_TRUE(w.set_size({640, 480}).ok());
    // The one monitor the headless driver offers. Its work area is 40 shorter than its full
    // height, and it starts at 0,0, so the point with x = -5000 lies on no monitor and is answered
    // with null.
    Json monitor = {{"name", "HL-1"},
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"size", {{"width", 1920}, {"height", 1080}}},
                    {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
                    {"scaleFactor", 1.0}};
    struct Case {
        const char* cmd;
        // `{}` here gives a null value, which the loop replaces with an empty object before
        // sending.
        Json args;
        bool ok;
        Json value;
    } cases[] = {
        {"title", {}, true, "Board"},
        {"is_decorated", {}, true, false},
        {"is_resizable", {}, true, false},
        {"is_maximizable", {}, true, false},  // a fixed-size window cannot be maximised
        {"is_always_on_top", {}, true, false},
        {"inner_size", {}, true, {{"width", 640}, {"height", 480}}},
        {"primary_monitor", {}, true, monitor},
        {"available_monitors", {}, true, Json::array({monitor})},
        {"monitor_from_point", {{"x", 10}, {"y", 10}}, true, monitor},
        {"monitor_from_point", {{"x", -5000}, {"y", 10}}, true, nullptr},
        {"monitor_from_point", {{"x", "10"}}, false, "invalid point"},
        {"cursor_position", {}, true, {{"x", 100}, {"y", 100}}},
        {"get_all_windows", {}, true, Json::array({"main", "pop"})},
        // A page asks about its own window only.
        {"title", {{"label", "pop"}}, false, "Command plugin:window|title not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto a =
            m.driver.invoke("main", std::string("plugin:window|") + c.cmd, c.args.is_null() ? Json::object() : c.args);
        m.driver.settle();
        ASSERT_TRUE(a->done()) << c.cmd;
        EXPECT_EQ(a->ok, c.ok) << c.cmd << " " << c.args;
        EXPECT_EQ(a->value, c.value) << c.cmd << " " << c.args;
    }
}

// Launch at login is switched from the page; the entry is written off the main thread.
TEST(Invoke, LaunchAtLoginCommandsRunOnAWorker) {
    // Stands in for the real login entry and notes which thread calls it. The flags are atomic
    // because workers write them while the test thread reads.
    struct Recorder : fw::Autostart {
        std::atomic<bool> on{false};
        std::atomic<bool> on_main_thread{false};
        // Taken when the object is constructed, so it has to be constructed on the thread that
        // pumps the driver.
        std::thread::id main_id = std::this_thread::get_id();
        void note() {
            if (std::this_thread::get_id() == main_id) on_main_thread = true;
        }
        fw::Status enable() override {
            note();
            on = true;
            return fw::ok();
        }
        fw::Status disable() override {
            note();
            on = false;
            return fw::ok();
        }
        fw::Result<bool> is_enabled() override {
            note();
            return on.load();
        }
    };
    auto rec = std::make_shared<Recorder>();
    fw::headless::Driver driver;
    fw::Builder b;
    b.backend(driver.backend()).plugin(rec);
    fw::Context ctx;
    ctx.config.windows = {page("main")};
    auto app = b.build(std::move(ctx)).value();
    app.run();
    driver.settle();
    struct Step {
        const char* cmd;
        Json value;
    } steps[] = {
        {"is_enabled", false}, {"enable", nullptr}, {"is_enabled", true}, {"disable", nullptr}, {"is_enabled", false}};
    for (const auto& s : steps) {
        auto a = driver.invoke("main", std::string("plugin:autostart|") + s.cmd);
        // The answer is produced on a worker and comes back through the main thread, so the test
        // must keep pumping while it waits.
        driver.pump_until([&] { return a->done(); });
        ASSERT_TRUE(a->done()) << s.cmd;
        EXPECT_TRUE(a->ok) << s.cmd;
        EXPECT_EQ(a->value, s.value) << s.cmd;
    }
    EXPECT_FALSE(rec->on_main_thread.load());
}

TEST(Invoke, AnswersFromAnyThreadArriveOnTheMainThreadAndGonePagesAreDropped) {
    fw::headless::Driver driver;
    fw::Resolver held;
    fw::Builder b;
    b.backend(driver.backend());
    b.invoke_handler([&](fw::Invoke& inv) {
        // The resolver is copied out and outlives the handler. Returning true only claims the
        // command; the page goes on waiting until someone resolves it.
        held = inv.resolver;
        return true;
    });
    fw::Context ctx;
    ctx.config.windows = {page("main"), page("pop")};
    auto app = b.build(ctx).value();
    app.run();

    auto a = driver.invoke("main", "later");
    // The thread works on its own copy, and the lambda is mutable because resolving changes the
    // resolver.
    std::thread([r = held]() mutable { r.resolve(42); }).join();
    EXPECT_FALSE(a->done());  // posted, not yet served
    driver.pump();
    EXPECT_EQ(a->value, Json(42));

    // The handler has replaced `held` with the resolver for "pop" by the time this returns, so the
    // later `resolve(1)` answers the destroyed page. It must be dropped quietly rather than fail.
    auto b2 = driver.invoke("pop", "later");
    ASSERT_TRUE(app.get_window("pop")->destroy().ok());
    driver.pump();
    held.resolve(1);
    driver.pump();
    EXPECT_FALSE(b2->done());
}

// The death check runs its statement in a child process, so only the child ends there and the test
// itself goes on.
TEST(InvokeDeathTest, SecondAnswerIsAProgrammingError) {
    fw::Resolver r([](bool, Json) {});
    r.resolve(1);
    EXPECT_DEATH(r.reject("again"), "resolver consumed");
}

struct Alpha {
    int v = 1;
};
struct Beta {};

// The state registry is keyed by type: one value for each type, registered before it is fetched.
// Breaking either rule ends the process. The expected texts are regular expressions, which is why
// the parentheses around the namespace are escaped.
TEST(StatesDeathTest, RegisteredTwiceOrFetchedEarlyIsFatal) {
    fw::StateRegistry reg;
    reg.manage<Alpha>();
    EXPECT_EQ(reg.get<Alpha>().v, 1);
    EXPECT_DEATH(reg.manage<Alpha>(), "state for type '\\(anonymous namespace\\)::Alpha' is already being managed");
    EXPECT_DEATH(reg.get<Beta>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::Beta");
}

TEST(Windows, CloseRequestCanBePreventedAndDestroyIsFinal) {
    fw::headless::Driver driver;
    fw::Builder b;
    b.backend(driver.backend());
    b.on_window_event([](fw::Window& w, fw::WindowEvent& ev) {
        if (ev.kind == fw::WindowEventKind::CloseRequested && w.label() == "keep") {
            // Must be called while the event is being handled. The window then survives the
            // request, and hiding it instead is the handler's own choice.
            ev.prevent_close();
            (void)w.hide();
        }
    });
    fw::Context ctx;
    ctx.config.windows = {page("keep"), page("gone")};
    auto app = b.build(ctx).value();
    app.run();
    // Windows start hidden, so "keep" is shown first; otherwise finding it hidden after the close
    // would prove nothing.
    ASSERT_TRUE(app.get_window("keep")->show().ok());
    ASSERT_TRUE(app.get_window("keep")->close().ok());
    EXPECT_TRUE(driver.exists("keep"));
    EXPECT_FALSE(driver.window("keep")->visible);

    // This handle is taken before the window closes and outlives it. Its calls then return an
    // error, and it does not keep the label in use.
    auto gone = *app.get_window("gone");
    driver.user_close("gone");
    driver.settle();
    EXPECT_FALSE(app.get_window("gone").has_value());
    EXPECT_FALSE(gone.show().ok());
    // The label is free again.
    EXPECT_TRUE(app.create_window(page("gone")).ok());
}

TEST(Windows, WorkersReachWindowsThroughTheMainThread) {
    MiniApp m;
    std::atomic<bool> done{false};
    // Starts as false, so the true seen at the end can only come from the worker's query.
    fw::Result<bool> visible = false;
    fw::spawn([&] {
        auto w = m.app.get_window("main");
        (void)w->show();
        visible = w->is_visible();
        done = true;
    });
    // The worker's window calls are served by the main thread, so the test has to pump here.
    // `done` is set last, which makes `visible` ready to read once it is seen.
    ASSERT_TRUE(m.driver.pump_until([&] { return done.load(); }));
    ASSERT_TRUE(visible.ok());
    EXPECT_TRUE(*visible);
}

using ClipboardRead = fw::Result<std::optional<std::string>>;

// Reads the clipboard on a thread of its own while the main thread pumps.
ClipboardRead read_clipboard(MiniApp& m, fw::Duration bound, std::chrono::steady_clock::duration* took = nullptr) {
    std::optional<ClipboardRead> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto t0 = std::chrono::steady_clock::now();
        got = m.app.clipboard_text(bound);
        if (took) *took = std::chrono::steady_clock::now() - t0;
        // Set last, so that `got` and `took` are complete when the pumping thread sees it.
        done = true;
    });
    // This only records a failure and goes on, because the thread must still be joined: destroying
    // a std::thread that is still joinable ends the process.
    EXPECT_TRUE(m.driver.pump_until([&] { return done.load(); }, 30s));
    reader.join();
    return std::move(*got);
}

TEST(Clipboard, AWorkerGetsTheTextOrNoneAndTheMainThreadIsRefusedWithoutAsking) {
    MiniApp m;
    for (const auto& held :
         {std::optional<std::string>(" two\nlines "), std::optional<std::string>(""), std::optional<std::string>()}) {
        m.driver.set_clipboard(held);
        auto r = read_clipboard(m, 5s);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(*r, held);
    }
    // The count is compared again after a pump, which would have run any request the refused call
    // had queued. Equal counts show that it queued none.
    size_t asked = m.driver.clipboard_requests();
    auto on_main = m.app.clipboard_text(5s);
    ASSERT_FALSE(on_main.ok());
    EXPECT_TRUE(on_main.error().is(fw::ErrorKind::WouldBlock));
    EXPECT_EQ(on_main.error().text, "the clipboard is read off the main thread");
    m.driver.pump();
    EXPECT_EQ(m.driver.clipboard_requests(), asked);
}

// An owner that never answers costs the reader its bound and nothing more; the
// answer it gives after the reader left is dropped, and the next read gets the
// clipboard's text of then.
TEST(Clipboard, AStalledOwnerCostsTheReaderItsBoundAndALateAnswerIsDropped) {
    MiniApp m;
    m.driver.set_clipboard("old");
    m.driver.set_clipboard_stalled(true);
    std::chrono::steady_clock::duration took{};
    auto r = read_clipboard(m, 50ms, &took);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, std::nullopt);
    // The wait must last at least the bound, and the loose upper limit of 5s leaves room for a
    // slow machine while still catching a reader that hangs.
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(m.driver.clipboard_requests(), 1u);

    m.driver.set_clipboard("new");
    m.driver.set_clipboard_stalled(false);  // the late answer
    // At least one task has to run here, namely the late answer. If it were kept, the next read
    // could return "old" instead of "new".
    EXPECT_GE(m.driver.pump(), 1u);
    auto again = read_clipboard(m, 5s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::optional<std::string>("new"));
}

// The bound holds when the main thread is busy and has not even asked yet;
// the request it runs afterwards answers no one.
TEST(Clipboard, TheBoundHoldsWhileTheMainThreadIsBusy) {
    MiniApp m;
    m.driver.set_clipboard("text");
    // Starts as an error, so a successful result shows that the read has really replaced it.
    ClipboardRead r = fw::Error("not read");
    // Joining without pumping is what makes the main thread busy: the request stays queued for the
    // whole 50ms, and the reader still leaves with no text.
    std::thread([&] { r = m.app.clipboard_text(50ms); }).join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(m.driver.clipboard_requests(), 0u);
    m.driver.pump();
    EXPECT_EQ(m.driver.clipboard_requests(), 1u);
    m.driver.pump();
}

// A request that can no longer reach the main thread ends the wait at once.
TEST(Clipboard, AGoneLoopAnswersAtOnceInsteadOfAfterTheBound) {
    // Held by pointer so that the driver, and the loop with it, can be destroyed while the app is
    // still alive.
    auto driver = std::make_unique<fw::headless::Driver>();
    fw::Builder b;
    b.backend(driver->backend());
    auto app = b.build(fw::Context{}).value();
    app.run();
    driver.reset();
    ClipboardRead r = fw::Error("not read");
    auto t0 = std::chrono::steady_clock::now();
    // The ten-minute bound is far above the 30s check, so the test passes only if the lost request
    // itself ends the wait.
    std::thread([&] { r = app.clipboard_text(std::chrono::minutes(10)); }).join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "failed to receive message");
}

TEST(Posting, PostRunsNowOnTheMainThreadPostLaterAlwaysQueuesAndWorkersQueueBoth) {
    MiniApp m;
    std::vector<std::string> order;
    // The test thread is the main thread, so this runs before `post` returns, while the next line
    // always waits for a pump. `order` needs no lock, because the worker further down is joined
    // before the list is read again.
    m.app.post([&] { order.push_back("post"); });
    m.app.post_later([&] { order.push_back("later"); });
    order.push_back("returned");
    EXPECT_EQ(order, (std::vector<std::string>{"post", "returned"}));
    m.driver.pump();
    EXPECT_EQ(order, (std::vector<std::string>{"post", "returned", "later"}));

    // From inside a main-thread task: post_later runs after the task returns.
    order.clear();
    m.app.post_later([&] {
        m.app.post_later([&] { order.push_back("queued"); });
        m.app.post([&] { order.push_back("in place"); });
        order.push_back("task end");
    });
    m.driver.pump();
    EXPECT_EQ(order, (std::vector<std::string>{"in place", "task end", "queued"}));

    order.clear();
    std::thread([&] {
        m.app.post([&] { order.push_back("worker post"); });
        m.app.post_later([&] { order.push_back("worker later"); });
    }).join();
    EXPECT_TRUE(order.empty());
    m.driver.pump();
    EXPECT_EQ(order, (std::vector<std::string>{"worker post", "worker later"}));

    // Called on the main thread, this has to run the function in place: waiting for a queued task
    // would block the only thread able to run it.
    auto r = m.app.post_and_wait<int>([] { return fw::Result<int>(7); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
}

// Time moves only through `advance`, so the tick times are exact and no real waiting is needed.
TEST(Runtime, IntervalShiftsAfterALateTickAndTimersCancel) {
    auto vc = fw::install_virtual_clock();
    std::mutex mu;
    std::vector<int64_t> ticks;
    auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(fw::clock().steady_now()).count(); };
    int64_t base = ms();
    bool slow_once = true;
    auto h = fw::spawn_every(100ms, 100ms, [&] {
        {
            std::lock_guard lk(mu);
            ticks.push_back(ms() - base);
        }
        if (slow_once) {
            slow_once = false;
            fw::sleep_for(250ms);  // this tick overruns two periods
        }
    });
    // The tick at 100 sleeps until 350. The ones due at 200 and 300 merge into a single tick at
    // 350, and a period of 100 from there gives 450 up to 950. The next would be at 1050, after
    // the cancel, so the further 500ms add nothing.
    vc->advance(1000ms);
    h.cancel();
    vc->advance(500ms);
    std::lock_guard lk(mu);
    // The first tick overruns until 350: the next comes right then, and the
    // schedule moves to a period after that late start instead of bursting.
    EXPECT_EQ(ticks, (std::vector<int64_t>{100, 350, 450, 550, 650, 750, 850, 950}));

    std::atomic<int> fired{0};
    auto t = fw::spawn_after(50ms, [&] { fired++; });
    t.cancel();
    // The returned handle is dropped and the timer still fires; only `cancel` stops one. Adding 10
    // rather than 1 shows which of the two timers ran: a total of 11 would mean the cancelled one
    // fired too.
    fw::spawn_after(50ms, [&] { fired += 10; });
    vc->advance(100ms);
    EXPECT_EQ(fired.load(), 10);
}

TEST(Runtime, NowInMillisecondsIsZeroBefore1970) {
    auto vc = fw::install_virtual_clock();
    vc->set_system(std::chrono::milliseconds(1'700'000'000'123));
    EXPECT_EQ(fw::now_unix_ms(), 1'700'000'000'123u);
    // The result is unsigned, so a time before 1970 is held at 0 instead of wrapping round to a
    // huge number.
    vc->set_system(std::chrono::milliseconds(-5));
    EXPECT_EQ(fw::now_unix_ms(), 0u);
}

// A directive covers its target and whatever lies below it after "::", so a rule for `state` does
// not cover `statex`, which falls back to the plain "warn". A target that no directive names is on
// at Info when the spec is empty, and at Error when the spec only turns another target off. A
// directive with an unknown level is skipped and the rest of the spec still counts.
TEST(Logger, FilterPicksTheMostSpecificTarget) {
    struct Case {
        const char* spec;
        fw::log::Level level;
        const char* target;
        bool on;
    } cases[] = {
        {"info", fw::log::Level::Info, "ombrel_desktop_lib", true},
        {"info", fw::log::Level::Debug, "ombrel_desktop_lib", false},
        {"warn,ombrel_desktop_lib::state=debug", fw::log::Level::Debug, "ombrel_desktop_lib::state", true},
        {"warn,ombrel_desktop_lib::state=debug", fw::log::Level::Info, "ombrel_desktop_lib", false},
        {"warn,ombrel_desktop_lib::state=debug", fw::log::Level::Info, "ombrel_desktop_lib::statex", false},
        {"ombrel_desktop_lib=off", fw::log::Level::Error, "ombrel_desktop_lib::tray", false},
        {"ombrel_desktop_lib=off", fw::log::Level::Error, "fw", true},
        {"", fw::log::Level::Info, "x", true},
        {"bogus=loud,info", fw::log::Level::Info, "bogus", true},
    };
    for (const auto& c : cases) {
        fw::log::set_filter(c.spec);
        EXPECT_EQ(fw::log::enabled(c.level, c.target), c.on) << c.spec << " " << c.target;
    }
    // The filter is shared by the whole process, so it is put back to a plain level for the tests
    // that run afterwards.
    fw::log::set_filter("info");
}

}  // namespace
