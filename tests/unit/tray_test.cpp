// The tray icon: shortcut hints, the menu in each state, its refreshes, the
// icon's events and the badge dot, with the tray's model read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fw/runtime.hpp"
#include "harness.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "states.hpp"
#include "tray.hpp"

namespace ivlo {
namespace {

using fw::Json;
using fw::log::Level;
using testing::Harness;
namespace fs = std::filesystem;

// Keeps the model like any tray; a test can make its native steps fail.
struct RecordingTray : fw::Tray {
    // Counts the attempts to set the icon, refused ones included, so a test can tell "no call was
    // made" from "the call failed".
    int icon_sets = 0;
    // Each flag is read at the moment of the call, so a test may flip it midway. For start-up
    // itself to fail, fail_create must be set before the app creates its tray.
    bool fail_create = false, fail_menu = false, fail_icon = false;

  protected:
    fw::Status native_create(const fw::TrayIconModel&) override {
        if (fail_create) return fw::Error("no notification area");
        return fw::ok();
    }
    fw::Status native_set_menu(const std::string&, const fw::Menu&) override {
        if (fail_menu) return fw::Error("menu refused");
        return fw::ok();
    }
    fw::Status native_set_icon(const std::string&, const fw::Image&) override {
        ++icon_sets;
        if (fail_icon) return fw::Error("image refused");
        return fw::ok();
    }
};

// An app under test together with its recording tray. The default arguments give an app whose tray
// is created at start-up; tray_fails makes that creation fail while the app still comes up.
struct TrayHost {
    // Must stay declared before h: members are built in this order, and the builder callback
    // passed to h already uses the tray.
    std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
    Harness h;
    explicit TrayHost(std::optional<fw::Context> ctx = std::nullopt, bool tray_fails = false)
        : h(
              true,
              [this, tray_fails](fw::Builder& b) {
                  tray->fail_create = tray_fails;
                  b.plugin(tray);
              },
              std::move(ctx)) {
        // The dot flag is reached without naming an app, so it would carry over from an earlier
        // host. Clearing it here lets each host start with the dot off.
        tray_dot_state() = false;
    }
    // Both readers return a copy of the tray's model as it is now and need the icon to exist. Keep
    // the copy in a local before taking pointers into it, as find_item does.
    fw::Menu menu() const { return tray->model(kTrayId).value().menu; }
    fw::Image icon() const { return tray->model(kTrayId).value().icon; }
};

// XDG_CONFIG_HOME has to be set, because getenv gives null otherwise and no path can be built from
// that.
std::string desktop_state_path() {
    return (fs::path(std::getenv("XDG_CONFIG_HOME")) / "Ombrel" / kDesktopStateFile).string();
}

void put_state(const std::string& json) {
    // A fresh configuration folder may lack the subfolder, and the stream would then fail to open
    // without an error.
    fs::create_directories(fs::path(desktop_state_path()).parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the app can read it. Earlier content is replaced.
    std::ofstream(desktop_state_path()) << json;
}

// Searches the top level only and skips separators and submenus even if their id matches. The
// pointer points into m and is valid only as long as m is; null means no such item.
const fw::MenuEntry* find_item(const fw::Menu& m, const std::string& id) {
    for (const auto& e : m)
        if (e.id == id && e.kind == fw::MenuEntry::Kind::Item) return &e;
    return nullptr;
}

std::string text_of(const fw::Menu& m, const std::string& id) {
    auto* e = find_item(m, id);
    // A missing item yields a marker text, so a comparison fails with a readable message instead
    // of dereferencing null.
    return e ? e->text : "<missing " + id + ">";
}

// One line per entry: "-" for a separator, else id|text|enabled|icon.
std::vector<std::string> lines(const fw::Menu& m) {
    std::vector<std::string> out;
    for (const auto& e : m) {
        // A submenu is printed like an item and its children are left out, so this suits flat
        // menus only.
        if (e.kind == fw::MenuEntry::Kind::Separator) out.push_back("-");
        else out.push_back(e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off") + (e.icon ? "|icon" : ""));
    }
    return out;
}

// The menu for the generated context with no stored shortcuts and no pending update. The part
// after a tab is the shortcut hint. Tests compare the whole list, so a change to the order, a
// label or a separator has to be repeated here.
const std::vector<std::string> kDefaultMenu = {
    "tray-version|Ivlo 1.2.94|off",
    "-",
    "tray-open|Open Ivlo\tAlt+Shift+E|on",
    "-",
    "tray-capture|Floating Capture\tAlt+Shift+K|on",
    "tray-capture-link|Capture Link\tAlt+Shift+P|on",
    "tray-chat|Floating Chat\tAlt+Shift+C|on",
    "tray-document|Floating Docs\tAlt+Shift+D|on",
    "-",
    "tray-help|Help Center|on",
    "tray-settings|Settings\u2026\tCtrl+,|on",
    "tray-check-updates|Check for Updates\u2026|on",
    "-",
    "tray-follow-x|Ivlo on X|on|icon",
    "tray-follow-instagram|Ivlo on Instagram|on|icon",
    "tray-follow-youtube|Ivlo on YouTube|on|icon",
    "tray-community|Community|on|icon",
    "-",
    "tray-quit|Quit Ivlo|on",
};

// ---- shortcut hints ----

TEST(TrayAccelerator, StoredTextsConvertToTheMenuHint) {
    // An empty `in` is a shortcut that was never stored; an empty `want` means no hint. The rules
    // the rows pin down: modifiers may come in any order and case but are written as Ctrl, Alt,
    // Shift, duplicates merge, and there must be exactly one key and no empty part. So "Alt+Win"
    // works with WIN as its key, while "Win+K" has two keys and gives nothing.
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> want;
    } cases[] = {
        {"Alt+Shift+K", "Alt+Shift+K"},
        {"shift+alt+k", "Alt+Shift+K"},
        {" Alt + Shift + K ", "Alt+Shift+K"},
        {"\u00a0Alt\u2003+\tK\n", "Alt+K"},  // Unicode white space is trimmed too
        {"Mod+,", "Ctrl+,"},
        {"Cmd+Option+Shift+Return", "Ctrl+Alt+Shift+Enter"},
        {"Command+Opt+Enter", "Ctrl+Alt+Enter"},
        {"Control+Ctrl+K", "Ctrl+K"},
        {"K+Alt", "Alt+K"},
        {"K", "K"},
        {"Alt+Delete", "Alt+Backspace"},
        {"Alt+Backspace", "Alt+Backspace"},
        {"Alt+ArrowUp", "Alt+Up"},
        {"Alt+up", "Alt+Up"},
        {"Ctrl+ARROWDOWN", "Ctrl+Down"},
        {"Ctrl+left", "Ctrl+Left"},
        {"Ctrl+ArrowRight", "Ctrl+Right"},
        {"Alt+Tab", "Alt+TAB"},
        {"Alt+F5", "Alt+F5"},
        {"Alt+Home", "Alt+HOME"},
        {"Alt+-", "Alt+-"},
        {"Ctrl+comma", "Ctrl+COMMA"},
        {"Alt+esc", "Alt+ESC"},
        {"Alt+Win", "Alt+WIN"},
        {"Alt+\u00df", "Alt+SS"},  // full upper-case mapping
        {"Alt+\u00c9", "Alt+\u00c9"},
        {"Alt+Shift", std::nullopt},
        {"Alt++K", std::nullopt},
        {"Alt+K+", std::nullopt},
        {"+K", std::nullopt},
        {"Alt+ +K", std::nullopt},
        {"Alt+K+J", std::nullopt},
        {"Win+K", std::nullopt},
        {"Super+K", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        // Compares optionals, so an empty string does not pass for "no hint".
        EXPECT_EQ(tray_accelerator_text(c.in), c.want);
    }
}

// A shortcut that cannot be converted is no error: "Alt+Shift" names no key, so the item is still
// built, without the tab.
TEST(TrayAccelerator, ItemsShowTheHintAfterATabOrTheLabelAlone) {
    TrayHost host;
    struct Case {
        const char* label;
        std::optional<std::string> shortcut;
        std::string want;
    } cases[] = {
        {"Settings\u2026", "Mod+,", "Settings\u2026\tCtrl+,"},
        {"Floating Capture", "alt+shift+k", "Floating Capture\tAlt+Shift+K"},
        {"Floating Capture", "Alt+Shift", "Floating Capture"},
        {"Quit Ivlo", std::nullopt, "Quit Ivlo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto item = shortcut_menu_item(host.h.app, "x", c.label, c.shortcut);
        ASSERT_TRUE(item.ok());
        EXPECT_EQ(item->text, c.want);
        EXPECT_TRUE(item->enabled);
        EXPECT_EQ(item->id, "x");
        EXPECT_FALSE(item->icon);
    }
}

// ---- the menu ----

TEST(TrayMenu, WithoutStateOrUpdateTheMenuShowsTheDefaults) {
    TrayHost host;
    auto model = host.tray->model(kTrayId);
    // Stops the test here, since the lines below dereference the model.
    ASSERT_TRUE(model);
    EXPECT_EQ(model->tooltip, "Ivlo");
    const auto& icon = host.h.app.context().default_window_icon;
    ASSERT_TRUE(icon);
    // The expected pixels come from the running app's context, which is where the tray takes its
    // image.
    EXPECT_EQ(model->icon.rgba, icon->rgba);
    EXPECT_EQ(lines(model->menu), kDefaultMenu);
}

TEST(TrayMenu, APendingUpdateAddsItsItemSecond) {
    TrayHost host;
    {
        // The enclosing block releases the lock before the refresh, which has to read this same
        // state.
        auto& p = host.h.app.state<PendingUpdate>();
        std::lock_guard lk(p.mu);
        p.version = "1.3.0";
    }
    refresh_tray_menu(host.h.app);
    auto want = kDefaultMenu;
    // Index 1 is directly after the version line and before the first separator, so the update
    // item joins the version's group.
    want.insert(want.begin() + 1, "tray-update|Update to 1.3.0\u2026|on");
    EXPECT_EQ(lines(host.menu()), want);
}

TEST(TrayMenu, StoredShortcutsShowWithTheOldDefaultMigratedPerField) {
    // Written before the host exists, because the menu is first built at start-up. The old default
    // "Mod+Shift+K" becomes Alt+Shift+K for capture only; the same text under chat is a user's
    // choice and stays Ctrl+Shift+K. The old main-window default is recognised despite its spaces
    // and lower case. "Alt+Shift" is not replaced by a default: its item just loses the hint.
    put_state(R"({"captureShortcut":"Mod+Shift+K","chatShortcut":"Mod+Shift+K","captureLinkShortcut":"K+Alt",
                 "documentShortcut":"Alt+Shift","focusMainShortcut":" mod+shift+e "})");
    TrayHost host;
    auto m = host.menu();
    EXPECT_EQ(text_of(m, "tray-capture"), "Floating Capture\tAlt+Shift+K");
    EXPECT_EQ(text_of(m, "tray-chat"), "Floating Chat\tCtrl+Shift+K");
    EXPECT_EQ(text_of(m, "tray-capture-link"), "Capture Link\tAlt+K");
    EXPECT_EQ(text_of(m, "tray-document"), "Floating Docs");
    EXPECT_EQ(text_of(m, "tray-open"), "Open Ivlo\tAlt+Shift+E");
}

TEST(TrayMenu, AnUnreadableStateBuildsTheDefaultMenu) {
    TrayHost host;
    // Writing a file first also creates the parent folders. It holds a shortcut that differs from
    // the default, so a menu built from it would not match.
    put_state(R"({"captureShortcut":"Ctrl+Alt+X"})");
    // The file has to go before a directory can take its name.
    fs::remove(desktop_state_path());
    fs::create_directories(desktop_state_path());  // reading it fails
    // Installed after start-up, so it records only what this one build logs.
    fw::log::CaptureSink sink;
    auto menu = build_tray_menu(host.h.app);
    ASSERT_TRUE(menu.ok()) << menu.error().text;
    EXPECT_EQ(lines(*menu), kDefaultMenu);
    // Falling back to the defaults must leave no log line that mentions the tray.
    EXPECT_FALSE(sink.contains_text("tray"));
}

TEST(TrayMenu, TheVersionLineShowsTheWholeSemanticVersion) {
    for (const char* v : {"1.2.94", "2.0.0-beta.1+build.7"}) {
        SCOPED_TRACE(v);
        fw::Context ctx = generated_context();
        // The version line is taken from the app's configuration, so changing it before the host
        // is built is enough. The second value checks that the pre-release and build parts are not
        // cut off.
        ctx.config.version = v;
        TrayHost host(ctx);
        EXPECT_EQ(lines(host.menu()).front(), std::string("tray-version|Ivlo ") + v + "|off");
    }
}

TEST(TrayMenu, ItemIconsAreGreyGlyphsOnATransparentGround) {
    TrayHost host;
    // Held in a local because find_item returns a pointer into it.
    const fw::Menu menu = host.menu();
    for (const char* id : {"tray-follow-x", "tray-follow-instagram", "tray-follow-youtube", "tray-community"}) {
        SCOPED_TRACE(id);
        auto* e = find_item(menu, id);
        ASSERT_TRUE(e && e->icon);
        EXPECT_EQ(e->icon->width, 32u);
        EXPECT_EQ(e->icon->height, 32u);
        // Four bytes per pixel, 4096 in all; the loop below steps through them in fours and relies
        // on this.
        ASSERT_EQ(e->icon->rgba.size(), 32u * 32u * 4u);
        int opaque = 0, partial = 0;
        for (size_t i = 0; i < e->icon->rgba.size(); i += 4) {
            const uint8_t* p = &e->icon->rgba[i];
            // The colour of a fully transparent pixel is never seen, so it is not checked.
            if (p[3] == 0) continue;
            // The grey must be exact on half-transparent pixels too, which means the colour is not
            // premultiplied by alpha. At alpha 128 a premultiplied red would be about 71 instead
            // of 142.
            EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{142, 142, 147}));
            if (p[3] == 255) ++opaque;
            else ++partial;
        }
        // Without a minimum, a fully transparent image would pass the loop above without checking
        // anything.
        EXPECT_GT(opaque, 20);
        EXPECT_GT(partial, 0);  // anti-aliased edges
    }
}

// The item is not built with its icon left out: the decoding error reaches the caller.
TEST(TrayMenu, PngDecodingRejectsBytesThatAreNoPng) {
    TrayHost host;
    auto bad = icon_menu_item(host.h.app, "x", "X", "not a png");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text.find("png"), std::string::npos);
}

// ---- refreshes ----

TEST(TrayRefresh, SettingTheDesktopStateShowsTheNewShortcutAtOnce) {
    TrayHost host;
    // No refresh is called here; the command itself has to bring the menu up to date.
    auto a = host.h.call("set_desktop_state", Json{{"captureShortcut", "Ctrl+Alt+X"}, {"chatShortcut", "Alt+Tab"}});
    ASSERT_TRUE(a->ok) << a->value.dump();
    auto m = host.menu();
    EXPECT_EQ(text_of(m, "tray-capture"), "Floating Capture\tCtrl+Alt+X");
    EXPECT_EQ(text_of(m, "tray-chat"), "Floating Chat\tAlt+TAB");
    // A field the command did not send keeps its default.
    EXPECT_EQ(text_of(m, "tray-open"), "Open Ivlo\tAlt+Shift+E");
}

TEST(TrayRefresh, AWorkerHandsTheNewMenuToTheMainThread) {
    TrayHost host;
    {
        auto& p = host.h.app.state<PendingUpdate>();
        std::lock_guard lk(p.mu);
        p.version = "1.3.0";
    }
    // Atomic because the worker sets it while the main thread polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        refresh_tray_menu(host.h.app);
        done = true;
    });
    // The main thread has to pump its queue while the worker runs; joining first would leave
    // nobody to take the menu over. EXPECT rather than ASSERT, because an early return would
    // destroy a thread that is still joinable and end the process.
    EXPECT_TRUE(host.h.driver.pump_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(text_of(host.menu(), "tray-update"), "Update to 1.3.0\u2026");
}

TEST(TrayRefresh, ARefusedMenuIsLoggedAndTheOldOneStays) {
    TrayHost host;
    {
        auto& p = host.h.app.state<PendingUpdate>();
        std::lock_guard lk(p.mu);
        p.version = "1.3.0";
    }
    // This refresh succeeds, so the menu differs from the default. Below, "the old menu stayed"
    // can then be told from "the menu was reset".
    refresh_tray_menu(host.h.app);
    // Makes the next menu differ from the current one, so a refused menu that slipped into the
    // model would show.
    put_state(R"({"captureShortcut":"Ctrl+Alt+X"})");
    host.tray->fail_menu = true;
    fw::log::CaptureSink sink;
    refresh_tray_menu(host.h.app);
    EXPECT_TRUE(sink.contains(Level::Warn, kLogTray, "tray menu refresh failed: menu refused"));
    auto m = host.menu();
    EXPECT_EQ(text_of(m, "tray-update"), "Update to 1.3.0\u2026");
    // The model is updated only when the native step succeeds, so it still shows the shortcut from
    // before the state file was written.
    EXPECT_EQ(text_of(m, "tray-capture"), "Floating Capture\tAlt+Shift+K");
}

TEST(TrayRefresh, WithoutATrayRefreshesAndTheCommandsSucceedSilently) {
    // Has to exist before the harness, since the warning is logged during start-up.
    fw::log::CaptureSink sink;
    Harness h;  // no tray facility: its creation fails at start-up
    EXPECT_TRUE(sink.contains(Level::Warn, kLog, "tray init failed: not available in this build: the tray"));
    // The start-up warning contains the word "tray" and would break the last check.
    sink.clear();
    auto a = h.call("set_desktop_state", Json{{"captureShortcut", "Ctrl+Alt+X"}});
    EXPECT_TRUE(a->ok) << a->value.dump();
    // The launcher badge has no session bus here; the dot step comes before it.
    (void)h.call("set_badge_count", Json{{"count", 3}});
    refresh_tray_menu(h.app);
    EXPECT_FALSE(sink.contains_text("tray"));
}

TEST(TrayCreate, WithoutADefaultIconThereIsNoTray) {
    fw::Context ctx = generated_context();
    // The default window icon is the tray's image, so without it creation stops with an error that
    // start-up logs and survives.
    ctx.default_window_icon.reset();
    fw::log::CaptureSink sink;
    TrayHost host(ctx);
    EXPECT_TRUE(sink.contains(Level::Warn, kLog, "tray init failed: asset not found: default window icon"));
    EXPECT_FALSE(host.tray->exists(kTrayId));
    sink.clear();
    refresh_tray_menu(host.h.app);
    // With no icon to paint this stores the value and nothing more. The next TrayHost clears it
    // again.
    set_tray_dot(host.h.app, true);
    EXPECT_FALSE(sink.contains_text("tray"));
}

// ---- the facility ----

TEST(TrayFacility, KeepsOneModelPerIdAndRefusesWhatDoesNotFit) {
    TrayHost host;
    auto& tray = *host.tray;
    fw::TrayIconConfig again;
    // The id is already taken by the app's own icon, so a second creation must be refused rather
    // than replace it.
    again.id = kTrayId;
    again.icon = host.icon();
    EXPECT_FALSE(tray.create(again).ok());

    // Setting a menu replaces the old one as a whole. The submenu checks that children keep their
    // order, kind and enabled state in the model.
    fw::Menu nested = {fw::menu_item("a", "A", true),
                       fw::submenu("more", "More", true, {fw::menu_item("b", "B", false), fw::menu_separator()})};
    ASSERT_TRUE(tray.set_menu(kTrayId, nested).ok());
    auto m = host.menu();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].kind, fw::MenuEntry::Kind::Submenu);
    ASSERT_EQ(m[1].children.size(), 2u);
    EXPECT_FALSE(m[1].children[0].enabled);
    EXPECT_EQ(m[1].children[1].kind, fw::MenuEntry::Kind::Separator);

    // The calls run while this array is being filled, in row order; the loop only examines their
    // results. The last row passes 100 bytes where a 32 by 32 image needs 32 * 32 * 4 = 4096.
    struct Case {
        const char* name;
        fw::Status status;
        const char* error;
    } cases[] = {
        {"menu of an unknown icon", tray.set_menu("other", {}), "tray icon not found: other"},
        {"image of an unknown icon", tray.set_icon("other", host.icon()), "tray icon not found: other"},
        {"pixels short of the size", tray.set_icon(kTrayId, fw::Image{32, 32, std::vector<uint8_t>(100)}),
         "the tray image's pixels do not match its size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.status.ok());
        EXPECT_EQ(c.status.error().text, c.error);
    }
    // The refused images must not have reached the model.
    EXPECT_EQ(host.icon().rgba, host.h.app.context().default_window_icon->rgba);
    // A choice for an icon that does not exist reaches no handler.
    tray.deliver_menu_event("other", "tray-quit");
    host.h.driver.settle();
    // The id "tray-quit" would end the app if it came from the real icon, so an unset exit code
    // shows that the event was dropped.
    EXPECT_FALSE(host.h.driver.exit_code());
}

// ---- the icon's events and the menu's choices ----

TEST(TrayEvents, OnlyALeftButtonReleaseBringsTheMainWindowUp) {
    using E = fw::TrayIconEvent;
    // Apart from the press row and the other buttons, the rows repeat the left button and the
    // released state, so that only the kind of event can make the difference.
    struct Case {
        const char* name;
        E ev;
        bool shows;
    } cases[] = {
        {"left release", {E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
        {"left press", {E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
        {"right release", {E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
        {"middle release", {E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
        {"double click", {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
        {"enter", {E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
        {"move", {E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
        {"leave", {E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case, because a window shown by one event would hide the failure of the
        // next.
        TrayHost host;
        auto main = host.h.app.get_window("main");
        ASSERT_TRUE(main);
        (void)main->minimize();
        host.tray->deliver_icon_event(kTrayId, c.ev);
        host.h.driver.settle();
        auto w = host.h.driver.window("main");
        EXPECT_EQ(w->visible, c.shows);
        EXPECT_EQ(w->focused, c.shows);
        // The window was minimized beforehand, so a left release has to restore it as well as show
        // it; the other events must leave it minimized.
        EXPECT_EQ(w->minimized, !c.shows);
    }
}

// Ids are compared whole: another case, a trailing space or a missing letter does nothing, and
// neither does the version line, which is only a label.
TEST(TrayEvents, QuitEndsWithZeroAndOnlyExactIdsAct) {
    struct Case {
        const char* id;
        bool quits;
    } cases[] = {{"tray-quit", true}, {"Tray-Quit", false},    {"tray-quit ", false},
                 {"tray-qui", false}, {"tray-version", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TrayHost host;
        host.tray->deliver_menu_event(kTrayId, c.id);
        host.h.driver.settle();
        // An unset code means the app is still running, which differs from having ended with 0.
        EXPECT_EQ(host.h.driver.exit_code(), c.quits ? std::optional<int>(0) : std::nullopt);
    }
}

// The menu's way to the main window, with the same visible result as a left release on the icon.
TEST(TrayEvents, OpenShowsAndFocusesTheMainWindow) {
    TrayHost host;
    host.tray->deliver_menu_event(kTrayId, "tray-open");
    host.h.driver.settle();
    auto w = host.h.driver.window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
}

// ---- the badge dot ----

int count_pixels(const fw::Image& img, const std::function<bool(const uint8_t*)>& pred) {
    int n = 0;
    // The bound i + 3 keeps the predicate inside the buffer: bytes at the end that do not make up
    // a full pixel are ignored. Each match adds 1.
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) n += pred(&img.rgba[i]);
    return n;
}

// Every pixel opaque grey with a per-pixel blue value, so a changed colour shows.
fw::Image plain_icon(uint32_t w, uint32_t h) {
    fw::Image img{w, h, {}};
    // Taking i modulo 200 keeps the value within a byte. With red 10 and green 20, no pixel can be
    // mistaken for the dot's red.
    for (uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {10, 20, static_cast<uint8_t>(i % 200), 255});
    return img;
}

// Pixels are stored row by row, four bytes each. There is no range check, so x and y must lie
// inside the image.
const uint8_t* pixel(const fw::Image& img, uint32_t x, uint32_t y) { return &img.rgba[(y * img.width + x) * 4]; }

// An exact match: a red blended with the icon at the dot's edge would not count.
bool is_red(const uint8_t* p) { return p[0] == 0xEF && p[1] == 0x44 && p[2] == 0x44 && p[3] == 0xFF; }

TEST(TrayDot, TheDotSitsInTheTopRightCornerWithAClearRing) {
    enum Want { Red, Clear, Same };
    // The dot and its ring touch the top and right edges. In the 64 by 48 case they reach 10.56 +
    // 2.88 = 13.44 from the centre, and 50.56 + 13.44 = 64. Distances are taken from a pixel's
    // middle: column 63 is 63.5 - 50.56 = 12.94 away, beyond the red but inside the ring, so
    // clear; column 36 is 14.06 away and stays the same.
    struct Case {
        uint32_t w, h;
        int red, clear;  // -1: not checked
        std::vector<std::tuple<uint32_t, uint32_t, Want>> probes;
    } cases[] = {
        {32,
         32,
         156,
         100,
         {{23, 8, Red}, {31, 8, Clear}, {31, 0, Same}, {14, 8, Clear}, {13, 8, Same}, {23, 18, Same}}},
        {16, 16, 37, 32, {{11, 4, Red}, {15, 4, Clear}, {15, 0, Same}}},
        // Lower bounds: r 3, ring 1, centre (6, 4).
        {10, 10, -1, -1, {{5, 3, Red}, {9, 4, Clear}, {9, 0, Same}, {2, 3, Clear}, {1, 3, Same}}},
        // Sized by the height: r 10.56, ring 2.88, centre (50.56, 13.44).
        {64, 48, -1, -1, {{50, 13, Red}, {63, 13, Clear}, {37, 13, Clear}, {36, 13, Same}, {50, 27, Same}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        fw::Image icon = plain_icon(c.w, c.h);
        fw::Image dot = paint_tray_dot(icon);
        ASSERT_EQ(dot.rgba.size(), icon.rgba.size());
        if (c.red >= 0) {
            EXPECT_EQ(count_pixels(dot, is_red), c.red);
            // The icon was opaque everywhere, so each transparent pixel found here was made by the
            // ring.
            EXPECT_EQ(count_pixels(dot, [](const uint8_t* p) { return p[3] == 0; }), c.clear);
        }
        for (auto [x, y, want] : c.probes) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const uint8_t* p = pixel(dot, x, y);
            const uint8_t* before = pixel(icon, x, y);
            if (want == Red) EXPECT_TRUE(is_red(p));
            if (want == Clear) {
                EXPECT_EQ(p[3], 0);
                EXPECT_TRUE(p[0] == before[0] && p[1] == before[1] && p[2] == before[2]);  // colour kept
            }
            if (want == Same) EXPECT_TRUE(std::equal(p, p + 4, before));
        }
    }
    // Nothing to paint in an empty image, and a short buffer is left alone.
    EXPECT_TRUE(paint_tray_dot(fw::Image{0, 32, {}}).rgba.empty());
    // Holds 31 rows, 3968 bytes, and then claims 32, which would need 4096. Painting by the
    // claimed size could run past the buffer.
    fw::Image shorter = plain_icon(32, 31);
    shorter.height = 32;
    EXPECT_EQ(paint_tray_dot(shorter).rgba, shorter.rgba);
}

TEST(TrayDot, TheBadgeCountSwitchesTheDotOnlyOnChange) {
    TrayHost host;
    const fw::Image plain = *host.h.app.context().default_window_icon;
    const fw::Image dotted = paint_tray_dot(plain);
    // If painting changed nothing, the comparisons below would pass whatever the app did.
    ASSERT_NE(plain.rgba, dotted.rgba);
    // The steps run in order on one host, and icon_sets is the running total. Zero and negative
    // counts both mean no dot, so going from -2 to 0 is no change.
    struct Step {
        int64_t count;
        bool dot;
        int icon_sets;
    } steps[] = {
        {0, false, 0},                 // already off at start
        {1, true, 1},   {5, true, 1},  // a second positive count changes nothing
        {-2, false, 2}, {0, false, 2}, {3, true, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.count);
        // The launcher badge has no session bus here; the dot step comes before it.
        (void)host.h.call("set_badge_count", Json{{"count", s.count}});
        EXPECT_EQ(host.tray->icon_sets, s.icon_sets);
        EXPECT_EQ(host.icon().rgba, s.dot ? dotted.rgba : plain.rgba);
    }
    // A menu refresh leaves the image alone.
    refresh_tray_menu(host.h.app);
    // The last step left the dot on, and a new menu must not bring back the plain image.
    EXPECT_EQ(host.icon().rgba, dotted.rgba);
    // The dot is painted on a copy. The context's icon has to stay plain, since switching the dot
    // off needs it.
    EXPECT_EQ(host.h.app.context().default_window_icon->rgba, plain.rgba);
}

TEST(TrayDot, AskingBeforeTheTrayExistsOrAFailedChangeKeepsTheNewValue) {
    TrayHost host(std::nullopt, true);
    auto& tray = *host.tray;
    const fw::Image plain = *host.h.app.context().default_window_icon;
    // Created after the host, so the warning about the failed start-up creation is not in it.
    fw::log::CaptureSink sink;

    // Asked for while there is no tray: stored, nothing painted, and once the
    // tray exists only a switch off and on again shows it.
    set_tray_dot(host.h.app, true);
    EXPECT_TRUE(tray_dot_state().load());
    tray.fail_create = false;
    ASSERT_TRUE(create_tray(host.h.app).ok());
    // The flag is already on, so this counts as no change even though the new icon is plain.
    set_tray_dot(host.h.app, true);
    EXPECT_EQ(tray.icon_sets, 0);
    EXPECT_EQ(host.icon().rgba, plain.rgba);
    // Turning the flag off makes the next call a real change, and that call paints the dot.
    set_tray_dot(host.h.app, false);
    set_tray_dot(host.h.app, true);
    EXPECT_EQ(host.icon().rgba, paint_tray_dot(plain).rgba);
    EXPECT_FALSE(sink.contains_text("tray"));

    // A refused image is logged; the value stays, so the same value again does nothing.
    tray.fail_icon = true;
    set_tray_dot(host.h.app, false);
    EXPECT_TRUE(sink.contains(Level::Warn, kLogTray, "tray dot update failed: image refused"));
    EXPECT_FALSE(tray_dot_state().load());
    // Taken after the refused call, which was counted too; only a further attempt could raise it.
    int sets = tray.icon_sets;
    set_tray_dot(host.h.app, false);
    EXPECT_EQ(tray.icon_sets, sets);
    // After the refusal the flag says off while the model still holds the dotted image.
    EXPECT_EQ(host.icon().rgba, paint_tray_dot(plain).rgba);
}

}  // namespace
}  // namespace ivlo
