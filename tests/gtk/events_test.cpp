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

}  // namespace
}  // namespace gtktest
