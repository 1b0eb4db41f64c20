// Events from the host reach real pages, shown or hidden.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace gtktest {
namespace {

// The page listens, says "ready", and reports the first event it gets.
const char* kListenThenReport = R"JS(
  await window.__DESKTOP__.event.listen("tick", (e) => report({event: e.event, payload: e.payload}));
  await I.invoke("ready");)JS";

bool emit_from_worker_on_ready(fw::Invoke& inv, const Json& payload) {
    if (inv.command != "ready") return false;
    fw::spawn([app = inv.app, payload]() mutable {
        auto st = app.emit_to_all("tick", payload);
        if (!st.ok()) app.exit(3);
    });
    inv.resolver.resolve(nullptr);
    return true;
}

TEST(Events, EmitFromWorkerReachesPage) {
    const Json payload = {{"n", 7}, {"text", "a  b \xC3\xBC </script> \u2028"}, {"list", {1, 2, nullptr}}};
    TestApp t;
    t.assets->put("/index.html", app_page(kListenThenReport));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = [&](fw::Invoke& inv) { return emit_from_worker_on_ready(inv, payload); };
    ASSERT_EQ(t.run(), 0) << "the event never arrived";
    EXPECT_EQ(*t.reported, (Json{{"event", "tick"}, {"payload", payload}}));
}

// Events are written in the bridge's wire form: text the page wrote, lone
// surrogates included, comes back to it as the page would have written it.
TEST(Events, TargetedEventCarriesPageText) {
    TestApp t;
    t.assets->put("/index.html", app_page(R"JS(
      const v = "\ud800x\udfff \u00fc \ud83d\ude00 \u2028 <\/script>";
      await window.__DESKTOP__.event.listen("tick", (e) => report({same: e.payload.v === v, n: e.payload.n}));
      await I.invoke("ready", {v});)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = [](fw::Invoke& inv) {
        if (inv.command != "ready") return false;
        Json payload = {{"v", inv.args["v"]}, {"n", {1, -2.5, nullptr}}};
        if (!inv.app.emit_to("main", "tick", payload).ok()) inv.app.exit(3);
        inv.resolver.resolve(nullptr);
        return true;
    };
    ASSERT_EQ(t.run(), 0) << "the event never arrived";
    EXPECT_EQ(*t.reported, (Json{{"same", true}, {"n", {1, -2.5, nullptr}}}));
}

// A window that was never shown: WebKit treats its page as hidden and, left
// alone, slows its timers to about one a second.
TEST(HiddenWindow, GetsEventsAndFullRateTimers) {
    const std::string script = R"JS(
      let ticks = 0;
      const iv = setInterval(() => ticks++, 10);
      await new Promise((r) => setTimeout(r, 1500));
      clearInterval(iv);
      let got = null;
      await window.__DESKTOP__.event.listen("tick", (e) => { got = e.payload; });
      await I.invoke("ready");
      for (let i = 0; i < 1000 && got === null; i++) await new Promise((r) => setTimeout(r, 10));
      report({ticks, got, hidden: document.hidden});)JS";
    struct Case {
        const char* name;
        bool throttling;
        int min_ticks, max_ticks;
    } cases[] = {
        // 150 ticks at full rate; a loaded machine still gets well over 40.
        {"throttling off (default)", false, 40, 1000},
        // Throttled: a few at first, then about one a second. The contrast
        // shows the switch is what keeps the page running.
        {"throttling on", true, 0, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.assets->put("/index.html", app_page(script));
        fw::WindowConfig cfg{.label = "hidden", .url = "index.html"};
        cfg.visible = false;
        cfg.background_throttling = c.throttling;
        t.windows.push_back(cfg);
        t.handler = [&](fw::Invoke& inv) { return emit_from_worker_on_ready(inv, Json{{"seq", 1}}); };
        ASSERT_EQ(t.run(), 0) << "the hidden page never reported";
        const Json& r = *t.reported;
        ASSERT_TRUE(r.is_object()) << r.dump();
        EXPECT_EQ(r["hidden"], true) << "the window was not hidden; the test proves nothing";
        EXPECT_EQ(r["got"], (Json{{"seq", 1}}));
        int ticks = r["ticks"].get<int>();
        EXPECT_GE(ticks, c.min_ticks) << r.dump();
        EXPECT_LE(ticks, c.max_ticks) << r.dump();
    }
}

// A burst of events to one page, several listeners and names, comes in the
// order it was sent and whole; a script the host evaluates between two events
// runs between them.
TEST(Events, BurstArrivesInOrder) {
    constexpr int kCount = 2000;
    const std::string script = R"JS(
      const log = [];
      window.__log = log;
      const E = window.__DESKTOP__.event;
      await E.listen("a", (e) => log.push("a" + e.payload.seq));
      await E.listen("a", (e) => log.push("A" + e.payload.seq));
      await E.listen("b", (e) => { if (e.payload.text !== "\u00fc \u2028 <\/script>") throw new Error("bad text"); log.push("b" + e.payload.seq); });
      await E.listen("b", (e) => { throw new Error("a listener that throws"); });
      await E.listen("end", () => report(log));
      await I.invoke("ready");)JS";
    struct Case {
        const char* name;
        bool from_worker;
        bool eval_midway;
    } cases[] = {
        {"from a worker, with a script midway", true, true},
        {"from the main thread", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (int i = 0; i < kCount; ++i) {
            if (c.eval_midway && i == kCount / 2) expected.push_back("eval");
            if (i % 3 == 2) {
                expected.push_back("b" + std::to_string(i));
            } else {
                expected.push_back("a" + std::to_string(i));
                expected.push_back("A" + std::to_string(i));
            }
        }
        auto burst = [eval_midway = c.eval_midway](fw::App app) {
            auto w = app.get_window("main");
            for (int i = 0; i < kCount; ++i) {
                if (eval_midway && i == kCount / 2 && w) (void)w->eval("window.__log.push('eval')");
                const char* name = i % 3 == 2 ? "b" : "a";
                if (!app.emit_to_all(name, Json{{"seq", i}, {"text", "\xC3\xBC \xE2\x80\xA8 </script>"}}).ok())
                    app.exit(3);
            }
            (void)app.emit_to_all("end", nullptr);
        };
        TestApp t;
        t.assets->put("/index.html", app_page(script));
        t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
        t.handler = [&](fw::Invoke& inv) {
            if (inv.command != "ready") return false;
            if (c.from_worker) fw::spawn([app = inv.app, burst]() { burst(app); });
            else burst(inv.app);
            inv.resolver.resolve(nullptr);
            return true;
        };
        ASSERT_EQ(t.run(), 0) << "the end event never arrived";
        ASSERT_TRUE(t.reported->is_array()) << t.reported->dump();
        EXPECT_EQ(t.reported->get<std::vector<std::string>>(), expected);
    }
}

}  // namespace
}  // namespace gtktest
