// Closing the main window where no tray host shows the icon: with no "Quit
// Ivlo" to reach, the close quits the way the tray's quit does; with a host
// (or before the first answer) it hides. The facility's host watch as well.
#include <gtest/gtest.h>

#include <thread>

#include "fw/tray.hpp"
#include "harness.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "state_lock_held.hpp"
#include "tray.hpp"

namespace fw {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the enum's own
// namespace. Failed comparisons then print a word instead of a bare value.
void PrintTo(TrayHost h, std::ostream* os) {
    *os << (h == TrayHost::Present ? "present" : h == TrayHost::Absent ? "absent" : "unknown");
}
}  // namespace fw

namespace ivlo {
namespace {

using fw::TrayHost;
using fw::log::Level;
using testing::Harness;

// Both lines are compared for equality with the logged message, so a change of wording in the
// program has to be repeated here.
constexpr const char* kNoHostLine = "no tray host on this desktop: closing the main window quits";
constexpr const char* kHostLine = "a tray host is showing the icon: closing the main window hides it";

// The host with the model tray; `before_start` is what the tray knows when the host starts.
struct Desk {
    // Declared before the harness because members are built in this order, and the harness's setup
    // callback already uses the tray.
    std::shared_ptr<fw::Tray> tray = fw::make_model_tray();
    Harness h;
    explicit Desk(std::optional<TrayHost> before_start = std::nullopt)
        : h(true, [this, before_start](fw::Builder& b) {
              // Runs before the plugin is added, so the tray has its answer before the host
              // starts. With no value given the tray is left as it was made.
              if (before_start) tray->set_host(*before_start);
              b.plugin(tray);
          }) {}
    fw::Window main() { return *h.app.get_window("main"); }
    void show_main() {
        (void)main().show();
        h.driver.settle();
    }
    void close_main() {
        h.driver.user_close("main");
        h.driver.settle();
    }
    bool main_visible() const { return h.driver.window("main")->visible; }
    // Empty as long as the host has not been told to quit, which is different from an exit with
    // code 0.
    std::optional<int> exit_code() const { return h.driver.exit_code(); }
};

// Counts records that match in level, target and full text, so other output from the same run does
// not disturb the count.
size_t lines_with(const fw::log::CaptureSink& sink, std::string_view message) {
    size_t n = 0;
    for (const auto& r : sink.records()) n += r.level == Level::Info && r.target == kLogTray && r.message == message;
    return n;
}

// Only the last report decides: Absent quits with code 0, while Present or no report hides. In
// both outcomes the window goes out of sight and its shape is already in the state file when the
// close has settled.
TEST(NoTrayHost, ClosingMainQuitsOnlyWhenNoHostIsKnownAndSavesTheWindowFirst) {
    enum class Shape { Windowed, Maximized, Fullscreen };
    struct Case {
        const char* name;
        std::vector<TrayHost> reports;  // in order, after the start
        Shape shape;
        bool quits;
    } cases[] = {
        {"no answer yet", {}, Shape::Windowed, false},
        {"host present", {TrayHost::Present}, Shape::Windowed, false},
        {"host present, maximized", {TrayHost::Present}, Shape::Maximized, false},
        {"no host", {TrayHost::Absent}, Shape::Windowed, true},
        {"no host, maximized", {TrayHost::Absent}, Shape::Maximized, true},
        {"no host, fullscreen", {TrayHost::Absent}, Shape::Fullscreen, true},
        {"host went away", {TrayHost::Present, TrayHost::Absent}, Shape::Windowed, true},
        {"host came later", {TrayHost::Absent, TrayHost::Present}, Shape::Windowed, false},
        {"host back and gone again", {TrayHost::Absent, TrayHost::Present, TrayHost::Absent}, Shape::Windowed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        // There is no settling between the reports or before the check below, so the answer has to
        // follow the tray's state at once.
        for (TrayHost r : c.reports) d.tray->set_host(r);
        EXPECT_EQ(main_close_quits(d.h.app), c.quits);
        d.show_main();
        auto main = d.main();
        (void)main.set_size({1300, 820});
        // The size was set first for every shape, but only the windowed case checks it; the other
        // two check their own flag.
        if (c.shape == Shape::Maximized) (void)main.maximize();
        if (c.shape == Shape::Fullscreen) (void)main.set_fullscreen(true);
        d.close_main();

        // Both arms have to be an optional, so that a host still running compares as empty.
        EXPECT_EQ(d.exit_code(), c.quits ? std::optional<int>(0) : std::nullopt);
        EXPECT_FALSE(d.main_visible());
        EXPECT_TRUE(d.h.driver.exists("main"));  // the close itself is always refused
        auto st = load_desktop_state(d.h.app);
        // The fields are read through the result below, so a failed load has to end the test here.
        ASSERT_TRUE(st.ok()) << st.error().text;
        switch (c.shape) {
            case Shape::Windowed:
                EXPECT_EQ(st->window_width, 1300.0);
                EXPECT_EQ(st->window_height, 820.0);
                break;
            case Shape::Maximized: EXPECT_EQ(st->window_maximized, true); break;
            case Shape::Fullscreen: EXPECT_EQ(st->window_fullscreen, true); break;
        }
    }
}

TEST(NoTrayHost, TheQuitWaitsForTheWindowStateWriteWithoutHoldingUpTheMainThread) {
    Desk d;
    d.tray->set_host(TrayHost::Absent);
    d.show_main();
    (void)d.main().set_size({1250, 800});
    {
        testing::StateLockHeld held;  // the write is stuck behind a slow flush
        d.h.driver.user_close("main");
        // Pumping handles what is ready on the main thread. The write cannot finish before the
        // lock goes at the end of this block, so settling is left out here.
        d.h.driver.pump();
        EXPECT_FALSE(held.timed_out()) << "the main thread waited for the state file's lock";
        EXPECT_FALSE(d.main_visible()) << "the window stayed up while the write waited";
        EXPECT_FALSE(d.exit_code()) << "quit before the window's size was written";
    }
    // The write ends on another thread after the lock is released, and the quit follows it, so the
    // test pumps until the exit code appears.
    EXPECT_TRUE(d.h.driver.pump_until([&] { return d.exit_code().has_value(); }));
    EXPECT_EQ(d.exit_code(), 0);
    EXPECT_EQ(load_desktop_state(d.h.app)->window_width, 1250.0);
}

// One host goes through both outcomes: it hides while a tray host is present and quits after that
// host has gone. A choice made once at start would fail the second half.
TEST(NoTrayHost, OneHostFollowsTheHostAsItComesAndGoes) {
    Desk d;
    d.tray->set_host(TrayHost::Present);
    d.show_main();
    d.close_main();
    EXPECT_FALSE(d.main_visible());
    EXPECT_FALSE(d.exit_code());

    show_main_window(d.h.app);  // the tray's "Open Ivlo"
    d.h.driver.settle();
    ASSERT_TRUE(d.main_visible());
    d.tray->set_host(TrayHost::Absent);  // the panel went away
    // Nothing is settled between the report and this close, so the close has to look at the
    // present state.
    d.close_main();
    EXPECT_EQ(d.exit_code(), 0);
}

// Each move into Absent logs the first line. The second is logged only when a host appears after
// an absence: Present as the first answer logs nothing, while Absent, Present, Absent gives two
// lines and one.
TEST(NoTrayHost, TheChangeIsLoggedOncePerChangeNotPerClose) {
    struct Case {
        const char* name;
        std::optional<TrayHost> before_start;
        std::vector<TrayHost> reports;
        size_t no_host_lines, host_lines;
    } cases[] = {
        {"host present from the first answer", std::nullopt, {TrayHost::Present, TrayHost::Present}, 0, 0},
        {"no host, told again", std::nullopt, {TrayHost::Absent, TrayHost::Absent, TrayHost::Absent}, 1, 0},
        {"no host known before the tray was made", TrayHost::Absent, {TrayHost::Absent}, 1, 0},
        {"host came later", std::nullopt, {TrayHost::Absent, TrayHost::Present, TrayHost::Present}, 1, 1},
        {"host came and went", std::nullopt, {TrayHost::Absent, TrayHost::Present, TrayHost::Absent}, 2, 1},
        {"host went away", std::nullopt, {TrayHost::Present, TrayHost::Absent}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the host, because the case with an answer known in advance may log during
        // the start.
        fw::log::CaptureSink sink;
        Desk d(c.before_start);
        for (TrayHost r : c.reports) {
            d.tray->set_host(r);
            // Each report is handled before the next one arrives, so quick changes cannot merge
            // into one and spoil the count.
            d.h.driver.settle();
        }
        EXPECT_EQ(lines_with(sink, kNoHostLine), c.no_host_lines);
        EXPECT_EQ(lines_with(sink, kHostLine), c.host_lines);
    }
    // Closing again and again says nothing more.
    fw::log::CaptureSink sink;
    Desk d;
    d.tray->set_host(TrayHost::Absent);
    // The one change was reported before the loop. Three rounds of showing and closing must add no
    // further line.
    for (int i = 0; i < 3; ++i) {
        d.show_main();
        d.close_main();
    }
    EXPECT_EQ(lines_with(sink, kNoHostLine), 1u);
}

// No tray plugin is added here, so there is no host state to ask for, and the close takes the
// hiding path.
TEST(NoTrayHost, WithoutATrayFacilityClosingStillHides) {
    Harness h;
    (void)h.app.get_window("main")->show();
    h.driver.user_close("main");
    h.driver.settle();
    EXPECT_FALSE(h.driver.window("main")->visible);
    EXPECT_FALSE(h.driver.exit_code());
}

// ---- the facility's watch ----

TEST(TrayHostWatch, WatchersHearEachChangeOnTheMainThreadAndALateOneTheStateNow) {
    // A watcher hears changes only. Present, Present, Absent, Absent is heard as Present, Absent,
    // and a tray that was told nothing calls nobody.
    struct Case {
        const char* name;
        std::vector<TrayHost> reports;
        std::vector<TrayHost> heard;
    } cases[] = {
        {"nothing told", {}, {}},
        {"a repeat is no change",
         {TrayHost::Present, TrayHost::Present, TrayHost::Absent, TrayHost::Absent},
         {TrayHost::Present, TrayHost::Absent}},
        {"back to unknown", {TrayHost::Absent, TrayHost::Unknown}, {TrayHost::Absent, TrayHost::Unknown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        std::vector<TrayHost> heard, late;
        std::vector<bool> on_main;
        bool seen_at_call = false;
        d.tray->watch_host([&](TrayHost h) {
            heard.push_back(h);
            on_main.push_back(d.h.app.on_main_thread());
            seen_at_call = d.tray->host() == h;  // the new state is readable first
        });
        for (TrayHost r : c.reports) d.tray->set_host(r);
        EXPECT_EQ(heard, c.heard);
        // Compares the length as well as the values: one entry for each call heard, all of them on
        // the main thread.
        EXPECT_EQ(on_main, std::vector<bool>(c.heard.size(), true));
        // The flag is set inside the callback, so it means nothing in the case where no call is
        // expected.
        if (!c.heard.empty()) { EXPECT_TRUE(seen_at_call); }

        // A watcher added from a worker is put on the main thread and told the state there.
        std::thread([&] {
            d.tray->watch_host([&](TrayHost h) {
                EXPECT_TRUE(d.h.app.on_main_thread());
                late.push_back(h);
            });
        }).join();
        // The worker has already been joined, so the request is queued by now, and settling
        // delivers it on this thread.
        d.h.driver.settle();
        // A late watcher gets the current state once and none of the history. After Present and
        // then Absent it hears only Absent, and while the state is Unknown it hears nothing.
        std::vector<TrayHost> told_now;
        if (d.tray->host() != TrayHost::Unknown) told_now.push_back(d.tray->host());
        EXPECT_EQ(late, told_now);
    }
}

}  // namespace
}  // namespace ivlo
