// The real host's global shortcuts under Xvfb with a window manager: keys
// pressed through XTest by their position reach the host's grabs on every
// layout, open and hide the capture window with the focus, and a combination
// another program holds is reported while the other rows still work.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "host.hpp"
#include "keys_x11.hpp"

extern char** environ;

namespace hosttest {
namespace {

using keystest::ClientWindow;
using keystest::Keyboard;

class ShortcutKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(keys.ok()) << "no X display with XTest";
        ASSERT_TRUE(wm.started());
        ASSERT_TRUE(eventually([&] { return keys.window_manager_running(); }, 20s)) << "openbox did not start";
        ASSERT_TRUE(keystest::set_layout("us"));
        ASSERT_EQ(keys.types_at("AB01"), "z");
    }
    void TearDown() override {
        if (!host) return;
        host->signal(SIGTERM);
        host->wait_exit(20s);
    }
    // The host with every row handled and main shown: a press then competes with no reveal.
    void start(const std::vector<std::string>& registered) {
        host = std::make_unique<HostProcess>(box);
        for (const auto& line : registered) ASSERT_TRUE(host->wait_log(line, 60s)) << line << "\n" << host->log();
        ASSERT_TRUE(eventually([&] { return main_window() && main_window()->viewable && !splash_shown(); }, 60s))
            << host->log();
    }
    std::optional<ClientWindow> titled(const std::string& title) {
        for (const auto& w : keys.windows_of(host->pid()))
            if (w.title == title) return w;
        return std::nullopt;
    }
    std::optional<ClientWindow> main_window() {
        for (const auto& w : keys.windows_of(host->pid()))
            if (w.title == "Ivlo" && w.width >= 640) return w;
        return std::nullopt;
    }
    bool splash_shown() {
        for (const auto& w : keys.windows_of(host->pid()))
            if (w.title == "Ivlo" && w.width == 420 && w.height == 280 && w.viewable) return true;
        return false;
    }
    bool shown_and_focused(const std::string& title) {
        auto w = titled(title);
        return w && w->viewable && w->focused;
    }
    bool shown(const std::string& title) {
        auto w = titled(title);
        return w && w->viewable;
    }

    Keyboard keys;
    WindowManager wm;
    Sandbox box;
    std::unique_ptr<HostProcess> host;
};

std::vector<std::string> registered_defaults() {
    return {"capture shortcut registered: Alt+Shift+K", "capture-link shortcut registered: Alt+Shift+P",
            "chat shortcut registered: Alt+Shift+C", "document shortcut registered: Alt+Shift+D",
            "focus-main shortcut registered: Alt+Shift+E"};
}

// Alt+Shift+K is the capture row's default; K sits at AC08.
TEST_F(ShortcutKeys, APressOpensCaptureShownAndFocusedAndTheNextHidesIt) {
    start(registered_defaults());
    EXPECT_FALSE(shown("Ivlo Capture"));
    keys.watch_activations();
    const unsigned long before = keys.server_time();
    keys.press_alt_shift("AC08");
    ASSERT_TRUE(eventually([&] { return shown_and_focused("Ivlo Capture"); }, 20s))
        << "shown: " << shown("Ivlo Capture") << "\n"
        << host->log();
    // The window manager is asked to activate it with the press's time, not an
    // older one: a window manager that checks it against the user's last action lets the focus go.
    auto capture = titled("Ivlo Capture");
    auto times = keys.activation_times(capture->xid);
    ASSERT_FALSE(times.empty()) << "focused without an activation request";
    EXPECT_GE(times.back(), before) << "the activation request carries a time before the press";
    std::printf("capture: activation times %s, server time before the press %lu, _NET_WM_USER_TIME %s\n",
                ::testing::PrintToString(times).c_str(), before,
                capture->user_time ? std::to_string(*capture->user_time).c_str() : "unset");

    // Pressed again at once: the press itself must not count as the focus leaving.
    keys.press_alt_shift("AC08");
    EXPECT_TRUE(eventually([&] { return !shown("Ivlo Capture"); }, 20s)) << host->log();
    // The focus-main row: main is up and focused, so its press hides it; the next brings it back focused.
    ASSERT_TRUE(eventually([&] { return main_window()->focused; }, 20s)) << "main never got the focus back";
    keys.press_alt_shift("AD03");
    EXPECT_TRUE(eventually([&] { return !main_window()->viewable; }, 20s)) << host->log();
    keys.press_alt_shift("AD03");
    EXPECT_TRUE(eventually([&] { return main_window()->viewable && main_window()->focused; }, 20s)) << host->log();
}

// Started with no session bus named, the host starts no bus of its own, so no
// service started on one (a keyring's password prompt) holds the keyboard: the
// press reaches the host's grab.
TEST_F(ShortcutKeys, WithNoSessionBusNamedAPressStillOpensCapture) {
    box.set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    start(registered_defaults());
    EXPECT_TRUE(host->logged("no session bus named or in the runtime folder; going on without one")) << host->log();
    keys.press_alt_shift("AC08");
    EXPECT_TRUE(eventually([&] { return shown_and_focused("Ivlo Capture"); }, 20s)) << host->log();
}

// Held down, the combination opens capture once however long it is held; once
// let go, the next press counts again and hides it.
TEST_F(ShortcutKeys, AHeldCombinationCountsOnceAndAfterItsReleaseTheNextPressCounts) {
    start(registered_defaults());
    keys.hold_alt_shift("AC08");
    ASSERT_TRUE(eventually([&] { return shown_and_focused("Ivlo Capture"); }, 20s)) << host->log();
    std::this_thread::sleep_for(1500ms);  // well past the keyboard's repeat delay
    EXPECT_TRUE(shown("Ivlo Capture")) << "a repeat of the held key counted as a press";
    keys.release_alt_shift("AC08");
    std::this_thread::sleep_for(300ms);
    keys.press_alt_shift("AC08");
    EXPECT_TRUE(eventually([&] { return !shown("Ivlo Capture"); }, 20s)) << "the release was missed\n" << host->log();
}

// The capture row keeps its default, Alt+Shift+K: its key sits at AC08 on
// every keyboard. (The page sends its own bindings at every start, so a text
// stored beforehand does not stay in force: the layouts vary instead.)
struct LayoutCase {
    const char* name;
    const char* layout;
    const char* variant;
    bool before_start;  // in force when the host starts, or switched while it runs
    const char* types;  // what the key at AC08 types on this layout
    const char* k_at;   // where this layout puts the letter K, when elsewhere: pressing it must do nothing
};

class ShortcutLayouts : public ShortcutKeys, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ShortcutLayouts, TheKeyAtThePositionFiresWhateverItTypes) {
    const auto& c = GetParam();
    if (c.before_start) { ASSERT_TRUE(keystest::set_layout(c.layout, c.variant)); }
    start(registered_defaults());
    if (!c.before_start) { ASSERT_TRUE(keystest::set_layout(c.layout, c.variant)); }
    ASSERT_EQ(keys.types_at("AC08"), c.types) << "the layout did not change";

    if (*c.k_at) {
        ASSERT_EQ(keys.types_at(c.k_at), "k");
        keys.press_alt_shift(c.k_at);
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(shown("Ivlo Capture")) << "the key typing K fired, not the key at K's position";
    }
    keys.press_alt_shift("AC08");
    EXPECT_TRUE(eventually([&] { return shown_and_focused("Ivlo Capture"); }, 20s)) << host->log();
}

INSTANTIATE_TEST_SUITE_P(Host, ShortcutLayouts,
                         ::testing::Values(LayoutCase{"DvorakAtStart", "us", "dvorak", true, "t", "AB04"},
                                           LayoutCase{"DvorakSwitchedWhileRunning", "us", "dvorak", false, "t", "AB04"},
                                           LayoutCase{"GermanSwitchedWhileRunning", "de", "", false, "k", ""},
                                           LayoutCase{"FrenchSwitchedWhileRunning", "fr", "", false, "k", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShortcutKeys, ACombinationAnotherProgramHoldsIsLoggedAndTheOtherRowsStillWork) {
    ASSERT_TRUE(keys.grab_alt_shift("AC08")) << "the test could not take Alt+Shift+K first";
    auto rows = registered_defaults();
    rows[0] =
        "capture shortcut registration failed for `Alt+Shift+K`: Alt+Shift+KeyK is already taken by another program";
    start(rows);
    EXPECT_FALSE(host->logged("capture shortcut registered"));

    keys.press_alt_shift("AB03");  // C: the chat row
    EXPECT_TRUE(eventually([&] { return shown("Ivlo Chat"); }, 20s)) << host->log();
    // The held combination still reaches the program that holds it, and only that one.
    keys.grabbed_press_seen();
    keys.press_alt_shift("AC08");
    EXPECT_TRUE(eventually([&] { return keys.grabbed_press_seen(); }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(shown("Ivlo Capture"));
}

}  // namespace
}  // namespace hosttest
