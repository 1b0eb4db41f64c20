/*
 * Drives the main window through a simulated desktop and checks when it hides, reloads, saves its
 * shape and gets it back. Most tests first point the state folder at a temporary directory, then
 * build a host on virtual time, so delays are stepped exactly and no real waiting is involved.
 * User actions and window calls go in through the host, the driver lets the resulting work run,
 * and the results are read from the driver's window record or the JSON file on disk. The folder
 * has to exist before the host does, and timed tests have to move time through the host's own
 * helper.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fw/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "main_window.hpp"
#include "state.hpp"
#include "state_lock_held.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// A private state folder per test.
struct StateHome {
    fs::path dir;
    StateHome() {
        char tmpl[] = "/tmp/ivlo-main-XXXXXX";
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        dir = mkdtemp(tmpl);
        // The environment belongs to the whole process, so two of these objects must not be alive
        // at once: the second would redirect the first, and either destructor would unset both
        // variables.
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    ~StateHome() {
        fs::remove_all(dir);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    // A missing file reads as an empty object, so value(key, fallback) gives the fallback.
    // Assertions pass a fallback that differs from the expected value, which makes an unwritten
    // key fail instead of passing by accident.
    Json state() const {
        std::ifstream in(dir / "Ombrel" / "desktop-state.json");
        if (!in) return Json::object();
        return Json::parse(in);
    }
    void write(const Json& j) const {
        fs::create_directories(dir / "Ombrel");
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // when write() returns.
        std::ofstream(dir / "Ombrel" / "desktop-state.json") << j.dump(2);
    }
};

// Accepted text is digits with at most one leading plus. Anything else, including spaces, a sign
// of minus or a unit, gives 1800. Zero is raised to 1, the largest 64-bit value is kept, and one
// above it overflows and also gives 1800.
TEST(MainRecycle, DelayValueForms) {
    struct Case {
        const char* text;
        uint64_t secs;
    } cases[] = {
        {nullptr, 1800},
        {"", 1800},
        {"+30", 30},
        {"30", 30},
        {"0", 1},
        {"+0", 1},
        {"-5", 1800},
        {" 30", 1800},
        {"30 ", 1800},
        {"30s", 1800},
        {"+", 1800},
        {"++3", 1800},
        {"0x10", 1800},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 1800},
    };
    // A null text cannot be streamed, hence the word used in its place.
    for (const auto& c : cases) EXPECT_EQ(main_recycle_delay_secs(c.text), c.secs) << (c.text ? c.text : "unset");
}

// Virtual time is installed before the host starts any timer.
struct VirtualTime {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
};

// Bases are built left to right, so the clock is in place before Harness starts the host. Swapping
// them would let the first timers run on real time.
struct MainHost : VirtualTime, Harness {
    MainHost() {
        // The page reports ready: main is revealed, as in a normal start.
        (void)app.emit_to_all("desktop-main-ready", nullptr);
        driver.settle();
    }
    int reloads() { return driver.window("main")->reloads; }
    // Moving the clock only makes timers due; settling afterwards lets the host act on them before
    // the caller checks anything.
    void advance(fw::Duration d) {
        clock->advance(d);
        driver.settle();
    }
};

TEST(MainRecycle, AHiddenPageReloadsOnceAfterTheDelayAndShowingVoidsIt) {
    StateHome home;
    setenv("IVLO_MAIN_RECYCLE_SECS", "+30", 1);
    MainHost h;
    h.driver.user_close("main");
    h.driver.settle();
    EXPECT_FALSE(h.driver.window("main")->visible);
    // The checks sit on both sides of the 30 seconds: nothing at 29, one reload by 31.
    h.advance(29s);
    EXPECT_EQ(h.reloads(), 0);
    h.advance(2s);
    EXPECT_EQ(h.reloads(), 1);
    h.advance(120s);
    EXPECT_EQ(h.reloads(), 1) << "recycled more than once per hide";

    // Hide, show within the delay, hide again: only the second hide's full delay counts.
    (void)h.app.get_window("main")->show();
    // The test makes this call itself after show(); the pending reload is voided here.
    cancel_main_recycle(h.app);
    h.driver.user_close("main");
    h.advance(20s);
    (void)h.app.get_window("main")->show();
    cancel_main_recycle(h.app);
    // By now 40 seconds have passed since the second hide, so a timer that survived the cancel
    // would have fired at 30.
    h.advance(20s);
    EXPECT_EQ(h.reloads(), 1);
    h.driver.user_close("main");
    h.advance(29s);
    EXPECT_EQ(h.reloads(), 1);
    h.advance(2s);
    EXPECT_EQ(h.reloads(), 2);
    unsetenv("IVLO_MAIN_RECYCLE_SECS");
}

// Read as a signed number this value would be -1, and a deadline computed from it could lie in the
// past. Thirty days without a reload shows the delay is treated as very long.
TEST(MainRecycle, AnEnormousDelayNeverFiresAtOnce) {
    StateHome home;
    setenv("IVLO_MAIN_RECYCLE_SECS", "18446744073709551615", 1);
    MainHost h;
    h.driver.user_close("main");
    h.advance(std::chrono::hours(24 * 30));
    EXPECT_EQ(h.reloads(), 0);
    unsetenv("IVLO_MAIN_RECYCLE_SECS");
}

// Two hosts run one after the other on the same folder, so the second starts from what the first
// one saved.
TEST(MainClose, SavesMaximizedOrWindowedState) {
    StateHome home;
    {
        MainHost h;
        auto main = *h.app.get_window("main");
        (void)main.show();
        (void)main.maximize();
        h.driver.user_close("main");
        h.driver.settle();
        EXPECT_EQ(home.state().value("windowMaximized", false), true);
        EXPECT_FALSE(h.driver.window("main")->visible);
    }
    {
        MainHost h;
        auto main = *h.app.get_window("main");
        EXPECT_TRUE(h.driver.window("main")->maximized) << "the reveal re-applies the saved state";
        (void)main.unmaximize();
        (void)main.set_size({1300, 820});
        h.advance(1s);  // let the resize debounce pass
        h.driver.user_close("main");
        h.driver.settle();
        Json st = home.state();
        EXPECT_EQ(st.value("windowWidth", 0.0), 1300.0);
        EXPECT_EQ(st.value("windowHeight", 0.0), 820.0);
        EXPECT_EQ(st.value("windowMaximized", true), false);
        EXPECT_EQ(st.value("windowFullscreen", true), false);
    }
}

// The last resize comes at i = 9 with width 1200 + 90 = 1290. The loop then adds 50 ms and the
// next step 340 ms, which makes 390 ms and no write yet; 20 ms more makes 410 ms and the write is
// there.
TEST(MainResize, ABurstWritesOnce400msAfterTheLastEvent) {
    StateHome home;
    MainHost h;
    auto main = *h.app.get_window("main");
    (void)main.show();
    h.advance(1s);
    // The fallback is a null value, so the comparison works whether or not showing the window has
    // already stored a width.
    Json before = home.state().value("windowWidth", Json());
    for (uint32_t i = 0; i < 10; ++i) {
        h.driver.user_resize("main", {1200 + i * 10, 800});
        h.driver.settle();
        h.advance(50ms);
    }
    EXPECT_EQ(home.state().value("windowWidth", Json()), before);
    h.advance(340ms);
    EXPECT_EQ(home.state().value("windowWidth", Json()), before);
    h.advance(20ms);
    EXPECT_EQ(home.state().value("windowWidth", 0.0), 1290.0);
}

// Closing, showing again and leaving fullscreen happen on the main thread: they
// hand their writes to a worker, which keeps them in order.
TEST(MainClose, TheMainThreadNeverWaitsForTheStateFileAndWritesLandInOrder) {
    StateHome home;
    MainHost h;
    auto main = *h.app.get_window("main");
    (void)main.show();
    (void)main.set_fullscreen(true);
    {
        // The lock is held until this block ends. Inside it the test only pumps, and it settles
        // after the release, when the queued writes can finish.
        testing::StateLockHeld held;
        h.driver.user_close("main");  // stores fullscreen, then leaves it
        h.driver.pump();
        (void)main.show();
        cancel_main_recycle(h.app);  // shown windowed: fullscreen is stored as off
        h.driver.pump();
        EXPECT_FALSE(held.timed_out()) << "the main thread waited for the state file's lock";
        EXPECT_EQ(home.state().value("windowFullscreen", Json()), Json()) << "written while the lock was held";
    }
    h.driver.settle();
    // Two writes were queued, on and then off. If they landed in the other order the file would
    // still say on.
    EXPECT_EQ(home.state().value("windowFullscreen", true), false) << "the earlier write landed last";
    h.advance(11s);  // past the quiet time after a close

    (void)main.maximize();
    {
        // A maximized window has no fullscreen to leave, so the hide has to happen at once, while
        // its write is still waiting.
        testing::StateLockHeld held;
        h.driver.user_close("main");
        h.driver.pump();
        EXPECT_FALSE(held.timed_out());
        EXPECT_FALSE(h.driver.window("main")->visible) << "the close did not go through";
    }
    h.driver.settle();
    EXPECT_EQ(home.state().value("windowMaximized", false), true);
}

TEST(MainClose, FullscreenLeavesFullscreenSettlesThenHides) {
    StateHome home;
    MainHost h;
    auto main = *h.app.get_window("main");
    (void)main.show();
    (void)main.set_fullscreen(true);
    h.driver.user_close("main");
    h.driver.settle();
    EXPECT_EQ(home.state().value("windowFullscreen", false), true);
    EXPECT_FALSE(h.driver.window("main")->fullscreen);
    EXPECT_TRUE(h.driver.window("main")->visible) << "hid before the geometry settled";
    // This is 610 ms: four steps of 150 ms and a small margin.
    h.advance(150ms * 4 + 10ms);
    EXPECT_FALSE(h.driver.window("main")->visible);
    h.advance(600ms);
    EXPECT_FALSE(h.driver.window("main")->visible);
}

TEST(MainClose, ShownAgainDuringTheSettlingWaitStaysShown) {
    StateHome home;
    MainHost h;
    auto main = *h.app.get_window("main");
    (void)main.show();
    (void)main.set_fullscreen(true);
    h.driver.user_close("main");
    h.advance(150ms);
    (void)main.show();  // a second start brings it back
    cancel_main_recycle(h.app);
    // Far longer than the 610 ms a fullscreen close needs, so a hide still pending from that close
    // would have shown itself.
    h.advance(8s);
    EXPECT_TRUE(h.driver.window("main")->visible);
}

// Without a saved pair no state file is written. Centred cases need at least one monitor, because
// the check reads the first one.
struct RestoreCase {
    const char* name;
    std::vector<fw::Monitor> monitors;
    std::optional<std::pair<double, double>> saved;
    fw::Size size;
    std::optional<fw::Size> min;
    bool centred;
};

// On the small monitor the default 1440x900 is cut to the 1280x680 usable area and the minimum
// height drops from 720 to 680. A saved 800x600 is raised to 1100x720, and a saved zero falls back
// to the default. With no monitor 900x1000 becomes 1100x1000, and huge values stop at 32767.
TEST(MainRestore, FitsTheMonitorAndTheSavedSize) {
    fw::Monitor small{"S", {0, 0}, {1280, 720}, {{0, 0}, {1280, 680}}, 1.0};
    fw::Monitor large{"L", {0, 0}, {2560, 1440}, {{0, 0}, {2560, 1400}}, 1.0};
    const RestoreCase cases[] = {
        {"small monitor", {small}, std::nullopt, {1280, 680}, fw::Size{1100, 680}, true},
        {"saved below minimum", {large}, std::make_pair(800.0, 600.0), {1100, 720}, fw::Size{1100, 720}, true},
        {"saved zero", {large}, std::make_pair(0.0, 0.0), {1440, 900}, fw::Size{1100, 720}, true},
        {"saved fits", {large}, std::make_pair(1500.0, 1000.0), {1500, 1000}, fw::Size{1100, 720}, true},
        {"no monitor", {}, std::make_pair(900.0, 1000.0), {1100, 1000}, std::nullopt, false},
        {"no monitor, saved beyond any window", {}, std::make_pair(1e12, 1e300), {32767, 32767}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        StateHome home;
        if (c.saved) home.write({{"windowWidth", c.saved->first}, {"windowHeight", c.saved->second}});
        Harness h;
        h.driver.set_monitors(c.monitors);
        auto main = *h.app.get_window("main");
        (void)main.set_min_size(std::nullopt);
        (void)main.set_position({10, 10});
        // The minimum was cleared and the window moved to 10,10 just before, so the values checked
        // below come from this call and not from the host's start.
        restore_main_window_geometry(h.app, main);
        auto w = h.driver.window("main");
        EXPECT_EQ(w->size, c.size) << c.name;
        EXPECT_EQ(w->min_size, c.min) << c.name;
        if (c.centred) {
            const auto& m = c.monitors.front();
            // The subtraction is done in signed numbers. For the 1500 wide case on the 2560
            // monitor it gives 1060 / 2 = 530.
            EXPECT_EQ(w->position.x, (static_cast<int>(m.size.width) - static_cast<int>(c.size.width)) / 2) << c.name;
        }
    }
}

// The three plain labels survive a close as hidden windows, while chat-abc, a label with a suffix,
// is really destroyed.
TEST(WindowEvents, FloatingWindowsHideOnCloseAndPopOutsAreLeftAlone) {
    Harness h;
    for (const char* label : {"chat", "capture", "document", "chat-abc"}) {
        fw::WindowConfig w;
        w.label = label;
        w.url = "floating.html";
        ASSERT_TRUE(h.app.create_window(w).ok());
        h.driver.user_close(label);
        h.driver.settle();
    }
    for (const char* label : {"chat", "capture", "document"}) {
        EXPECT_TRUE(h.driver.exists(label)) << label;
        EXPECT_FALSE(h.driver.window(label)->visible) << label;
    }
    EXPECT_FALSE(h.driver.exists("chat-abc"));
}

}  // namespace
}  // namespace ivlo
