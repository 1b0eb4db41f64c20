// Choosing items of the real host's exported tray menu and clicking its
// icon, as a desktop's tray does: the test plays the StatusNotifierWatcher on a
// private session bus, reads the item's menu and sends its "clicked" events.
// The update prompt is read through the accessibility bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "update_fixture.hpp"
#include "atspi_reader.hpp"
#include "host.hpp"
#include "support/sni_watcher.hpp"

namespace hosttest {
namespace {

using Watcher = support::SniWatcher;

// The exported item id of the entry labelled `label` (hint after a tab ignored).
std::optional<int32_t> entry_id(GDBusConnection* bus, const std::string& item, const std::string& path,
                                const std::string& label) {
    GVariant* layout =
        g_dbus_connection_call_sync(bus, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!layout) return std::nullopt;
    std::optional<int32_t> found;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int32_t id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) {
            std::string shown = text;
            if (shown.substr(0, shown.find('\t')) == label) found = id;
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return found;
}

// The menu's object path as the item names it.
std::string menu_path(GDBusConnection* bus, const std::string& item, const std::string& item_path) {
    GVariant* r = g_dbus_connection_call_sync(bus, item.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
}

// The real host with its item registered and its menu exported.
class TrayMenuActions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no private session bus";
        ASSERT_TRUE(screen.ok()) << "no X display";
        ASSERT_TRUE(watcher.own()) << "could not own the watcher's name";
        box.set_env("DBUS_SESSION_BUS_ADDRESS", std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
        prepare();
        if (HasFatalFailure()) return;
        start();
    }
    // The host, its item registered and its menu exported and settled.
    void start() {
        host = std::make_unique<HostProcess>(box);
        // A host started again registers under a bus name of its own.
        ASSERT_TRUE(eventually([&] { return !watcher.item().empty() && watcher.item() != item; }, 60s))
            << "the item never registered";
        item = watcher.item();
        path = menu_path(watcher.bus(), item, watcher.item_path());
        ASSERT_FALSE(path.empty());
        // The page sends its state once loaded and the menu is made anew then;
        // items are chosen after that, when the host is fully up.
        ASSERT_TRUE(eventually([&] { return host->count("focus-main shortcut registered") >= 2; }, 60s)) << host->log();
        ASSERT_TRUE(eventually([&] { return entry_id(watcher.bus(), item, path, "Quit Ivlo").has_value(); }, 20s))
            << host->log();
    }
    // Before the host starts: its environment and peers.
    virtual void prepare() {}
    void TearDown() override {
        if (!host) return;
        host->signal(SIGTERM);
        host->wait_exit(20s);
    }
    // What a desktop's tray sends when the user chooses the item.
    void choose(const std::string& label) {
        // An item keeps its exported id through rebuilds of the menu.
        std::optional<int32_t> id = entry_id(watcher.bus(), item, path, label);
        ASSERT_TRUE(id) << label;
        click(*id);
    }
    void click(int32_t id) {
        GError* err = nullptr;
        GVariant* r =
            g_dbus_connection_call_sync(watcher.bus(), item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        ASSERT_TRUE(r) << (err ? err->message : "");
        g_variant_unref(r);
    }
    std::optional<TopWindow> mapped_window(const std::string& title) {
        for (const auto& w : screen.windows_of(host->pid()))
            if (w.mapped && w.title == title) return w;
        return std::nullopt;
    }
    // What a desktop's tray sends for a click on the icon: Activate for a left
    // click, SecondaryActivate for a middle one, Scroll for the wheel.
    void item_call(const char* method, GVariant* args) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(watcher.bus(), item.c_str(), watcher.item_path().c_str(),
                                                  "org.kde.StatusNotifierItem", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        ASSERT_TRUE(r) << method << ": " << (err ? err->message : "");
        g_variant_unref(r);
    }
    void activate() { item_call("Activate", g_variant_new("(ii)", 0, 0)); }
    std::optional<TopWindow> main_window() { return mapped_main(screen.windows_of(host->pid())); }
    // Closed as a window manager's close button does: with a tray host, main hides.
    void hide_main() {
        auto main = main_window();
        ASSERT_TRUE(main);
        ASSERT_TRUE(screen.request_close(main->xid));
        ASSERT_TRUE(eventually([&] { return !main_window(); }, 20s)) << host->log();
    }
    size_t mapped_titled(const std::string& title) {
        size_t n = 0;
        for (const auto& w : screen.windows_of(host->pid())) n += w.mapped && w.title == title;
        return n;
    }

    Screen screen;
    Watcher watcher;
    Sandbox box;
    std::unique_ptr<HostProcess> host;
    std::string item, path;
};

TEST_F(TrayMenuActions, ChoosingFloatingCaptureShowsTheCaptureWindow) {
    EXPECT_EQ(mapped_titled("Ivlo Capture"), 0u);
    choose("Floating Capture");
    EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo Capture") == 1; }, 20s)) << host->log();
}

// Whatever the feed answers here (no network: an error), each check ends in a
// box of its own, shown while the main window stays up and the host answers.
TEST_F(TrayMenuActions, EachCheckForUpdatesShowsItsOwnBoxWithoutHoldingTheHostUp) {
    // The splash and main carry the same title as the boxes and the splash
    // goes a moment after main shows, so boxes are counted apart from both.
    ASSERT_TRUE(eventually(
        [&] {
            auto ws = screen.windows_of(host->pid());
            return mapped_main(ws).has_value() && !mapped_splash(ws).has_value();
        },
        60s))
        << host->log();
    auto boxes = [&] {
        size_t n = 0;
        for (const auto& w : screen.windows_of(host->pid()))
            n += w.mapped && w.title == "Ivlo" && w.width < 640 && !(w.width == 420 && w.height == 280);
        return n;
    };
    ASSERT_EQ(boxes(), 0u);
    choose("Check for Updates\u2026");
    choose("Check for Updates\u2026");
    EXPECT_TRUE(eventually([&] { return boxes() == 2; }, 60s)) << host->log();
    // The boxes are open and the menu still acts: the main thread is not waiting on them.
    choose("Floating Chat");
    EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo Chat") == 1; }, 20s)) << host->log();
}

// Bounds go to the file as the window moves, and the quit waits for them: a
// chat window moved a moment before the tray's quit opens there at the next start.
TEST_F(TrayMenuActions, AChatWindowMovedJustBeforeQuittingOpensThereAfterARestart) {
    auto quit = entry_id(watcher.bus(), item, path, "Quit Ivlo");
    ASSERT_TRUE(quit);
    choose("Floating Chat");
    ASSERT_TRUE(eventually([&] { return mapped_window("Ivlo Chat").has_value(); }, 20s)) << host->log();
    auto chat = *mapped_window("Ivlo Chat");
    const int x = chat.x == 37 ? 53 : 37, y = 41;
    ASSERT_TRUE(screen.move_resize(chat.xid, x, y, chat.width, chat.height));
    ASSERT_TRUE(eventually(
        [&] {
            auto w = mapped_window("Ivlo Chat");
            return w && w->x == x && w->y == y;
        },
        5s));
    // Well inside the time a delayed save would still be waiting.
    std::this_thread::sleep_for(50ms);
    click(*quit);
    ASSERT_EQ(host->wait_exit(20s), 0) << host->log();

    start();
    if (HasFatalFailure()) return;
    choose("Floating Chat");
    ASSERT_TRUE(eventually([&] { return mapped_window("Ivlo Chat").has_value(); }, 20s)) << host->log();
    auto again = *mapped_window("Ivlo Chat");
    EXPECT_EQ(again.x, x);
    EXPECT_EQ(again.y, y);
    EXPECT_EQ(again.width, chat.width);
    EXPECT_EQ(again.height, chat.height);
}

// The menu a left click opens is the working menu: the keyboard chooses in it.
TEST_F(TrayMenuActions, ALeftClickShowsTheHiddenMainWindowAndOpensTheMenuAndAMiddleClickOrTheWheelDoNeither) {
    ASSERT_TRUE(eventually([&] { return main_window().has_value(); }, 60s)) << host->log();
    hide_main();
    item_call("SecondaryActivate", g_variant_new("(ii)", 0, 0));
    item_call("Scroll", g_variant_new("(is)", 120, "vertical"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(main_window()) << "a middle click or the wheel brought main up";
    EXPECT_EQ(screen.menus_shown(host->pid()), 0u) << "a middle click or the wheel opened the menu";
    item_call("Activate", g_variant_new("(ii)", 200, 150));
    EXPECT_TRUE(eventually([&] { return main_window().has_value(); }, 20s)) << host->log();
    EXPECT_TRUE(eventually([&] { return screen.menus_shown(host->pid()) == 1; }, 20s)) << "a left click opened no menu";
    run_shell("xdotool key Down Down Return");  // the second item that can be chosen
    EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo Capture") == 1; }, 20s)) << host->log();
    EXPECT_EQ(screen.menus_shown(host->pid()), 0u);
}

// A desktop with no handler for https (the system's shared data without its
// applications) and a real notification daemon on the session bus, drawing on
// the test's display.
class TrayLinkNotice : public TrayMenuActions {
  protected:
    void prepare() override {
        namespace fs = std::filesystem;
        const fs::path shared = box.root + "/share";
        fs::create_directories(shared);
        for (const auto& e : fs::directory_iterator("/usr/share"))
            if (e.path().filename() != "applications")
                fs::create_directory_symlink(e.path(), shared / e.path().filename());
        box.set_env("XDG_DATA_DIRS", shared.string());
        daemon = std::atoi(run_shell("dunst >/dev/null 2>&1 & echo $!").c_str());
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(eventually([&] { return run_shell("dunstctl count displayed 2>/dev/null").starts_with("0"); }, 20s))
            << "the notification daemon did not come up";
    }
    void TearDown() override {
        TrayMenuActions::TearDown();
        if (daemon > 0) kill(daemon, SIGTERM);
    }
    pid_t daemon = -1;
};

TEST_F(TrayLinkNotice, ALinkNoApplicationOpensIsToldInANotificationAndLeftOnTheClipboard) {
    ASSERT_TRUE(eventually([&] { return main_window().has_value(); }, 60s)) << host->log();
    choose("Help Center");
    ASSERT_TRUE(eventually([&] { return run_shell("dunstctl count displayed").starts_with("1"); }, 20s)) << host->log();
    std::this_thread::sleep_for(500ms);  // drawn, for the picture
    EXPECT_FALSE(screen.screenshot("tray-link-notification").empty());
    auto copied = screen.clipboard_text();
    ASSERT_TRUE(copied) << host->log();
    EXPECT_TRUE(copied->starts_with("https://")) << *copied;
    // Closed, the notification is in the daemon's history with the texts it showed.
    run_shell("dunstctl close-all");
    std::string history = run_shell("dunstctl history");
    EXPECT_NE(history.find("\"Couldn't open " + *copied + "\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"The address is copied to the clipboard.\""), std::string::npos) << history;
}

// The test build's host with the loopback feed: the start's check finds the
// running version, the tray's check then finds 1.3.0, signed by the feed's key.
class TrayUpdatePrompt : public TrayMenuActions {
  protected:
    void prepare() override {
        ASSERT_TRUE(a11y.started());
        // The box is read through the accessibility bus, so the host must join it.
        box.set_env("NO_AT_BRIDGE", std::nullopt);
        const std::string release = feed.path + "/ivlo-1.3.0";
        ivlo::fakes::write_file(release, "ivlo test release 1.3.0\n");
        auto pki = ivlo::fakes::make_pki(feed.path);
        auto key = ivlo::fakes::make_signing_key(feed.path, "release");
        std::string sig = ivlo::fakes::sign(key, release, false, ivlo::fakes::release_comment("1.3.0"));
        fw::Json routes = {
            {"/desktop/latest.json",
             fw::Json::array({{{"body", ivlo::fakes::manifest("1.2.94", "{{origin}}/pkg/ivlo-1.3.0", sig)}},
                              {{"body", ivlo::fakes::manifest("1.3.0", "{{origin}}/pkg/ivlo-1.3.0", sig)}}})},
            {"/pkg/ivlo-1.3.0", fw::Json::array({{{"bodyFile", release}}})},
        };
        server = std::make_unique<ivlo::fakes::UpdateServer>(pki, routes, feed.path, &key);
        box.set_env("IVLO_TEST_UPDATER_ENDPOINT", server->origin() + "/desktop/latest.json");
        box.set_env("IVLO_TEST_UPDATER_PUBKEY", key.config);
        box.set_env("IVLO_TEST_UPDATER_CA", pki.ca);
        box.set_env("no_proxy", std::string("127.0.0.1"));
        box.set_env("NO_PROXY", std::string("127.0.0.1"));
    }
    std::optional<ShownBox> prompt() {
        for (auto& b : boxes_of(host->pid()))
            if (!b.buttons.empty()) return b;
        return std::nullopt;
    }

    AccessibilityBus a11y;
    ivlo::fakes::TempDir feed{"ivlo-tray-feed"};
    std::unique_ptr<ivlo::fakes::UpdateServer> server;
};

TEST_F(TrayUpdatePrompt, ANewerReleaseIsOfferedWithInstallAndLaterAndLaterInstallsNothing) {
    ASSERT_TRUE(eventually([&] { return main_window().has_value(); }, 60s)) << host->log();
    ASSERT_FALSE(entry_id(watcher.bus(), item, path, "Update to 1.3.0\u2026")) << "the start already found it";
    choose("Check for Updates\u2026");
    ASSERT_TRUE(eventually([&] { return prompt().has_value(); }, 60s)) << host->log();
    auto shown = *prompt();
    // Cancelling button first, confirming one last, as the box lays them out.
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Later", "Install"}));
    bool asks = false;
    for (const auto& t : shown.texts)
        asks |= t == "Ivlo 1.3.0 is available (you have 1.2.94).\n\nInstall it now? Ivlo will restart.";
    EXPECT_TRUE(asks) << ::testing::PrintToString(shown.texts);
    // On the X side: a window of its own, titled as the product, beside main.
    EXPECT_TRUE(eventually([&] { return mapped_titled("Ivlo") == 2; }, 10s));
    std::this_thread::sleep_for(500ms);  // drawn, for the picture
    EXPECT_FALSE(screen.screenshot("tray-update-prompt").empty());

    // The found update rebuilt the menu; a left click on the icon still brings main up.
    EXPECT_TRUE(
        eventually([&] { return entry_id(watcher.bus(), item, path, "Update to 1.3.0\u2026").has_value(); }, 20s));
    hide_main();
    activate();
    EXPECT_TRUE(eventually([&] { return main_window().has_value(); }, 20s)) << host->log();
    EXPECT_TRUE(eventually([&] { return screen.menus_shown(host->pid()) == 1; }, 20s)) << "a left click opened no menu";
    run_shell("xdotool key Escape");

    ASSERT_TRUE(press_button(host->pid(), "Later"));
    EXPECT_TRUE(eventually([&] { return !prompt().has_value(); }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server->requests().count("/pkg/ivlo-1.3.0"), 0u) << "Later downloaded the package";
    EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace hosttest
