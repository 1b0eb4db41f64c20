// The host's tray item as a desktop's tray sees it: the test owns the
// StatusNotifierWatcher name on a private session bus, starts the real host,
// waits for its item to register, reads the item's properties and its
// exported menu (the shortcut hints as dbusmenu shortcuts), and chooses
// "Quit Ivlo" through the menu's D-Bus interface.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sni_watcher.hpp"

// Runs one real host process against a watcher that the test itself serves on the session bus. The
// watcher object is exported and its name claimed before the host is spawned, so the host finds a
// tray when it looks for one. The registration callback stores the caller's address in a shared
// Watcher, and the later property reads and menu calls are sent to that address. Callbacks run on
// the test's own thread, and only while spin_until turns the default main context, so no lock is
// needed. The menu is flattened to text lines for one comparison, and clicking its last entry must
// end the process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Both fields stay empty until an item registers, and a non-empty service is the signal the test
// waits for. The sender is the caller's bus name; service is then used as the object path in calls
// to it.
struct Watcher {
    std::string sender, service;
};

// Serves each method call on the watcher object. A registration is recorded, and a later one would
// overwrite the earlier.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // The & form borrows the string from params without copying it, so it must be copied into
        // the Watcher before this callback returns.
        g_variant_get(params, "(&s)", &service);
        w->sender = sender;
        w->service = service;
    }
    // Other methods get the same empty reply, so a caller is not left waiting for its timeout.
    // This call also takes over the invocation, which must not be touched afterwards.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Answers property reads on the watcher. The two fixed properties tell the item that a tray host
// is present; any other name yields the list of registered items.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                 gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Bus name and path are joined into one string: sender :1.7 with service /Item gives
    // ":1.7/Item". Before a registration the list is empty, which the builder can still express
    // because its type is given up front.
    if (!w->service.empty()) g_variant_builder_add(&b, "s", (w->sender + w->service).c_str());
    return g_variant_builder_end(&b);
}

// Polls done about every 5 ms and dispatches pending bus traffic between polls. The condition is
// tested before the deadline, so one that comes true during the last sleep still counts. The limit
// cannot interrupt done itself: a blocking call inside it can overrun.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking. With TRUE a quiet bus could hold the loop here
        // past its deadline.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    return true;
}

// Reads one property through the standard Get call and unwraps it. The caller owns the returned
// variant and must unref it. On an error the failure is recorded, naming the property, and nullptr
// comes back, so the remaining checks still run.
GVariant* item_property(GDBusConnection* bus, const Watcher& w, const char* name) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus, w.sender.c_str(), w.service.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        ADD_FAILURE() << name << ": " << err->message;
        g_error_free(err);
        return nullptr;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

std::string string_property(GDBusConnection* bus, const Watcher& w, const char* name) {
    GVariant* v = item_property(bus, w, name);
    if (!v) return "";
    // The pointer belongs to the variant, so the text is copied before the unref.
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
}

// One visible menu item. The id is what a click has to name; the line is what gets compared. A
// shortcut, when present, is the last part, as in "Settings…|on|Control+comma".
struct Entry {
    int32_t id;
    std::string line;  // "-" for a separator, else label|on/off[|icon]
};

// Turns a GetLayout reply, a revision number followed by the root node, into entries in menu
// order. Only the root's direct children are read; submenus are not descended into, and hidden
// items are dropped.
std::vector<Entry> menu_entries(GVariant* layout) {
    // (ia{sv}av): the root, whose children are the items.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<Entry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children travel as an array of variants, so each has to be unboxed before its id and
        // properties can be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int32_t id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        GVariantDict d;
        g_variant_dict_init(&d, props);
        const gchar* type = nullptr;
        // A lookup that finds nothing leaves its variable alone. These starting values are
        // therefore the dbusmenu defaults for properties an item leaves out: enabled, and visible
        // below.
        const gchar* label = "";
        gboolean enabled = TRUE;
        g_variant_dict_lookup(&d, "type", "&s", &type);
        g_variant_dict_lookup(&d, "label", "&s", &label);
        g_variant_dict_lookup(&d, "enabled", "b", &enabled);
        bool icon = g_variant_dict_contains(&d, "icon-data");
        std::string keys;
        if (GVariant* sc = g_variant_dict_lookup_value(&d, "shortcut", G_VARIANT_TYPE("aas"))) {
            for (gsize k = 0; k < g_variant_n_children(sc); ++k) {
                GVariant* one = g_variant_get_child_value(sc, k);
                gsize n = 0;
                // The array is allocated but its strings still belong to the variant, so g_free
                // releases the array alone. The parts Alt, Shift and E become "Alt+Shift+E".
                const gchar** parts = g_variant_get_strv(one, &n);
                for (gsize j = 0; j < n; ++j) keys += (j ? "+" : "") + std::string(parts[j]);
                g_free(parts);
                g_variant_unref(one);
            }
            g_variant_unref(sc);
        }
        bool visible = TRUE;
        // The lookup writes a gboolean, which is int-sized, so it needs a variable of that type
        // and not a bool.
        gboolean vis = TRUE;
        if (g_variant_dict_lookup(&d, "visible", "b", &vis)) visible = vis;
        if (visible) {
            if (type && std::string(type) == "separator") out.push_back({id, "-"});
            else
                out.push_back({id, std::string(label) + "|" + (enabled ? "on" : "off") + (icon ? "|icon" : "") +
                                       (keys.empty() ? "" : "|" + keys)});
        }
        // type and label borrow from these variants, so the entry's text is built before they are
        // released.
        g_variant_dict_clear(&d);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
}

TEST(TrayItem, RegistersWithTheWatcherAndExportsItsMenu) {
    const char* binary = std::getenv("IVLO_HOST_BINARY");
    ASSERT_TRUE(binary) << "IVLO_HOST_BINARY is not set";
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus) << err->message;

    Watcher w;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(support::kSniWatcherXml, &err);
    ASSERT_TRUE(node) << err->message;
    GDBusInterfaceVTable vt{on_call, on_get, nullptr, {}};
    // The callbacks receive the address of w, a local, so the main context may be turned only
    // while this function is running. An id of 0 means the registration failed.
    ASSERT_GT(
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vt, &w, nullptr, &err),
        0u);
    GVariant* own =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_TRUE(own) << err->message;
    g_variant_unref(own);

    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/ivlo-tray-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string root = tmpl;
    // The host's environment is built from nothing, so the user's own settings cannot leak in. The
    // memory backend keeps GSettings from reading or writing the real desktop's values.
    std::vector<std::string> env_s = {"IVLO_LOG=info", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    for (const char* d : {"config", "data", "cache", "run", "home"}) fs::create_directories(root + "/" + d);
    // The XDG rules require the runtime directory to be accessible by its owner alone, whatever
    // the umask produced.
    fs::permissions(root + "/run", fs::perms::owner_all);
    env_s.push_back("XDG_CONFIG_HOME=" + root + "/config");
    env_s.push_back("XDG_DATA_HOME=" + root + "/data");
    env_s.push_back("XDG_CACHE_HOME=" + root + "/cache");
    env_s.push_back("XDG_RUNTIME_DIR=" + root + "/run");
    env_s.push_back("HOME=" + root + "/home");
    // The bus address must pass through, or the host would look for its watcher on another bus.
    // Unset variables are left out, not passed as empty.
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = std::getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into the strings of env_s. Adding to env_s after this point could move
    // the strings and leave envp dangling.
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = binary;
    char* argv[] = {prog.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary, nullptr, nullptr, argv, envp.data()), 0);

    ASSERT_TRUE(spin_until([&] { return !w.service.empty(); }, std::chrono::seconds(60)))
        << "the host's item never registered";

    EXPECT_EQ(string_property(bus, w, "Id"), "ivlo-tray");
    EXPECT_EQ(string_property(bus, w, "Title"), "Ivlo");
    EXPECT_EQ(string_property(bus, w, "Status"), "Active");
    EXPECT_EQ(string_property(bus, w, "Category"), "ApplicationStatus");
    // A left click is the item's own, so that the tray host calls Activate.
    if (GVariant* v = item_property(bus, w, "ItemIsMenu")) {
        EXPECT_FALSE(g_variant_get_boolean(v));
        g_variant_unref(v);
    }
    if (GVariant* v = item_property(bus, w, "ToolTip")) {
        const gchar* title = nullptr;
        // ToolTip is a structure of icon name, icon pixmaps, title and text, so child 2 is the
        // title.
        g_variant_get_child(v, 2, "&s", &title);
        EXPECT_STREQ(title, "Ivlo");
        g_variant_unref(v);
    }
    // The image travels in the property at each size; no file is written for it.
    if (GVariant* v = item_property(bus, w, "IconPixmap")) {
        // Each entry is width, height and pixels at four bytes each; the digit after the colon is
        // 1 when the byte count fits. A 16x16 image needs 1024 bytes and gives "16x16:1".
        std::vector<std::string> sizes;
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            gint32 pw = 0, ph = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(v, i, "(ii@ay)", &pw, &ph, &bytes);
            sizes.push_back(std::to_string(pw) + "x" + std::to_string(ph) + ":" +
                            std::to_string(g_variant_get_size(bytes) == size_t(pw) * ph * 4));
            g_variant_unref(bytes);
        }
        g_variant_unref(v);
        EXPECT_EQ(sizes, (std::vector<std::string>{"16x16:1", "22x22:1", "24x24:1", "32x32:1", "48x48:1"}));
    }
    // A failed read also yields an empty string, but item_property has then already recorded a
    // failure, so the test cannot pass by accident.
    EXPECT_EQ(string_property(bus, w, "IconName"), "");
    for (const auto& e : fs::directory_iterator(root + "/run"))
        EXPECT_EQ(e.path().filename().string().find("tray"), std::string::npos) << e.path();

    GVariant* menu_path = item_property(bus, w, "Menu");
    ASSERT_TRUE(menu_path);
    std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);

    std::vector<Entry> entries;
    // The menu may be exported before it is filled, so the layout is fetched again until it is
    // complete. The result of the wait is ignored on purpose: the comparison below then shows
    // which lines differ.
    spin_until(
        [&] {
            GVariant* layout =
                g_dbus_connection_call_sync(bus, w.sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!layout) return false;
            entries = menu_entries(layout);
            g_variant_unref(layout);
            // Must equal the number of lines in want. Otherwise the loop runs its full 20 seconds
            // before the comparison is made.
            return entries.size() == 19;
        },
        std::chrono::seconds(20));
    std::vector<std::string> lines;
    for (const auto& e : entries) lines.push_back(e.line);
    const std::vector<std::string> want = {
        "Ivlo 1.2.94|off",
        "-",
        "Open Ivlo|on|Alt+Shift+E",
        "-",
        "Floating Capture|on|Alt+Shift+K",
        "Capture Link|on|Alt+Shift+P",
        "Floating Chat|on|Alt+Shift+C",
        "Floating Docs|on|Alt+Shift+D",
        "-",
        "Help Center|on",
        "Settings\u2026|on|Control+comma",
        "Check for Updates\u2026|on",
        "-",
        "Ivlo on X|on|icon",
        "Ivlo on Instagram|on|icon",
        "Ivlo on YouTube|on|icon",
        "Community|on|icon",
        "-",
        "Quit Ivlo|on",
    };
    EXPECT_EQ(lines, want);

    // Choosing "Quit Ivlo" through the exported menu ends the host with 0.
    int status = -1;
    // Without entries there is nothing to click; the host then keeps running and is ended by the
    // check below.
    if (!entries.empty()) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, w.sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", entries.back().id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        EXPECT_TRUE(r) << (err ? err->message : "");
        if (r) g_variant_unref(r);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) g_usleep(20000);
    }
    // If the loop above already reaped the child, this waitpid returns -1 and status keeps the
    // value from there, so control goes to the else branch. A return of 0 means the host is still
    // running, and it is killed and reaped so that no process is left behind.
    if (waitpid(pid, &status, WNOHANG) == 0 && kill(pid, 0) == 0) {
        ADD_FAILURE() << "the host did not quit";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::error_code ec;
    // The error_code overload does not throw, so a leftover that cannot be removed does not fail
    // the test.
    fs::remove_all(root, ec);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}

}  // namespace
