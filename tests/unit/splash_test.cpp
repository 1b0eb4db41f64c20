/*
 * Checks when the hidden main window replaces the splash, what the splash is told meanwhile, and
 * how an update brings the splash back. The fixture registers only the states and handlers these
 * paths need. Tests then send the page's ready signal and the end of the boot check themselves,
 * moving a virtual clock so that waits of many seconds cost no real time.
 */
#include <optional>

#include "dispatcher.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "main_window.hpp"
#include "splash.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// Only the splash starts visible; main must start hidden or the reveal could not be observed.
fw::WindowConfig hidden(const std::string& label, const std::string& url) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    w.visible = label == "splash";
    return w;
}

// Just the states and the two windows the gate works on; the test plays the
// page's signal and the boot check's end on a virtual clock.
struct Gate {
    // Members are initialized in this order, so the virtual clock is installed before the harness
    // builds an app that may set timers.
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    fw::log::CaptureSink sink;
    Harness h{false,
              [](fw::Builder& b) {
                  register_states(b);
                  b.invoke_handler(invoke_dispatcher);
                  b.on_window_event(window_event_handler);
              },
              [] {
                  fw::Context ctx;
                  ctx.config.windows = {hidden("main", "index.html"), hidden("splash", "splash.html")};
                  return ctx;
              }()};
    int64_t elapsed_ms = 0;

    // Takes a time since the start, not a step: at(3000) followed by at(20000) advances by 17000.
    // Times must therefore not go backwards.
    void at(int64_t ms) {
        clock->advance(std::chrono::milliseconds(ms - elapsed_ms));
        h.driver.settle();
        elapsed_ms = ms;
    }
    // Counts the log line of each reveal, which catches a second reveal that the window's state
    // alone would not show.
    size_t reveals() const {
        size_t n = 0;
        for (const auto& r : sink.records()) n += r.message == "main window revealed";
        return n;
    }
    bool main_visible() { return h.driver.window("main")->visible; }
};

// A missing time means that signal never comes. A `reveal_ms` that is not positive means main must
// stay hidden.
struct TimingCase {
    const char* name;
    std::optional<int64_t> page_ms, boot_ms;
    int64_t reveal_ms;
};

class RevealTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(RevealTiming, MainIsShownOnceWhenBothSignalsHaveArrived) {
    const auto& c = GetParam();
    Gate g;
    // Must come before the first emit, or the page's signal would find no listener.
    listen_main_ready(g.h.app);
    std::vector<std::pair<int64_t, int>> events;  // 0 page, 1 boot
    if (c.page_ms) events.push_back({*c.page_ms, 0});
    if (c.boot_ms) events.push_back({*c.boot_ms, 1});
    // Sorts by time and then by kind, so with both signals at 2000 the page's is sent first.
    std::sort(events.begin(), events.end());
    auto fire = [&](int what) {
        if (what == 0) (void)g.h.app.emit_to_all("desktop-main-ready", nullptr);
        else mark_boot_check_done(g.h.app);
        g.h.driver.settle();
    };
    size_t next = 0;
    if (c.reveal_ms > 0) {
        // Sends only the signals due before the expected reveal, then looks one millisecond ahead
        // of it. For `page first` that is the page at 3000 and a look at 19999; the check's end
        // follows at 20000.
        for (; next < events.size() && events[next].first < c.reveal_ms; ++next) {
            g.at(events[next].first);
            fire(events[next].second);
        }
        g.at(c.reveal_ms - 1);
        EXPECT_FALSE(g.main_visible()) << c.name << ": revealed early";
        EXPECT_TRUE(g.h.driver.exists("splash")) << c.name;
        for (; next < events.size(); ++next) {
            g.at(events[next].first);
            fire(events[next].second);
        }
        // One millisecond past the due time, so a timer set for exactly that moment has fired.
        // With `check first, page never` no signal is left, and the clock alone brings the reveal
        // at 8000.
        g.at(std::max(c.reveal_ms, g.elapsed_ms) + 1);
        EXPECT_TRUE(g.main_visible()) << c.name;
        EXPECT_TRUE(g.h.driver.window("main")->focused) << c.name;
        EXPECT_FALSE(g.h.driver.exists("splash")) << c.name;
    } else {
        for (auto [ms, what] : events) {
            g.at(ms);
            fire(what);
        }
        // A full minute after the page's signal main is still hidden: the time limit covers a
        // silent page, not an unfinished check.
        g.at(g.elapsed_ms + 60'000);
        EXPECT_FALSE(g.main_visible()) << c.name << ": nothing bounds the boot check";
        return;
    }
    // A late signal (the recycled page reporting ready again) changes nothing.
    (void)g.h.app.get_window("main")->hide();
    (void)g.h.app.emit_to_all("desktop-main-ready", nullptr);
    // Main was hidden again just above, so a gate that opened twice would make it visible.
    mark_boot_check_done(g.h.app);
    g.at(g.elapsed_ms + 10'000);
    EXPECT_FALSE(g.main_visible()) << c.name;
    EXPECT_EQ(g.reveals(), 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Splash, RevealTiming,
                         ::testing::Values(TimingCase{"page first", 3000, 20000, 20000},
                                           TimingCase{"check first, page never", std::nullopt, 1000, 8000},
                                           TimingCase{"check first, page later", 5000, 1000, 5000},
                                           TimingCase{"both at once", 2000, 2000, 2000},
                                           TimingCase{"check never", 1000, std::nullopt, -1}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so `check
                             // first, page never` becomes `check_first__page_never`.
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(SplashStatus, EmitsAbsentFieldsLeftOutAndTheResetBringsMainBack) {
    Gate g;
    g.h.driver.listen("splash", "splash-status", 1);
    set_splash_status(g.h.app, SplashStatusValue{"checking", std::nullopt, std::nullopt, std::nullopt});
    set_splash_status(g.h.app, SplashStatusValue{"downloading", "1.3.0", 0, 10});
    g.h.driver.settle();
    auto got = g.h.driver.deliveries("splash", "splash-status");
    ASSERT_EQ(got.size(), 2u);
    // Fields without a value are left out, not sent as null. A download count of 0 is a value and
    // stays in the next payload.
    EXPECT_EQ(got[0].message["payload"], Json::parse(R"({"phase":"checking"})"));
    const Json downloading = Json::parse(R"({"phase":"downloading","version":"1.3.0","downloaded":0,"total":10})");
    EXPECT_EQ(got[1].message["payload"], downloading);
    // A page that missed the events can ask for the status and gets the latest one in the same
    // shape.
    EXPECT_EQ(g.h.call("get_splash_status")->value, downloading);

    // Listens on main this time, because the reset closes the splash.
    g.h.driver.listen("main", "splash-status", 2);
    reset_update_splash(g.h.app);
    g.h.driver.settle();
    auto reset = g.h.driver.deliveries("main", "splash-status");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].message["payload"], Json::parse(R"({"phase":"starting"})"));
    EXPECT_FALSE(g.h.driver.exists("splash"));
    EXPECT_TRUE(g.main_visible());
}

TEST(SplashStatus, UpdateSplashIsBuiltOnlyWhenMissing) {
    Gate g;
    (void)g.h.app.get_window("main")->show();
    // The start-up splash still exists, so this call only has to hide main; the log line would
    // betray a rebuild.
    queue_update_splash(g.h.app);
    g.h.driver.settle();
    EXPECT_FALSE(g.main_visible());
    EXPECT_TRUE(g.h.driver.exists("splash"));
    EXPECT_FALSE(g.sink.contains_text("update splash shown")) << "the start-up splash was rebuilt";

    (void)g.h.app.get_window("splash")->close();
    g.h.driver.settle();
    // With the splash closed, the same call has to create a new one, and the log line now appears.
    queue_update_splash(g.h.app);
    g.h.driver.settle();
    EXPECT_TRUE(g.h.driver.exists("splash"));
    EXPECT_TRUE(g.sink.contains_text("update splash shown"));
}

}  // namespace
}  // namespace ivlo
