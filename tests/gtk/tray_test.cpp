// The GTK backend's tray as a desktop's tray sees it. On a private session bus
// the test plays the StatusNotifierWatcher (on a thread and connection of its
// own, so that it can call the item while the application's loop runs), reads
// the item and its dbusmenu back, clicks it through the protocol, and takes
// the watcher away and back. Without a watcher, a real legacy tray (trayer)
// docks the GTK status icon, which is clicked with xdotool.
#include "fw/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "support/sni_watcher.hpp"

// POSIX leaves this declaration to the program. The array is handed to posix_spawnp below so that
// trayer inherits the test's own environment, its DISPLAY included.
extern char** environ;

namespace gtktest {
namespace {

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once even with
// a zero limit, and once more after the sleep that crosses the deadline. A condition that blocks
// stretches the limit, since the time is only looked at between polls.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

using FakeWatcher = support::SniWatcher;

// A picture whose every pixel differs, so that any mix-up of channels or rows shows.
fw::Image pattern(uint32_t size, uint8_t seed) {
    fw::Image img;
    img.width = img.height = size;
    // Bytes wrap at 256. With size 32 and seed 0 the pixel at x=1, y=2 is {7, 10, 3, 129}. The
    // seed shifts red alone, so pattern(32, 99) differs from pattern(32, 0) in every pixel. Alpha
    // runs from 128 to 159 at that size, so a lost or forced alpha shows too.
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            img.rgba.insert(img.rgba.end(), {uint8_t(x * 7 + seed), uint8_t(y * 5), uint8_t(x ^ y), uint8_t(128 + x)});
    return img;
}

// The image as the item's 32 px pixmap should carry it: ARGB, network order.
std::vector<uint8_t> argb(const fw::Image& img) {
    std::vector<uint8_t> out;
    // Alpha moves to the front and the colours follow unscaled: RGBA {7, 10, 3, 129} becomes {129,
    // 7, 10, 3}. A pixmap with colours premultiplied by alpha would not match.
    for (size_t i = 0; i < img.rgba.size(); i += 4)
        out.insert(out.end(), {img.rgba[i + 3], img.rgba[i], img.rgba[i + 1], img.rgba[i + 2]});
    return out;
}

// The order matters to the tests: "one" comes first so that Down and Return choose it, "off" sits
// at index 2 where it is later erased, and "pic" at index 3 is the entry whose id must survive
// that.
fw::Menu test_menu() {
    return {fw::menu_item("one", "One\tCtrl+Shift+K", true),
            fw::menu_separator(),
            fw::menu_item("off", "Off", false),
            fw::icon_menu_item("pic", "Picture", true, pattern(8, 1)),
            fw::submenu("more", "More", true, {fw::menu_item("inner", "Inner\tAlt+,", true)}),
            fw::menu_separator(),
            fw::menu_item("odd", "Odd_Name\tAlt+WIN", true)};
}

// One entry of a layout as a line: id-less, "-" for a separator, else
// label|on/off[|icon][|shortcut][>children].
std::string line_of(GVariant* node) {
    // A dbusmenu node is (id, properties, children), so child 1 is the property dictionary and
    // child 2 the array of child nodes.
    GVariant* props = g_variant_get_child_value(node, 1);
    GVariantDict d;
    g_variant_dict_init(&d, props);
    std::string out;
    const gchar* type = nullptr;
    if (g_variant_dict_lookup(&d, "type", "&s", &type) && std::string(type) == "separator") {
        out = "-";
    } else {
        // These are the protocol's defaults. An item may leave out a property that has its default
        // value, and a failed lookup leaves the variable as it was, so a missing "enabled" reads
        // as on. The "&s" strings are borrowed and have to be copied into the result before the
        // dictionary is cleared.
        const gchar* label = "";
        gboolean enabled = TRUE;
        g_variant_dict_lookup(&d, "label", "&s", &label);
        g_variant_dict_lookup(&d, "enabled", "b", &enabled);
        out = std::string(label) + (enabled ? "|on" : "|off");
        if (GVariant* png = g_variant_dict_lookup_value(&d, "icon-data", G_VARIANT_TYPE("ay"))) {
            gsize n = 0;
            auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(png, &n, 1));
            // Only the four-byte PNG signature is compared. The min keeps the read inside an array
            // shorter than that.
            out += std::string(bytes, std::min<gsize>(n, 4)) == "\x89PNG" ? "|icon" : "|not a png";
            g_variant_unref(png);
        }
        // A shortcut is a list of key combinations, each a list of key names; the first
        // combination is the one read. {"Control", "Shift", "K"} gives "|Control+Shift+K".
        if (GVariant* sc = g_variant_dict_lookup_value(&d, "shortcut", G_VARIANT_TYPE("aas"))) {
            GVariant* one = g_variant_get_child_value(sc, 0);
            const gchar** parts = g_variant_get_strv(one, nullptr);
            out += "|";
            for (size_t i = 0; parts[i]; ++i) out += (i ? "+" : "") + std::string(parts[i]);
            // g_variant_get_strv allocates just the pointer array. The strings belong to the
            // variant, so they are joined before it is released.
            g_free(parts);
            g_variant_unref(one);
            g_variant_unref(sc);
        }
    }
    g_variant_dict_clear(&d);
    g_variant_unref(props);
    GVariant* kids = g_variant_get_child_value(node, 2);
    if (g_variant_n_children(kids) > 0) {
        out += ">";
        // Children arrive wrapped in variants and are unwrapped before the recursion. The submenu
        // of the test menu comes out on its parent's line as "More|on>Inner|on|Alt+comma".
        for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
            GVariant* child = g_variant_get_child_value(kids, i);
            GVariant* inner = g_variant_get_variant(child);
            out += (i ? "," : "") + line_of(inner);
            g_variant_unref(inner);
            g_variant_unref(child);
        }
    }
    g_variant_unref(kids);
    return out;
}

// The two lists run in parallel: lines[i] and ids[i] describe the same top-level entry. Entries of
// a submenu are folded into their parent's line and have no id here.
struct Layout {
    std::vector<std::string> lines;
    std::vector<int32_t> ids;
};

// Asks for the tree from the root (id 0), to any depth (-1), with an empty name list meaning all
// properties. The reply is (revision, root node), hence child 1. A failed call gives an empty
// Layout, which then fails the caller's comparison instead of crashing.
Layout layout(FakeWatcher& w, const std::string& menu) {
    Layout out;
    GVariant* r = w.call(menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* child = g_variant_get_child_value(kids, i);
        GVariant* node = g_variant_get_variant(child);
        int32_t id = 0;
        g_variant_get_child(node, 0, "i", &id);
        out.ids.push_back(id);
        out.lines.push_back(line_of(node));
        g_variant_unref(node);
        g_variant_unref(child);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

// What the application heard from its tray icon.
struct Heard {
    // The tray's callbacks append while the driver thread polls and takes, so each method below
    // holds this lock for its whole access to the lists.
    std::mutex mu;
    std::vector<std::string> items, clicks;
    void item(const std::string& id) {
        std::lock_guard lk(mu);
        items.push_back(id);
    }
    // Flattens an event to text such as "left up". A button that is neither left nor right is
    // written as "middle", and a state other than Up as "down".
    void click(const fw::TrayIconEvent& ev) {
        using E = fw::TrayIconEvent;
        std::lock_guard lk(mu);
        clicks.push_back(std::string(ev.button == E::Button::Left    ? "left"
                                     : ev.button == E::Button::Right ? "right"
                                                                     : "middle") +
                         (ev.state == E::ButtonState::Up ? " up" : " down"));
    }
    // Counts without consuming, so that it can serve as a wait_until condition before the list is
    // taken.
    size_t items_heard() {
        std::lock_guard lk(mu);
        return items.size();
    }
    size_t clicks_heard() {
        std::lock_guard lk(mu);
        return clicks.size();
    }
    // Returns the list and empties it in one locked step, so an event that arrives meanwhile is
    // kept for the next take, and each comparison covers only what came since the last one.
    std::vector<std::string> take_items() {
        std::lock_guard lk(mu);
        return std::exchange(items, {});
    }
    std::vector<std::string> take_clicks() {
        std::lock_guard lk(mu);
        return std::exchange(clicks, {});
    }
};

// Both callbacks keep a reference to heard, which must outlive the tray. The tests declare it
// before the tray for that reason. The tooltip is also what the item test expects back as the
// Title property.
fw::TrayIconConfig config(Heard& heard) {
    fw::TrayIconConfig cfg;
    cfg.id = "fw-tray";
    cfg.icon = pattern(32, 0);
    cfg.tooltip = "Tip";
    cfg.menu = test_menu();
    cfg.on_menu_event = [&heard](const std::string& id) { heard.item(id); };
    cfg.on_icon_event = [&heard](const fw::TrayIconEvent& ev) { heard.click(ev); };
    return cfg;
}

// Whether one of our popup menus is mapped now (asked on the main thread).
bool menu_shown(const fw::App& app) {
    // GTK widgets may be touched on the main thread only, so the driver thread posts the question
    // there and blocks for the answer. A failed post counts as "not shown".
    auto r = app.post_and_wait<bool>([]() -> fw::Result<bool> {
        bool shown = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
            // GTK puts each popup menu in a toplevel window of its own with the GtkMenu as its
            // single child, so the child is tested, not the window. The list is ours to free, the
            // widgets in it are not.
            shown |= gtk_widget_get_mapped(w) && child && GTK_IS_MENU(child);
        }
        g_list_free(all);
        return shown;
    });
    return r.ok() && *r;
}

TEST(TrayItem, ATrayHostReadsClicksAndChoosesThroughTheProtocol) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.bus()) << "no private session bus";
    // The name is taken before the application starts, so a watcher is already there when the tray
    // is created.
    ASSERT_TRUE(watcher.own());
    Heard heard;
    auto tray = fw::gtk::make_tray();
    TestApp t;
    t.facilities.push_back(tray);
    std::thread driver;
    t.on_setup = [&](fw::App& app) {
        ASSERT_TRUE(tray->create(config(heard)).ok());
        // The thread works on the test's locals by reference, which holds because it is joined
        // before they go. app is copied, since the parameter is a reference handed in for the
        // setup call. An ASSERT_ that fails in here leaves this lambda only, and skips the posted
        // exit at its end.
        driver = std::thread([&, app] {
            ASSERT_TRUE(wait_until([&] { return watcher.registrations() == 1; }, 20s)) << "the item never registered";
            // A property that can't be read gives "", so it shows up as a failed comparison. The
            // string is copied before its variant is released.
            auto text = [&](const char* name) {
                GVariant* v = watcher.property(name);
                std::string s = v ? g_variant_get_string(v, nullptr) : "";
                if (v) g_variant_unref(v);
                return s;
            };
            EXPECT_EQ(text("Id"), "fw-tray");
            EXPECT_EQ(text("Title"), "Tip");
            EXPECT_EQ(text("Category"), "ApplicationStatus");
            EXPECT_EQ(text("Status"), "Active");
            if (GVariant* v = watcher.property("ToolTip")) {
                // The fields are icon name, pixmaps, title and text. FALSE leaves out type
                // annotations, so the empty pixmap array prints as a bare [].
                gchar* shown = g_variant_print(v, FALSE);
                EXPECT_STREQ(shown, "('', [], 'Tip', '')");
                g_free(shown);
                g_variant_unref(v);
            }
            // Returns the widths in the order sent and copies the 32 px entry's bytes to at32,
            // which stays untouched if there is none. Each entry must be square with four bytes a
            // pixel, 4096 bytes at 32 px. A null property gives an empty list.
            auto pixmaps = [&](std::vector<uint8_t>* at32) {
                std::vector<int> sizes;
                GVariant* v = watcher.property("IconPixmap");
                for (gsize i = 0; v && i < g_variant_n_children(v); ++i) {
                    gint32 w = 0, h = 0;
                    GVariant* bytes = nullptr;
                    g_variant_get_child(v, i, "(ii@ay)", &w, &h, &bytes);
                    EXPECT_EQ(w, h);
                    EXPECT_EQ(g_variant_get_size(bytes), size_t(w) * h * 4);
                    sizes.push_back(w);
                    if (w == 32) {
                        gsize n = 0;
                        auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
                        at32->assign(p, p + n);
                    }
                    g_variant_unref(bytes);
                }
                if (v) g_variant_unref(v);
                return sizes;
            };
            std::vector<uint8_t> at32;
            EXPECT_EQ(pixmaps(&at32), (std::vector<int>{16, 22, 24, 32, 48}));
            // The icon was set at 32 px, so this size needs no scaling and can be compared byte
            // for byte. The other sizes are checked for their dimensions alone.
            EXPECT_EQ(at32, argb(pattern(32, 0)));

            GVariant* mp = watcher.property("Menu");
            ASSERT_TRUE(mp);
            const std::string menu = g_variant_get_string(mp, nullptr);
            g_variant_unref(mp);
            Layout l = layout(watcher, menu);
            // The text after a tab becomes the shortcut, with Ctrl spelled Control and "," spelled
            // comma. "Alt+WIN" yields no shortcut, so that label keeps its tab and text. The
            // underscore is doubled because a single one marks an access key in dbusmenu.
            EXPECT_EQ(l.lines, (std::vector<std::string>{"One|on|Control+Shift+K", "-", "Off|off", "Picture|on|icon",
                                                         "More|on>Inner|on|Alt+comma", "-", "Odd__Name\tAlt+WIN|on"}));

            // Each entry clicked: the enabled items are chosen, nothing else is.
            for (int32_t id : l.ids)
                if (GVariant* r = watcher.call(menu, "com.canonical.dbusmenu", "Event",
                                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
                    g_variant_unref(r);
            // Seven entries were clicked and three should answer: the two separators, the disabled
            // entry and the submenu's parent stay silent.
            EXPECT_TRUE(wait_until([&] { return heard.items_heard() >= 3; }, 5s));
            // Time for an unwanted fourth choice to arrive; comparing as soon as the third is in
            // would miss it.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(heard.take_items(), (std::vector<std::string>{"one", "pic", "odd"}));

            // A left click is Activate, and opens the menu after it; a middle click
            // and the wheel do nothing.
            for (auto [method, args] : {std::pair{"SecondaryActivate", g_variant_new("(ii)", 5, 5)},
                                        std::pair{"Scroll", g_variant_new("(is)", 120, "vertical")}})
                if (GVariant* r = watcher.call(watcher.item_path(), "org.kde.StatusNotifierItem", method, args))
                    g_variant_unref(r);
            // The absence of a menu can't be waited for, so a fixed pause gives a wrong one time
            // to appear.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(menu_shown(app)) << "a middle click or the wheel opened the menu";
            if (GVariant* r = watcher.call(watcher.item_path(), "org.kde.StatusNotifierItem", "Activate",
                                           g_variant_new("(ii)", 5, 5)))
                g_variant_unref(r);
            EXPECT_TRUE(wait_until([&] { return heard.clicks_heard() > 0; }, 5s));
            EXPECT_TRUE(wait_until([&] { return menu_shown(app); }, 5s)) << "a left click opened no menu";
            std::this_thread::sleep_for(300ms);
            // The clicks were not taken before this point, so the exact match also shows that the
            // middle click and the wheel reported none. Activate is one call for a whole click, so
            // there is no "left down" as with the docked icon below.
            EXPECT_EQ(heard.take_clicks(), (std::vector<std::string>{"left up"}));
            run_command("xdotool key Escape");
            // The menu has to be gone before the next step, or the check after ContextMenu could
            // see this one.
            EXPECT_TRUE(wait_until([&] { return !menu_shown(app); }, 5s));

            // ContextMenu: our own menu opens at the spot, and works from the keyboard.
            if (GVariant* r = watcher.call(watcher.item_path(), "org.kde.StatusNotifierItem", "ContextMenu",
                                           g_variant_new("(ii)", 200, 200)))
                g_variant_unref(r);
            EXPECT_TRUE(wait_until([&] { return menu_shown(app); }, 5s)) << "no menu opened";
            // A mapped menu may not have the keyboard yet, and keys sent too early would be lost.
            std::this_thread::sleep_for(300ms);
            run_command("xdotool key Down Return");
            EXPECT_TRUE(wait_until([&] { return heard.items_heard() > 0; }, 5s));
            EXPECT_EQ(heard.take_items(), (std::vector<std::string>{"one"}));
            EXPECT_EQ(heard.take_clicks(), (std::vector<std::string>{"right up"}));

            // A new image is announced with NewIcon and read back at 32 px as set;
            // a new menu with LayoutUpdated, its items keeping their ids.
            const int icons = watcher.signals("NewIcon"), layouts = watcher.signals("LayoutUpdated");
            EXPECT_TRUE(tray->set_icon("fw-tray", pattern(32, 99)).ok());
            EXPECT_TRUE(wait_until([&] { return watcher.signals("NewIcon") == icons + 1; }, 5s));
            pixmaps(&at32);
            // If no 32 px entry came back, at32 would still hold the first pattern and the
            // comparison would fail.
            EXPECT_EQ(at32, argb(pattern(32, 99)));
            fw::Menu shorter = test_menu();
            // Removes "off". Six entries remain and Picture moves from index 3 to index 2, so its
            // id is compared across those two positions.
            shorter.erase(shorter.begin() + 2);
            EXPECT_TRUE(tray->set_menu("fw-tray", shorter).ok());
            EXPECT_TRUE(wait_until([&] { return watcher.signals("LayoutUpdated") == layouts + 1; }, 5s));
            Layout after = layout(watcher, menu);
            ASSERT_EQ(after.ids.size(), 6u);
            EXPECT_EQ(after.ids[0], l.ids[0]);
            EXPECT_EQ(after.ids[2], l.ids[3]) << "Picture changed its id";

            // The watcher goes (a panel quits) and comes back (restarted): the item
            // registers again, and the tray host is told gone and back meanwhile.
            EXPECT_EQ(tray->host(), fw::TrayHost::Present);
            EXPECT_TRUE(watcher.release());
            // No legacy tray is started in this test, so nothing takes the icon over and the host
            // becomes Absent.
            EXPECT_TRUE(wait_until([&] { return tray->host() == fw::TrayHost::Absent; }, 5s));
            EXPECT_TRUE(watcher.own());
            // registrations() is a running total: 1 from the start, 2 once the item has registered
            // with the returned watcher.
            EXPECT_TRUE(wait_until([&] { return watcher.registrations() == 2; }, 5s)) << "no new registration";
            EXPECT_EQ(tray->host(), fw::TrayHost::Present);
            // The menu still answers at the same object path, with the six entries set before the
            // watcher left.
            EXPECT_EQ(layout(watcher, menu).lines.size(), 6u);
            // The exit is posted so that it runs in the application's loop. The lambda is mutable
            // because exit is called on its own copy of app.
            app.post([app]() mutable { app.exit(0); });
        });
    };
    EXPECT_EQ(t.run(90s), 0);
    // If create failed, the setup returned before the thread started and there is nothing to join.
    // Otherwise the join is required: destroying a joinable std::thread ends the process.
    if (driver.joinable()) driver.join();
}

// A real legacy tray with no watcher on the bus: the icon docks there, a left
// click is the left click and opens the menu, a right click only opens the menu.
// trayer along the top edge, gone with the test.
class Trayer {
  public:
    Trayer() {
        // posix_spawnp takes pointers to non-const char, so the arguments are writable arrays and
        // not string literals.
        char arg0[] = "trayer", a1[] = "--edge", a2[] = "top", a3[] = "--align", a4[] = "left", a5[] = "--height",
             a6[] = "32", a7[] = "--widthtype", a8[] = "request", a9[] = "--SetDockType", a10[] = "false";
        char* argv[] = {arg0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, nullptr};
        // The function returns an error number and may leave the pid unspecified on failure, so it
        // is set back to 0, the value that started() and the destructor read as "not running".
        if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        // Waits for the window, so that the tray is up before a test creates its icon.
        if (pid_) wait_until([] { return !run_command("xdotool search --class trayer").empty(); }, 10s);
    }
    ~Trayer() {
        if (!pid_) return;
        kill(pid_, SIGTERM);
        // Reaps the child, and makes sure that this trayer has ended before a later test starts
        // its own.
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

// The docked icon's window (the status icon's plug carries the icon's id as its class).
std::string docked_icon() { return run_command("xdotool search --onlyvisible --classname fw-tray | head -1"); }

TEST(TrayLegacy, AnXEmbedTrayDocksTheIconAndItsClicksWork) {
    Trayer trayer;
    ASSERT_TRUE(trayer.started()) << "trayer is not installed";

    Heard heard;
    auto tray = fw::gtk::make_tray();
    TestApp t;
    t.facilities.push_back(tray);
    std::thread driver;
    t.on_setup = [&](fw::App& app) {
        ASSERT_TRUE(tray->create(config(heard)).ok());
        driver = std::thread([&, app] {
            EXPECT_TRUE(wait_until([&] { return tray->host() == fw::TrayHost::Present; }, 10s)) << "never docked";
            std::string xid;
            // The condition stores what it finds, so xid holds the last search result whether or
            // not the wait succeeded; the ASSERT_ below decides.
            wait_until([&] { return !(xid = docked_icon()).empty(); }, 5s);
            ASSERT_FALSE(xid.empty()) << "no docked icon window";
            capture_screen("tray-legacy-docked");
            // The coordinates count from the icon window's corner, so it doesn't matter where the
            // tray has placed it. Button 1 is the left one, and 3 further down the right.
            run_command("xdotool mousemove --window " + xid + " 8 8 click 1");
            EXPECT_TRUE(wait_until([&] { return heard.clicks_heard() >= 2; }, 5s));
            // A docked icon gets real pointer events, so the press and the release are each
            // reported.
            EXPECT_EQ(heard.take_clicks(), (std::vector<std::string>{"left down", "left up"}));
            EXPECT_TRUE(wait_until([&] { return menu_shown(app); }, 5s)) << "a left click opened no menu";
            run_command("xdotool key Escape");
            EXPECT_TRUE(wait_until([&] { return !menu_shown(app); }, 5s));

            run_command("xdotool mousemove --window " + xid + " 8 8 click 3");
            EXPECT_TRUE(wait_until([&] { return menu_shown(app); }, 5s)) << "a right click opened no menu";
            std::this_thread::sleep_for(300ms);
            capture_screen("tray-legacy-menu");
            run_command("xdotool key Down Return");
            EXPECT_TRUE(wait_until([&] { return heard.items_heard() > 0; }, 5s));
            EXPECT_EQ(heard.take_items(), (std::vector<std::string>{"one"}));
            app.post([app]() mutable { app.exit(0); });
        });
    };
    EXPECT_EQ(t.run(60s), 0);
    if (driver.joinable()) driver.join();
}

// A desktop whose watcher goes while a legacy tray runs: the icon docks there
// until the watcher is back, and then leaves it for the registered item.
TEST(TrayHandover, TheIconMovesToTheLegacyTrayWhileNoWatcherIsThere) {
    // Both kinds of tray are there before the icon is created, so the first checks show that the
    // watcher is preferred.
    Trayer trayer;
    ASSERT_TRUE(trayer.started()) << "trayer is not installed";
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.bus()) << "no private session bus";
    ASSERT_TRUE(watcher.own());
    Heard heard;
    auto tray = fw::gtk::make_tray();
    TestApp t;
    t.facilities.push_back(tray);
    std::thread driver;
    t.on_setup = [&](fw::App& app) {
        ASSERT_TRUE(tray->create(config(heard)).ok());
        driver = std::thread([&, app] {
            EXPECT_TRUE(wait_until([&] { return watcher.registrations() == 1; }, 20s));
            // Gives an icon that docks by mistake time to show up before the search for it.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(docked_icon(), "") << "docked while the watcher is there";
            EXPECT_TRUE(watcher.release());
            EXPECT_TRUE(wait_until([&] { return !docked_icon().empty(); }, 10s)) << "never docked";
            // With the legacy tray to take the icon over, the host reads Present even though the
            // watcher is gone, unlike in the item test.
            EXPECT_EQ(tray->host(), fw::TrayHost::Present);
            EXPECT_TRUE(watcher.own());
            EXPECT_TRUE(wait_until([&] { return watcher.registrations() == 2; }, 10s));
            // Registering and leaving the legacy tray are waited for separately, as the docked
            // window may outlast the new registration for a moment.
            EXPECT_TRUE(wait_until([&] { return docked_icon().empty(); }, 10s)) << "still docked beside the item";
            EXPECT_EQ(tray->host(), fw::TrayHost::Present);
            app.post([app]() mutable { app.exit(0); });
        });
    };
    EXPECT_EQ(t.run(60s), 0);
    if (driver.joinable()) driver.join();
}

}  // namespace
}  // namespace gtktest
