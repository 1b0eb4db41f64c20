// The backend's own contract, driven without the core: the loop, posting,
// native window life. A recording host stands in for the core.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "support/x11_close.hpp"

namespace gtktest {
namespace {

// Puts a real GTK backend under a host that logs what it is told, and checks exit codes, task
// order and window events. A test that runs the loop builds the host first, gets its backend from
// started() and works inside the callback given to run_loop(), which blocks until quit() supplies
// the exit code. Worker threads act through post() and quit(). The event log has no lock, so it is
// read after the loop has returned; a worker that needs to know sooner polls the atomic counter.
struct RecordingHost : fw::BackendHost {
    struct Event {
        std::string label;
        fw::WindowEventKind kind;
    };
    std::vector<Event> events;  // main thread only
    // Optional hook, called after the event is logged and counted. It gets the event by reference,
    // so a test can still change the outcome, for instance with prevent_close().
    std::function<void(fw::WindowEvent&)> on_event;
    std::atomic<bool> saw_destroyed{false};
    // Atomic because the close test polls it from its worker thread while the main thread
    // increments it.
    std::atomic<int> close_requests{0};

    void on_invoke(const std::string&, fw::IncomingInvoke msg) override {
        // The reply callback may be empty, so it is tested before the call.
        if (msg.reply) msg.reply(false, "no commands here");
    }
    void on_window_event(const std::string& label, fw::WindowEvent& ev) override {
        events.push_back({label, ev.kind});
        if (ev.kind == fw::WindowEventKind::Destroyed) saw_destroyed = true;
        if (ev.kind == fw::WindowEventKind::CloseRequested) ++close_requests;
        if (on_event) on_event(ev);
    }
    void on_page_load(const std::string&, const fw::PageLoad&) override {}
    void on_title_changed(const std::string&, const std::string&) override {}
    fw::AssetResponse serve_asset(const std::string&) override { return {200, "text/html", "<p>page", {}}; }

    int count(fw::WindowEventKind k) const {
        int n = 0;
        // The comparison adds 1 or 0, so a log of CloseRequested, Destroyed gives 1 for either
        // kind.
        for (const auto& e : events) n += e.kind == k;
        return n;
    }
};

// A failed init is recorded but does not stop the test: gtest's ASSERT macros cannot be used in a
// function that returns a value. The host comes in by reference, and callers declare it before the
// backend so that it is destroyed after it.
std::shared_ptr<fw::Backend> started(RecordingHost& host) {
    auto b = fw::gtk::make_backend();
    auto st = b->init(host, fw::Context{});
    if (!st.ok()) ADD_FAILURE() << st.error().text;
    return b;
}

// Sets a flag when run, another when destroyed: tells "ran" from "dropped".
struct Probe {
    // The counters are shared with the closures, so a task can still count after its Probe is
    // gone.
    std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> dropped = std::make_shared<std::atomic<int>>(0);
    std::function<void()> task() {
        struct Token {
            std::shared_ptr<std::atomic<int>> dropped;
            // Copies of a task share one token, so this runs once per task() call, when the last
            // copy goes. A task that ran is counted here too; only ran == 0 together with dropped
            // == 1 means it was discarded.
            ~Token() { ++*dropped; }
        };
        auto token = std::make_shared<Token>();
        token->dropped = dropped;
        return [ran = ran, token] { ++*ran; };
    }
};

// Four workers and the main thread each post 2,000 numbered tasks, 10,000 in all. Each producer's
// numbers must arrive as 0 to 1999; how the producers interleave is left open.
TEST(Loop, PostedTasksRunInOrderFromAnyThread) {
    RecordingHost host;
    auto b = started(host);
    constexpr int kThreads = 4, kEach = 2000;
    // Rows 0 to 3 belong to the workers and row 4 to the main thread.
    std::vector<std::vector<int>> seen(kThreads + 1);  // touched on the main thread only
    // Starts as true so that the check fails if the callback never gets to overwrite it.
    bool ran_in_place = true;
    std::vector<std::thread> producers;
    int code = b->run_loop([&] {
        EXPECT_TRUE(b->on_main_thread());
        bool ran = false;
        b->post([&] { ran = true; });
        // post() from the main thread queues; it never runs in place.
        ran_in_place = ran;
        for (int i = 0; i < kEach; ++i) b->post([&, i] { seen[kThreads].push_back(i); });
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([&, t] {
                EXPECT_FALSE(b->on_main_thread());
                for (int i = 0; i < kEach; ++i) b->post([&, t, i] { seen[t].push_back(i); });
                // Each worker queues this check behind its own tasks, so whichever check runs last
                // finds all 10,000 entries and ends the loop. Earlier ones that find fewer do
                // nothing.
                b->post([&] {
                    size_t total = 0;
                    for (auto& s : seen) total += s.size();
                    if (total == size_t(kThreads + 1) * kEach) b->quit(0);
                });
            });
    });
    // The workers use locals of this test by reference, and destroying a thread that was not
    // joined would terminate the process.
    for (auto& p : producers) p.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(ran_in_place);
    for (int t = 0; t <= kThreads; ++t) {
        // The size is asserted first because the loop below indexes up to kEach - 1.
        ASSERT_EQ(seen[t].size(), size_t(kEach)) << "producer " << t;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "producer " << t;
    }
}

TEST(Loop, QuitEndsTheLoopWithItsCode) {
    struct Case {
        const char* name;
        bool before_run;
        bool from_worker;
        int code;
    } cases[] = {
        {"from a worker while running", false, true, 7},
        {"from the main thread while running", false, false, 3},
        {"before the loop starts", true, true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        auto b = started(host);
        // A quit made before the loop starts must be remembered: nothing else ends this case, and
        // run_loop still has to return 9.
        if (c.before_run) b->quit(c.code);
        std::thread worker;
        int code = b->run_loop([&] {
            if (c.before_run) return;
            if (c.from_worker)
                worker = std::thread([&] {
                    // Gives the callback time to return, so that the quit arrives from outside
                    // while the loop is running.
                    std::this_thread::sleep_for(50ms);
                    b->quit(c.code);
                });
            else b->quit(c.code);
        });
        // Just one of the cases starts the worker, and joining an empty thread object would throw.
        if (worker.joinable()) worker.join();
        EXPECT_EQ(code, c.code);
    }
}

// A waiter on the main thread must always hear back: a task either runs or is
// destroyed, never parked forever.
TEST(Loop, TasksThatCannotRunAreDestroyedUnrun) {
    RecordingHost host;
    auto b = started(host);
    Probe queued_behind_quit, after_end;
    int code = b->run_loop([&] {
        b->post([&] { b->quit(0); });
        // Queued behind the quit, so it is still waiting when the loop is told to stop. It must be
        // gone, unrun, by the time run_loop returns.
        b->post(queued_behind_quit.task());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(*queued_behind_quit.ran, 0);
    EXPECT_EQ(*queued_behind_quit.dropped, 1);

    // Posts from a worker and then from the main thread with no loop running. The join makes sure
    // the first post is over before the counters are read; each task has its own token, hence 2
    // below.
    std::thread([&] { b->post(after_end.task()); }).join();
    b->post(after_end.task());
    EXPECT_EQ(*after_end.ran, 0);
    EXPECT_EQ(*after_end.dropped, 2);

    // A second run works again and runs what it is given.
    Probe second;
    // The code 0 of the first run must not leak into this one. The probe is queued ahead of the
    // quit, so it has to run.
    code = b->run_loop([&] {
        b->post(second.task());
        b->post([&] { b->quit(4); });
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(*second.ran, 1);
}

TEST(WindowLife, DestroyReportsOnceAndLaterCallsFail) {
    RecordingHost host;
    auto b = started(host);
    // Lives outside the callback so that the object can still be called after its native window is
    // gone.
    std::unique_ptr<fw::WindowBackend> w;
    b->run_loop([&] {
        auto r = b->create_window(fw::WindowConfig{.label = "doomed", .url = "index.html", .title = "doomed"});
        ASSERT_TRUE(r.ok()) << r.error().text;
        w = std::move(r).value();
        // Facilities parent their dialogs to this.
        EXPECT_TRUE(GTK_IS_WINDOW(w->native_handle()));
        w->destroy();
        // The second call must not produce another Destroyed event; the count below expects
        // exactly one.
        w->destroy();
        b->quit(0);
    });
    ASSERT_TRUE(w);
    EXPECT_EQ(host.count(fw::WindowEventKind::Destroyed), 1);
    // Wraps each call as a function returning a Status, so one loop can demand the same error from
    // all of them. Queries that return a value or an error are reduced to their error.
    const std::vector<std::pair<const char*, std::function<fw::Status()>>> calls = {
        {"show", [&] { return w->show(); }},
        {"hide", [&] { return w->hide(); }},
        {"set_title", [&] { return w->set_title("x"); }},
        {"set_size",
         [&] {
             return w->set_size({10, 10});
         }},
        {"set_position",
         [&] {
             return w->set_position({1, 1});
         }},
        {"start_dragging", [&] { return w->start_dragging(); }},
        {"set_zoom", [&] { return w->set_zoom(2); }},
        {"navigate", [&] { return w->navigate("index.html"); }},
        {"evaluate_script", [&] { return w->evaluate_script("1"); }},
        {"deliver_event", [&] { return w->deliver_event(1, "{}"); }},
        {"is_visible", [&] { return w->is_visible().ok() ? fw::ok() : fw::Status(w->is_visible().error()); }},
        {"inner_size", [&] { return w->inner_size().ok() ? fw::ok() : fw::Status(w->inner_size().error()); }},
        {"current_monitor",
         [&] { return w->current_monitor().ok() ? fw::ok() : fw::Status(w->current_monitor().error()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto st = call();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text, "window not found");
    }
    // These two return plain values with no room for an error, so a dead window shows as an empty
    // address and a null handle.
    EXPECT_EQ(w->url(), "");
    EXPECT_EQ(w->native_handle(), nullptr);
}

TEST(WindowLife, CloseRequestIsTheHostsToRefuse) {
    struct Case {
        const char* name;
        bool prevent;
    } cases[] = {{"prevented", true}, {"allowed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.on_event = [&](fw::WindowEvent& ev) {
            if (ev.kind == fw::WindowEventKind::CloseRequested && c.prevent) ev.prevent_close();
        };
        auto b = started(host);
        std::unique_ptr<fw::WindowBackend> w;
        std::thread user;
        const std::string title = std::string("closing-") + (c.prevent ? "kept" : "gone");
        b->run_loop([&] {
            auto r = b->create_window(fw::WindowConfig{.label = "w", .url = "index.html", .title = title});
            ASSERT_TRUE(r.ok());
            w = std::move(r).value();
            // The user's close: the window manager's delete request.
            user = std::thread([&, b] {
                unsigned long xid = find_x_window(title);
                EXPECT_NE(xid, 0u);
                EXPECT_TRUE(support::send_close_request(nullptr, xid));
                // Waits up to 750 × 20 ms, or 15 seconds, for the request to reach the host before
                // quitting.
                for (int i = 0; i < 750 && host.close_requests == 0; ++i) std::this_thread::sleep_for(20ms);
                // Whatever follows the request happens in the same dispatch.
                b->post([b] { b->quit(0); });
            });
        });
        user.join();
        EXPECT_EQ(host.count(fw::WindowEventKind::CloseRequested), 1);
        EXPECT_EQ(host.count(fw::WindowEventKind::Destroyed), c.prevent ? 0 : 1);
        // The query succeeds only while the native window exists, so it separates the kept window
        // from the closed one.
        EXPECT_EQ(w->is_visible().ok(), c.prevent);
        // The destroy may still sit in the display's output buffer when the loop ends.
        gdk_display_flush(gdk_display_get_default());
        bool present = find_x_window(title, 0ms) != 0;
        // Only the allowed case is polled, for up to 100 × 20 ms, as its window may take a moment
        // to vanish. A prevented close must show the window at the first look.
        for (int i = 0; i < 100 && present && !c.prevent; ++i) {
            std::this_thread::sleep_for(20ms);
            present = find_x_window(title, 0ms) != 0;
        }
        EXPECT_EQ(present, c.prevent);
    }
}

// The core may let go of a window it still shows (shutdown): the native window
// goes with it, and the core, which is tearing down, hears nothing.
TEST(WindowLife, DroppingTheObjectEndsTheNativeWindowQuietly) {
    RecordingHost host;
    auto b = started(host);
    const std::string title = "dropped-window";
    unsigned long before = 0, after = 0;
    std::thread user;
    b->run_loop([&] {
        auto r = b->create_window(fw::WindowConfig{.label = "w", .url = "index.html", .title = title});
        ASSERT_TRUE(r.ok());
        // The holder is shared because the worker and the posted task both need it, and capturing
        // a unique_ptr would make the closures uncopyable.
        auto w = std::make_shared<std::unique_ptr<fw::WindowBackend>>(std::move(r).value());
        user = std::thread([&, w, b] {
            before = find_x_window(title);
            // Posted so that the window object is destroyed on the main thread and not on this
            // worker.
            b->post([w] { w->reset(); });
            // Starting from the id that was found skips the wait if there was none. The check on
            // `before` then keeps a window that never appeared from passing as one that went away.
            after = before;
            for (int i = 0; i < 500 && after != 0; ++i) {
                std::this_thread::sleep_for(20ms);
                after = find_x_window(title, 0ms);
            }
            b->quit(0);
        });
    });
    user.join();
    EXPECT_NE(before, 0u);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(host.count(fw::WindowEventKind::Destroyed), 0);
}

TEST(NoDisplay, InitFailsWithAReadableError) {
    // Either variable could let GTK reach a display, and then init would have no reason to fail.
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs to run without a display";
    RecordingHost host;
    auto b = fw::gtk::make_backend();
    auto st = b->init(host, fw::Context{});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("cannot open display"), std::string::npos) << st.error().text;
}

}  // namespace
}  // namespace gtktest
