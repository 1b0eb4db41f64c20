/*
 * Runs the application's setup against a headless driver and judges it by captured log records,
 * window states and the stored state file. Building a Harness already runs setup, so whatever a
 * test wants setup to see, such as a log sink, fake plugins, an environment variable or a state
 * file, must be in place before that. Settling the driver afterwards lets queued and worker tasks
 * finish. The test with the held state lock wires up its own app, because the lock has to cover
 * both the build and the run.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include "fw/facilities.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "state.hpp"
#include "state_lock_held.hpp"
#include "state_support.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

using fw::log::Level;
using testing::Harness;

// Position of the first record whose message starts with `prefix`, or -1.
long find(const std::vector<fw::log::Record>& rs, const std::string& prefix) {
    // rfind with position 0 can match only at the very start, so this is a prefix test and not a
    // search. The first hit wins: a message logged twice yields its earlier position.
    for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1;
}

// Counts the calls to enable and notes the thread they ran on. Setup enables autostart from a
// worker, so the count is atomic.
struct FakeAutostart : fw::Autostart {
    std::atomic<int> enabled = 0;
    // Written before the count goes up, so a thread that reads the count as 1 sees this id as
    // well. Keep that order in enable.
    std::thread::id enabled_on;
    fw::Status enable() override {
        enabled_on = std::this_thread::get_id();
        ++enabled;
        return fw::ok();
    }
    fw::Status disable() override { return fw::ok(); }
    // Derived from the count, so it is false until the first enable and stays true after a
    // disable.
    fw::Result<bool> is_enabled() override { return enabled > 0; }
};

// Hands setup the launch links a test puts in `launch`, and records each scheme registration with
// the thread it came from.
struct FakeDeepLinks : fw::DeepLinks {
    std::vector<std::string> launch;
    std::vector<std::string> registered;
    std::thread::id registered_on;
    fw::Status register_scheme(const std::string& s) override {
        registered_on = std::this_thread::get_id();
        registered.push_back(s);
        return fw::ok();
    }
    fw::Result<std::vector<std::string>> current() override { return launch; }
    void handle_args(const fw::App&, const std::vector<std::string>&) override {}
};

TEST(Setup, EveryStepRunsInOrderAndFailuresAreLoggedAndSkipped) {
    fw::log::CaptureSink sink;
    setenv("IVLO_SUBSTACK_DEBUG", "", 1);  // present with the empty value still counts
    Harness h;
    // Setup has read the switch by now. Removing it keeps the debug view out of later tests in the
    // same process.
    unsetenv("IVLO_SUBSTACK_DEBUG");
    // The worker steps log at their own pace, so they have to finish before the records are taken.
    h.driver.settle();
    auto rs = sink.records();
    // The steps on the main thread, in their order.
    const std::vector<std::pair<Level, std::string>> steps = {
        {Level::Info, "setup: registering global shortcuts"},
        {Level::Info, "setup: creating the splash window"},
        {Level::Info, "setup: preparing the main window"},
        {Level::Info, "setup: creating the tray"},
        {Level::Warn, "tray init failed: not available in this build: the tray"},
        {Level::Info, "setup: starting the boot update check"},
    };
    // Starts below every valid position, so a first step found at 0 still counts as being in
    // order.
    long last = -1;
    for (const auto& [level, s] : steps) {
        long at = find(rs, s);
        // Has to be an ASSERT: with -1 the lines below would index outside the records.
        ASSERT_GE(at, 0) << "missing: " << s;
        EXPECT_GT(at, last) << "out of order: " << s;
        EXPECT_EQ(rs[at].level, level) << s;
        EXPECT_EQ(rs[at].target, "ombrel_desktop_lib");
        last = at;
    }
    // Those that write files run on workers: logged with the same texts, in no fixed order.
    for (const char* s : {"enable launch-at-login failed: not available in this build: launch at login",
                          "ivlo:// scheme registration failed: not available in this build: the deep-link facility",
                          "updater unavailable: the updater facility is not registered"}) {
        long at = find(rs, s);
        ASSERT_GE(at, 0) << "missing: " << s;
        EXPECT_EQ(rs[at].level, Level::Warn) << s;
        EXPECT_EQ(rs[at].target, "ombrel_desktop_lib");
    }
    // Main waits hidden behind the splash until its page is ready.
    auto main = h.driver.window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->decorations);
    auto splash = h.driver.window("splash");
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->visible);
    EXPECT_EQ(splash->url, "app://localhost/splash.html");
    EXPECT_TRUE(splash->always_on_top && splash->skip_taskbar && !splash->decorations);
    // The debug switch made the Substack view at start, shown.
    auto substack = h.driver.window("ivlo-substack");
    ASSERT_TRUE(substack);
    EXPECT_TRUE(substack->visible);
    // If the Substack record is missing, find gives -1 and this fails too, since the main window's
    // record was already found at 0 or later.
    EXPECT_GE(find(rs, "substack session webview created (lazy, IVLO-1667)"),
              find(rs, "setup: preparing the main window"));
}

TEST(Setup, WithoutASplashMainIsShownAtOnce) {
    fw::log::CaptureSink sink;
    // The failure is set through the driver callback because the splash is created while the
    // Harness is being constructed; setting it afterwards would be too late.
    Harness h(true, {}, std::nullopt, [](fw::headless::Driver& d) { d.set_create_fails("splash", true); });
    EXPECT_TRUE(sink.contains(Level::Warn, "ombrel_desktop_lib", "splash window failed: window creation failed"));
    auto main = h.driver.window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
}

TEST(Setup, LaunchLinkBecomesPendingWithoutAnEvent) {
    auto autostart = std::make_shared<FakeAutostart>();
    auto links = std::make_shared<FakeDeepLinks>();
    links->launch = {"ivlo://first", "ivlo://last"};
    fw::log::CaptureSink sink;
    Harness h(true, [&](fw::Builder& b) { b.plugin(autostart).plugin(links); });
    EXPECT_EQ(links->registered, std::vector<std::string>{"ivlo"});
    EXPECT_EQ(autostart->enabled.load(), 1);
    // Enabling worked, so the first-run flag is stored.
    EXPECT_FALSE(sink.contains_text("persist autostart-initialized flag failed"));
    // Read back through the state loader, so this checks what was stored and not just that no
    // warning was logged.
    EXPECT_EQ(load_desktop_state(h.app)->autostart_initialized, std::optional<bool>(true));
    auto& pending = h.app.state<PendingDeepLink>();
    {
        std::lock_guard lk(pending.mu);
        EXPECT_EQ(pending.url, std::optional<std::string>("ivlo://last"));
    }
    EXPECT_TRUE(h.driver.deliveries("main", "deep-link").empty());
}

// A marker younger than two minutes means this start follows an update's relaunch.
TEST(Setup, ThePostUpdateMarkerSetsTheSplashsFirstStatusAndIsCleared) {
    struct Case {
        const char* name;
        const char* marker;  // members of the stored state
        const char* phase;
        // True demands that both marker members are gone from the file. A time without a version
        // does not count as a marker, so that row expects its 5 to stay.
        bool cleared;
    };
    const std::string now = std::to_string(fw::now_unix_ms());
    // 600,000 ms is ten minutes, well past the two-minute limit.
    const std::string old = std::to_string(fw::now_unix_ms() - 600'000);
    const std::string fresh = R"("updateRelaunchVersion":"1.3.0","updateRelaunchAt":)" + now;
    const std::string stale = R"("updateRelaunchVersion":"1.3.0","updateRelaunchAt":)" + old;
    // The rows point into `fresh` and `stale`, so both strings must outlive the loop.
    const Case cases[] = {
        {"just relaunched", fresh.c_str(), "finishing-update", true},
        {"relaunched long ago", stale.c_str(), "starting", true},
        {"a version without a time", R"("updateRelaunchVersion":"1.3.0")", "starting", true},
        {"a time without a version", R"("updateRelaunchAt":5)", "starting", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written before the Harness exists, because setup reads it during
        // construction. The unrelated chat shortcut is there to show that clearing the marker
        // rewrites the file without dropping other members.
        testing::put(testing::state_path(kDesktopStateFile),
                     std::string(R"({"chatShortcut":"Alt+Shift+C",)") + c.marker + "}");
        Harness h;
        {
            // The inner block releases the mutex before the state file is loaded.
            auto& splash = h.app.state<SplashStatus>();
            std::lock_guard lk(splash.mu);
            EXPECT_EQ(splash.value.phase, c.phase);
        }
        auto st = load_desktop_state(h.app);
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(!st->update_relaunch_version && !st->update_relaunch_at, c.cleared);
        EXPECT_EQ(st->chat_shortcut, std::optional<std::string>("Alt+Shift+C")) << "the rest of the state was lost";
    }
}

// The setup hook runs on the main thread: its file writes (the marker, the
// autostart entry and flag, the scheme's desktop entries) go to workers, so a
// state write that is stuck holding the file's lock holds up none of its steps.
TEST(Setup, NoStepWaitsForTheStateFileOrWritesOnTheMainThread) {
    testing::put(testing::state_path(kDesktopStateFile),
                 R"({"updateRelaunchVersion":"1.3.0","updateRelaunchAt":)" + std::to_string(fw::now_unix_ms()) + "}");
    auto autostart = std::make_shared<FakeAutostart>();
    auto links = std::make_shared<FakeDeepLinks>();
    fw::log::CaptureSink sink;
    // Driver and app are declared outside the block so that they outlive the lock and can finish
    // the workers' writes after it is released.
    fw::headless::Driver driver;
    fw::App app;
    {
        // Taken before the build and kept until the block ends, so a setup step that needed the
        // state file on this thread would have to wait here.
        testing::StateLockHeld held;
        fw::Builder b;
        b.backend(driver.backend());
        configure(b);
        b.plugin(autostart).plugin(links).plugin(fw::make_model_shortcuts());
        app = b.build(generated_context()).value();
        app.run();  // the setup hook, on this thread
        EXPECT_FALSE(held.timed_out()) << "setup waited for the state file's lock";
        // This is the last of the main-thread steps, so finding it while the lock is still held
        // shows that the hook got through all of them.
        EXPECT_TRUE(sink.contains(Level::Info, "ombrel_desktop_lib", "setup: starting the boot update check"));
    }
    // The lock is free now; the blocked workers can write, and their results are checked below.
    driver.settle();
    EXPECT_EQ(autostart->enabled.load(), 1);
    // A default-constructed id would also differ from this thread's, so it is the count checked
    // above that proves enable really ran.
    EXPECT_NE(autostart->enabled_on, std::this_thread::get_id());
    EXPECT_EQ(links->registered, std::vector<std::string>{"ivlo"});
    EXPECT_NE(links->registered_on, std::this_thread::get_id());
    auto st = load_desktop_state(app);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->update_relaunch_version, std::nullopt);
    EXPECT_EQ(st->autostart_initialized, std::optional<bool>(true));
    EXPECT_FALSE(sink.contains_text("clear post-update marker failed"));
    EXPECT_FALSE(sink.contains_text("persist autostart-initialized flag failed"));
}

TEST(Setup, MissingMainWindowSkipsOnlyItsStep) {
    fw::log::CaptureSink sink;
    fw::Context ctx = generated_context();
    // Without a window entry there is no main window to prepare. The tray and scheme messages
    // checked below show that the other steps were still tried.
    ctx.config.windows.clear();
    Harness h(true, {}, ctx);
    EXPECT_FALSE(h.driver.exists("main"));
    EXPECT_TRUE(sink.contains_text("tray init failed"));
    EXPECT_TRUE(sink.contains_text("ivlo:// scheme registration failed"));
}

TEST(Setup, ClosingMainHidesItAndTheProcessLivesOn) {
    Harness h;
    // Closes the window the way a user would. The window has to survive as a hidden one, and no
    // exit code may be set.
    h.driver.user_close("main");
    h.driver.settle();
    EXPECT_TRUE(h.driver.exists("main"));
    EXPECT_FALSE(h.driver.window("main")->visible);
    EXPECT_FALSE(h.driver.exit_code().has_value());
}

}  // namespace
}  // namespace ivlo
