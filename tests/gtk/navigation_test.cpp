// Top-level navigation: app windows stay on their origin; outside windows ask
// the host's hook.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace gtktest {
namespace {

using Loads = std::vector<std::pair<fw::PageLoad::Stage, std::string>>;
// Starts navigations from page scripts and from the host, then judges them by the page-load
// reports, the final page and what the loopback server or the navigation hook saw. Callbacks are
// set on a window config before it is copied into the TestApp, as later changes would not reach
// that copy. Where a title change has to end the run, on_setup first stores the App for the title
// callback, which is not given one.
constexpr auto kStarted = fw::PageLoad::Stage::Started;
constexpr auto kFinished = fw::PageLoad::Stage::Finished;

// A refused navigation must leave the live page alone: no load reported, so
// the core keeps the page's listeners, and the page still hears events.
TEST(Navigation, AppWindowRefusesOtherOrigins) {
    struct Case {
        const char* name;
        const char* js;  // OUT is the outside address
        // False for window.open, where no request is waited for; the worker then relies on a
        // longer fixed pause.
        bool reaches_server;
    } cases[] = {
        {"location assignment", "location.href = OUT;", true},
        {"link click", "const a = document.createElement('a'); a.href = OUT; document.body.appendChild(a); a.click();",
         true},
        {"form submission",
         "const f = document.createElement('form'); f.action = OUT; f.method = 'get';"
         " document.body.appendChild(f); f.submit();",
         true},
        {"location replace", "location.replace(OUT);", true},
        {"new window", "window.open(OUT);", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.route("/outside.html", "<!doctype html><title>OUTSIDE-LOADED</title>");
        TestApp t;
        t.assets->put("/index.html",
                      "<!doctype html><title>app</title><body><script>"
                      "const OUT = '" +
                          server.url("/outside.html") +
                          "';"
                          "const I = window.__DESKTOP_INTERNALS__;"
                          "window.__DESKTOP__.event.listen('tick', (e) => I.invoke('report', {v: "
                          "{href: location.href, title: document.title, tick: e.payload}}))"
                          ".then(() => I.invoke('triggered')).then(() => {" +
                          std::string(c.js) + "});</script>");
        fw::WindowConfig cfg{.label = "main", .url = "index.html"};
        bool outside_loaded = false;
        Loads loads;
        fw::App handle;
        cfg.on_title_changed = [&](const std::string& title) {
            if (title != "OUTSIDE-LOADED") return;
            // Marks the failure for the message below, and exit code 5 makes the run's result
            // differ from the 0 of a report.
            outside_loaded = true;
            handle.exit(5);
        };
        cfg.on_page_load = [&](const fw::PageLoad& l) { loads.emplace_back(l.stage, l.url); };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        // Atomic and shared, since the spawned worker writes it and the test reads it after the
        // run.
        auto windows_seen = std::make_shared<std::atomic<size_t>>(0);
        t.handler = [&](fw::Invoke& inv) {
            // Returns false for commands it does not answer, report among them.
            if (inv.command != "triggered") return false;
            // The answer has to go out before any waiting: the page navigates in the then() of
            // this very call, so the request awaited below could not come otherwise.
            inv.resolver.resolve(nullptr);
            // The waiting is done in a spawned task so that the handler can return at once.
            fw::spawn([&server, windows_seen, app = inv.app, reaches = c.reaches_server]() mutable {
                // Long enough after the answer that an accepted load would have committed.
                if (reaches) server.wait_for("/outside.html", 15s, /*served=*/true);
                fw::sleep_for(reaches ? 700ms : 1000ms);
                *windows_seen = app.windows().size();
                (void)app.emit_to_all("tick", 1);
            });
            return true;
        };
        // The page reports only from its 'tick' listener, so an exit code of 0 shows that the page
        // survived the attempt and still receives events.
        ASSERT_EQ(t.run(), 0) << (outside_loaded ? "the outside page loaded" : "the app page went deaf");
        EXPECT_EQ(*t.reported, (Json{{"href", "app://localhost/index.html"}, {"title", "app"}, {"tick", 1}}));
        // A count of one shows that window.open did not add a window.
        EXPECT_EQ(windows_seen->load(), 1u);
        // One Started and one Finished for the app page, and nothing else: a refused navigation
        // must not show up as a load.
        EXPECT_EQ(loads, (Loads{{kStarted, "app://localhost/index.html"}, {kFinished, "app://localhost/index.html"}}));
    }
}

TEST(Navigation, AppWindowMovesWithinItsOrigin) {
    LoopbackServer server;
    TestApp t;
    t.assets->put("/index.html", "<!doctype html><script>location.href = '/second.html?x=1#frag';</script>");
    t.assets->put("/second.html", app_page("report({href: location.href, origin: location.origin});"));
    fw::WindowConfig cfg{.label = "main", .url = "index.html"};
    Loads loads;
    cfg.on_page_load = [&](const fw::PageLoad& l) { loads.emplace_back(l.stage, l.url); };
    t.windows.push_back(cfg);
    fw::Status outside = fw::ok();
    // The host tries to leave the origin as well. The Status is kept for after the run, where it
    // must be a failure.
    t.on_setup = [&](fw::App& app) { outside = app.get_window("main")->navigate(server.url("/x.html")); };
    ASSERT_EQ(t.run(), 0);
    EXPECT_EQ(*t.reported, (Json{{"href", "app://localhost/second.html?x=1#frag"}, {"origin", "app://localhost"}}));
    EXPECT_FALSE(outside.ok()) << "the host could send an app window to another origin";
    // The outside address must not even be requested.
    EXPECT_TRUE(server.requests().empty());
    // The page reports before the second load may finish.
    ASSERT_GE(loads.size(), 3u);
    EXPECT_EQ(Loads(loads.begin(), loads.begin() + 3), (Loads{{kStarted, "app://localhost/index.html"},
                                                              {kFinished, "app://localhost/index.html"},
                                                              {kStarted, "app://localhost/second.html?x=1#frag"}}));
}

TEST(Navigation, OutsideWindowAsksTheHook) {
    struct Case {
        const char* name;
        std::string target;  // relative to the server unless it has a scheme
        bool allow;
        const char* final_path;
    } cases[] = {
        {"refused http", "/b.html", false, "/a.html"},
        {"refused deep link", "ivlo://callback?code=1", false, "/a.html"},
        {"allowed http", "/b.html", true, "/b.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        const std::string target = c.target[0] == '/' ? server.url(c.target) : c.target;
        const char* settle =
            "<script>addEventListener('load', () => setTimeout(() => {"
            " if (!document.title) document.title = 'at:' + location.pathname; }, 0));</script>";
        server.route("/a.html",
                     "<!doctype html><script>setTimeout(() => { location.href = '" + target + "'; }, 50);</script>");
        server.route("/b.html", std::string("<!doctype html>") + settle);
        TestApp t;
        // Shared with a worker that may outlive this row.
        struct Seen {
            std::mutex mu;
            std::vector<std::string> asked;
            bool has(const std::string& u) {
                // The hook adds addresses while the worker searches the list, so both take the
                // lock.
                std::lock_guard lk(mu);
                return std::find(asked.begin(), asked.end(), u) != asked.end();
            }
        };
        auto seen = std::make_shared<Seen>();
        std::string final_title;
        fw::App handle;
        fw::WindowConfig cfg{.label = "service", .url = server.url("/a.html")};
        cfg.on_navigation = [seen, target, allow = c.allow](const std::string& url) {
            std::lock_guard lk(seen->mu);
            seen->asked.push_back(url);
            // Only the target of a refusing row is turned down. With /b.html refused, the first
            // load of /a.html still returns true, so the page that tries to leave can load.
            return url != target || allow;
        };
        cfg.on_title_changed = [&](const std::string& title) {
            if (title.rfind("at:", 0) != 0) return;
            final_title = title;
            handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) {
            handle = app;
            // Waits up to 750 × 20 ms, or 15 seconds, for the hook to be asked about the target,
            // then leaves 700 ms for an allowed load to take over. The script then titles whatever
            // page is live. Refused rows depend on this, as /a.html never sets a title; in the
            // allowed row /b.html normally has one already, which the script's own check leaves
            // alone.
            fw::spawn([seen, target, app]() mutable {
                for (int i = 0; i < 750 && !seen->has(target); ++i) fw::sleep_for(20ms);
                fw::sleep_for(700ms);
                // Looked up again because the title may already have ended the run and the window
                // with it.
                if (auto w = app.get_window("service"))
                    (void)w->eval("if (!document.title) document.title = 'at:' + location.pathname;");
            });
        };
        ASSERT_EQ(t.run(), 0) << "no final title";
        // A refused row must end as "at:/a.html", the allowed one as "at:/b.html".
        EXPECT_EQ(final_title, std::string("at:") + c.final_path);
        EXPECT_TRUE(seen->has(target)) << "the hook was never asked";
    }
}

}  // namespace
}  // namespace gtktest
