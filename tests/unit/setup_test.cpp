#include <cstdlib>

#include "fw/facilities.hpp"
#include "harness.hpp"
#include "state.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

using fw::log::Level;
using testing::Harness;

// Position of the first record whose message starts with `prefix`, or -1.
long find(const std::vector<fw::log::Record>& rs, const std::string& prefix) {
    for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1;
}

struct FakeAutostart : fw::Autostart {
    int enabled = 0;
    fw::Status enable() override {
        ++enabled;
        return fw::ok();
    }
    fw::Status disable() override { return fw::ok(); }
    fw::Result<bool> is_enabled() override { return enabled > 0; }
};

struct FakeDeepLinks : fw::DeepLinks {
    std::vector<std::string> launch;
    std::vector<std::string> registered;
    fw::Status register_scheme(const std::string& s) override {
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
    unsetenv("IVLO_SUBSTACK_DEBUG");
    h.driver.settle();
    auto rs = sink.records();
    const std::vector<std::string> steps = {
        "capture shortcut registration failed: not available in this build: global shortcuts",
        "substack session webview init failed: not available in this build: the Substack web view",
        "enable launch-at-login failed: not available in this build: launch at login",
        "tray init failed: not available in this build: the tray",
        "ivlo:// scheme registration failed: not available in this build: the deep-link facility",
        "updater unavailable: the updater facility is not registered",
    };
    long last = -1;
    for (const auto& s : steps) {
        long at = find(rs, s);
        ASSERT_GE(at, 0) << "missing: " << s;
        EXPECT_GT(at, last) << "out of order: " << s;
        EXPECT_EQ(rs[at].level, Level::Warn);
        EXPECT_EQ(rs[at].target, "ombrel_desktop_lib");
        last = at;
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
}

TEST(Setup, WithoutASplashMainIsShownAtOnce) {
    fw::log::CaptureSink sink;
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
    EXPECT_EQ(autostart->enabled, 1);
    // Enabling worked, so the first-run flag is stored.
    EXPECT_FALSE(sink.contains_text("persist autostart-initialized flag failed"));
    EXPECT_EQ(load_desktop_state(h.app)->autostart_initialized, std::optional<bool>(true));
    auto& pending = h.app.state<PendingDeepLink>();
    {
        std::lock_guard lk(pending.mu);
        EXPECT_EQ(pending.url, std::optional<std::string>("ivlo://last"));
    }
    EXPECT_TRUE(h.driver.deliveries("main", "deep-link").empty());
}

TEST(Setup, MissingMainWindowSkipsOnlyItsStep) {
    fw::log::CaptureSink sink;
    fw::Context ctx = generated_context();
    ctx.config.windows.clear();
    Harness h(true, {}, ctx);
    EXPECT_FALSE(h.driver.exists("main"));
    EXPECT_TRUE(sink.contains_text("tray init failed"));
    EXPECT_TRUE(sink.contains_text("ivlo:// scheme registration failed"));
}

TEST(Setup, ClosingMainHidesItAndTheProcessLivesOn) {
    Harness h;
    h.driver.user_close("main");
    h.driver.settle();
    EXPECT_TRUE(h.driver.exists("main"));
    EXPECT_FALSE(h.driver.window("main")->visible);
    EXPECT_FALSE(h.driver.exit_code().has_value());
}

}  // namespace
}  // namespace ivlo
