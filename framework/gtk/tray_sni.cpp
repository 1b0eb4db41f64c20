// The tray spoken over D-Bus by our own code: each icon is an
// org.kde.StatusNotifierItem with its menu exported as com.canonical.dbusmenu,
// both on the shared session connection and registered with the desktop's
// org.kde.StatusNotifierWatcher. Images travel as pixmaps in the item's
// properties, so nothing is written to disk. Where no watcher is on the bus
// (or no bus at all), each icon is a GTK status icon, which an XEmbed system
// tray docks; both roads deliver the same clicks and open the same menu.
//
// Nothing here waits on the bus: the connection is opened on a worker (without
// an address GIO may start a bus and wait for it), and every call afterwards is
// asynchronous, answered on the main thread. Methods of our own objects are
// answered at once and their work runs after the answer.
//
// The watcher's name is watched: each time an owner appears (a panel started
// after us, or restarted) every item registers again with it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "fw/gtk.hpp"
#include "fw/log.hpp"
#include "fw/png.hpp"
#include "fw/runtime.hpp"
#include "fw/tray.hpp"

namespace fw {
namespace gtk {
// Asked by update_host() only when neither a watcher nor a docked icon is there: a yes buys the
// icons kDockGraceMs to dock, a no lets the host be reported absent at once.
bool legacy_tray_running();  // tray_x11.cpp
}
namespace {

constexpr const char* kLog = "fw::tray";
// One string in three roles: the bus name that is watched, the destination of the registration
// call and the interface that call is made on.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// The longer side in pixels of each picture a host can choose from. pixmaps_of() makes all of them
// on every icon change, so each size added costs a scaling and w * h * 4 bytes; for a square icon
// these five come to 18576 bytes.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48};
// How long a legacy tray that is there gets to dock an icon before we call the tray absent.
constexpr guint kDockGraceMs = 3000;

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types before on_item_call() runs, which is why the "(ii)" unpacking there needs no
// check of its own. A property added here needs a branch in on_item_get() unless it is a string
// that may be empty, since that is what the function ends with.
const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// The replies built in on_menu_call() must have exactly the "out" types given here, as GDBus
// compares them before sending. For properties, on_menu_get() answers whatever it does not name
// with an empty string array, so a new one of another type needs its own branch.
const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/>
    <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <signal name="ItemsPropertiesUpdated">
    <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface></node>)xml";

// Takes the first interface of the parsed document. It belongs to the node, so it gets its own
// reference before the node is let go; the caller owns that reference, and ~SniTray() gives it
// back.
GDBusInterfaceInfo* interface_info(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) fatal("tray: a D-Bus interface description does not parse");
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

// None for an empty image or one whose pixels do not match its size.
GdkPixbuf* pixbuf_from(const Image& img) {
    // The product is taken in size_t, so large sides do not wrap in 32 bits. A 16x16 image must
    // bring exactly 16 * 16 * 4 = 1024 bytes; GdkPixbuf is told the row length and would read past
    // the end of a shorter buffer.
    if (img.width == 0 || img.height == 0 || img.rgba.size() != size_t(img.width) * img.height * 4) return nullptr;
    // g_bytes_new copies the pixels and the pixbuf holds its own reference to the copy, so the
    // result may outlive `img` and the reference here can be dropped below.
    auto* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                              static_cast<int>(img.height), static_cast<int>(img.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

// ---- the shortcut hint after a tab in an item's text ----

struct ItemText {
    // `hint` is empty both when the text has no tab and when nothing follows the tab; the readers
    // treat the two alike.
    std::string label, hint;
};

ItemText split_text(const std::string& text) {
    // Only the first tab divides: "Save\tCtrl+S" gives "Save" and "Ctrl+S", and a second tab would
    // stay inside the hint.
    size_t tab = text.find('\t');
    if (tab == std::string::npos) return {text, ""};
    return {text.substr(0, tab), text.substr(tab + 1)};
}

// The key's X keysym name, as the menu's readers turn it back into a key
// ("," is "comma"); empty when none fits.
std::string keysym_name(const std::string& key) {
    if (key.empty()) return "";
    // A text that is a keysym name already, such as "F5", "K" or "Delete", goes through unchanged.
    // This comes first so that the guesses below touch only what X does not know.
    if (gdk_keyval_from_name(key.c_str()) != GDK_KEY_VoidSymbol) return key;
    const gchar* end = nullptr;
    // A single character is named by its code point: "," becomes U+002C and then "comma".
    // Validation has to come before the length and the character are read, because both GLib calls
    // expect valid UTF-8.
    if (g_utf8_validate(key.c_str(), -1, &end) && g_utf8_strlen(key.c_str(), -1) == 1) {
        guint kv = gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()));
        if (const gchar* name = gdk_keyval_name(kv)) return name;
    }
    // Words the capitals rule below cannot reach, since their keysym is another word: "ESC" would
    // turn into "Esc", which is no keysym name, while "Escape" is one.
    static const std::pair<const char*, const char*> kWords[] = {
        {"Enter", "Return"}, {"Backspace", "BackSpace"}, {"ESC", "Escape"}, {"DEL", "Delete"}};
    for (const auto& [shown, name] : kWords)
        if (key == shown) return name;
    // Hints show words in capitals ("HOME"); the keysym spells them "Home".
    std::string word = key;
    // The first letter stays as it is and the rest is lowered. The ASCII variant ignores the
    // locale and leaves the bytes of multi-byte characters alone.
    for (size_t i = 1; i < word.size(); ++i) word[i] = g_ascii_tolower(word[i]);
    if (gdk_keyval_from_name(word.c_str()) != GDK_KEY_VoidSymbol) return word;
    return "";
}

// "Ctrl+Shift+K" as dbusmenu's shortcut: [["Control", "Shift", "K"]]; none
// when the hint does not read as modifiers and one key.
std::optional<std::vector<std::string>> shortcut_of(const std::string& hint) {
    // The hint is cut at every '+': in "Ctrl+S" the first '+' is at 4, giving "Ctrl", and the
    // search goes on from 5, finds none and takes the rest, "S". There is always at least one
    // part, so parts.back() below is valid.
    if (hint.empty()) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t plus = hint.find('+', start);
        parts.push_back(hint.substr(start, plus == std::string::npos ? plus : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::vector<std::string> out;
    // Every part but the last must be a known modifier. One unknown word refuses the whole hint
    // rather than being dropped, because a shortcut shown without one of its modifiers would be a
    // different shortcut; rebuild_nodes() then keeps the hint as text in the label.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& m = parts[i];
        if (m == "Ctrl" || m == "Control") out.push_back("Control");
        else if (m == "Alt" || m == "Shift" || m == "Super") out.push_back(m);
        else return std::nullopt;
    }
    // The last part is the key. A hint of modifiers alone, or one that ends in '+', has no keysym
    // here and is refused as well.
    std::string key = keysym_name(parts.back());
    if (key.empty()) return std::nullopt;
    out.push_back(key);
    return out;
}

// dbusmenu reads '_' as the access-key mark; our labels have none.
std::string escape_underscores(const std::string& s) {
    // A doubled underscore is shown as one: "save_as" is sent as "save__as" and reads "save_as" in
    // the host's menu. Only the exported labels need this; the GTK menu makes plain labels, which
    // do not read underscores as marks.
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// The image at each size as ARGB32 in network byte order (a(iiay)), scaled
// so that its longer side is the size; the size it has is sent as it is.
GVariant* pixmaps_of(const Image& icon) {
    // Returns an owned, non-floating reference, because Icon keeps the value and hands it out at
    // every read of IconPixmap. An image that pixbuf_from() refuses gives an empty array, never
    // null.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    GdkPixbuf* source = pixbuf_from(icon);
    if (!source) return g_variant_ref_sink(g_variant_builder_end(&b));
    for (int size : kPixmapSizes) {
        // Not zero here: pixbuf_from() has turned away images with a zero side, so the divisions
        // below are sound.
        const uint32_t longer = std::max(icon.width, icon.height);
        // A 64x32 icon at size 16 gives w = 64 * 16 / 64 = 16 and h = 32 * 16 / 64 = 8. For a
        // 100x2 icon the height comes to 32 / 100 = 0, which the lower bound lifts to 1, as a
        // pixbuf cannot have an empty side.
        int w = std::max(1, static_cast<int>(icon.width * size / longer));
        int h = std::max(1, static_cast<int>(icon.height * size / longer));
        // Both roads end with a reference of our own, taken on the source or received with the
        // scaled copy, so the single unref in the loop fits either.
        GdkPixbuf* pb = (w == static_cast<int>(icon.width) && h == static_cast<int>(icon.height))
                            ? GDK_PIXBUF(g_object_ref(source))
                            : gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_BILINEAR);
        // A size that could not be scaled, for want of memory, is left out and the others are
        // still offered.
        if (!pb) continue;
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        // Rows of a scaled pixbuf may be padded, so a row starts at y * stride and not at y * w *
        // n. The array that is sent has no padding.
        const int stride = gdk_pixbuf_get_rowstride(pb);
        const bool alpha = gdk_pixbuf_get_has_alpha(pb);
        const int n = gdk_pixbuf_get_n_channels(pb);
        std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Written byte by byte as A, R, G, B, which gives network order on every CPU: the
                // RGBA pixel 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing whole 32-bit words
                // would turn the order around on a little-endian machine.
                const guchar* s = px + y * stride + x * n;
                uint8_t* d = &argb[(static_cast<size_t>(y) * w + x) * 4];
                d[0] = alpha ? s[3] : 0xFF;
                d[1] = s[0];
                d[2] = s[1];
                d[3] = s[2];
            }
        g_object_unref(pb);
        // The '@' takes over the floating byte array, and that array has copied the pixels, so
        // `argb` may go at the end of this round.
        g_variant_builder_add(&b, "(ii@ay)", w, h,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    g_object_unref(source);
    return g_variant_ref_sink(g_variant_builder_end(&b));
}

// ---- one icon ----

struct Node {
    // Points into the model's own menu. Replacing Icon::model.menu leaves it dangling until
    // rebuild_nodes() has run, so the two must happen together with no return to the main loop
    // between them.
    const MenuEntry* entry = nullptr;  // none for the root
    std::vector<int32_t> children;
    // Empty when the item has no image or the encoding failed; node_props() then leaves out
    // "icon-data".
    std::string png;  // the item's image, encoded once per menu
    std::optional<std::vector<std::string>> shortcut;
    std::string label;
};

class SniTray;

// All the state of one tray icon, for both roads: the exported objects and their menu nodes, and
// the status icon with its popup. It is held by pointer in icons_ and stays at one address, which
// Node::entry relies on.
struct Icon {
    SniTray* tray = nullptr;
    TrayIconModel model;
    std::string item_path, menu_path;
    // Zero means not registered; signals and registrations are skipped while that holds.
    guint item_reg = 0, menu_reg = 0;
    // Counts the menu's layouts. GetLayout returns it and LayoutUpdated announces it, so a host
    // can tell whether the layout it holds is the current one.
    uint32_t revision = 1;
    std::map<int32_t, Node> nodes;
    // dbusmenu ids by item id: stable across rebuilds, so a host holding an
    // older layout still reaches the same item.
    std::map<std::string, int32_t> ids;
    // Starts at 1 because 0 is the root's id in dbusmenu. It only grows, so a number once given
    // out never comes to mean another item.
    int32_t next_id = 1;
    // An owned reference, set in native_create() and replaced in native_set_icon(). on_item_get()
    // takes a reference on it without a null check, so it has to be there before the item is
    // exported.
    GVariant* pixmaps = nullptr;
    // Made by the first show_status() and from then on only hidden or shown, so an icon that goes
    // back and forth between the two trays keeps its signal handlers.
    GtkStatusIcon* status = nullptr;
    GtkWidget* popup = nullptr;  // the last menu shown by us, kept until the next

    ~Icon() {
        if (pixmaps) g_variant_unref(pixmaps);
        // The menu goes before the status icon, because popup_at() may have given it that icon as
        // the data of its position function.
        if (popup) gtk_widget_destroy(popup);
        if (status) g_object_unref(status);
    }
};

// What a GTK menu item needs to report itself. The ids are copies, so a menu still open after
// native_set_menu() has replaced the model can deliver its choice.
struct Choice {
    SniTray* tray;
    std::string tray_id, item_id;
};

class SniTray final : public Tray {
  public:
    // Only parses the descriptions; the bus is first reached for when an icon is created.
    SniTray() : item_info_(interface_info(kItemXml)), menu_info_(interface_info(kMenuXml)) {}
    ~SniTray() override {
        // Registrations still waiting end with a "cancelled" error. Their callbacks run after the
        // tray is gone, which works because they use only what their Ask holds and stay silent for
        // that error.
        g_cancellable_cancel(cancel_);
        // The timer and the watch both carry `this`, so they have to be stopped before the members
        // go.
        if (grace_) g_source_remove(grace_);
        if (watch_) g_bus_unwatch_name(watch_);
        // Unregistering needs the connection, so it comes before the unref below. The registered
        // objects carry `this` too and must not be reachable on the shared connection once the
        // tray is gone.
        for (auto& [id, icon] : icons_) unexport(*icon);
        icons_.clear();
        if (bus_conn_) g_object_unref(bus_conn_);
        g_object_unref(cancel_);
        g_dbus_interface_info_unref(item_info_);
        g_dbus_interface_info_unref(menu_info_);
    }

  protected:
    Status native_create(const TrayIconModel& m) override {
        auto icon = std::make_unique<Icon>();
        icon->tray = this;
        icon->model = m;
        // Paths are unique in the process: every tray shares the one session connection.
        static std::atomic<int> serial{0};
        // The first icon of the process gets /StatusNotifierItem and /MenuBar, the second
        // /StatusNotifierItem/1 and /MenuBar/1. The number is not used again, so a path always
        // means the same icon.
        const int n = serial++;
        const std::string suffix = n == 0 ? "" : "/" + std::to_string(n);
        icon->item_path = "/StatusNotifierItem" + suffix;
        icon->menu_path = "/MenuBar" + suffix;
        // Run on the icon's own copy of the model, not on `m`: the nodes keep pointers into the
        // menu they are built from.
        rebuild_nodes(*icon);
        icon->pixmaps = pixmaps_of(m.icon);
        Icon& ref = *icon;
        icons_[m.id] = std::move(icon);
        // While the bus has not answered, the icon just waits in icons_ and bus_answered() takes
        // it up. The caller has been told ok by then, so an export that fails later is logged and
        // not returned.
        switch (bus_) {
            case Bus::Unknown: connect_bus(); break;
            case Bus::Connecting: break;
            case Bus::Connected:
                if (auto s = export_icon(ref); !s.ok()) {
                    icons_.erase(m.id);
                    return s;
                }
                // Between the connection and the watch's first answer neither branch is taken:
                // watcher_changed() will register the icon or show it, and showing it now could
                // flash a legacy icon beside the desktop's own.
                if (watcher_) register_item(ref);
                else if (watcher_known_) show_status(ref);
                break;
            case Bus::Absent: show_status(ref); break;
        }
        update_host();
        return ok();
    }

    Status native_set_menu(const std::string& id, const Menu& menu) override {
        Icon* icon = find(id);
        if (!icon) return Error("tray icon not found: " + id);
        // The nodes point into the old menu from this line until the rebuild on the next one.
        icon->model.menu = menu;
        rebuild_nodes(*icon);
        // Raised after the rebuild and before the signal, so a host that answers LayoutUpdated
        // with GetLayout gets the new nodes under the number it was told. The first change
        // announces revision 2. Parent 0 in the signal means the whole menu is to be read again.
        ++icon->revision;
        if (icon->menu_reg)
            g_dbus_connection_emit_signal(bus_conn_, nullptr, icon->menu_path.c_str(), kMenuIface, "LayoutUpdated",
                                          g_variant_new("(ui)", icon->revision, 0), nullptr);
        return ok();
    }

    Status native_set_icon(const std::string& id, const Image& image) override {
        Icon* icon = find(id);
        if (!icon) return Error("tray icon not found: " + id);
        icon->model.icon = image;
        if (icon->pixmaps) g_variant_unref(icon->pixmaps);
        // The new pixmaps have to be in place before NewIcon goes out: the signal carries no
        // picture, it makes the host read IconPixmap again.
        icon->pixmaps = pixmaps_of(image);
        if (icon->item_reg)
            g_dbus_connection_emit_signal(bus_conn_, nullptr, icon->item_path.c_str(), kItemIface, "NewIcon", nullptr,
                                          nullptr);
        // A hidden status icon is brought up to date as well, so it has the right picture if the
        // watcher leaves and it is shown again.
        if (icon->status) set_status_image(*icon);
        return ok();
    }

  private:
    // Moves one way, from Unknown to Connecting on the first icon and then to Connected or Absent
    // for good. It is read and written on the main thread only; the worker just posts its answer.
    enum class Bus { Unknown, Connecting, Connected, Absent };

    Icon* find(const std::string& id) {
        auto it = icons_.find(id);
        return it == icons_.end() ? nullptr : it->second.get();
    }
    // The D-Bus callbacks get the tray as their data and the called object as a path, so this is
    // how they reach the icon. `menu` tells which of the icon's two paths to compare.
    Icon* find_by_path(const char* path, bool menu) {
        for (auto& [id, icon] : icons_)
            if ((menu ? icon->menu_path : icon->item_path) == path) return icon.get();
        return nullptr;
    }

    // ---- the session bus ----

    // The tray lives as long as the application, which outlives its tasks.
    void connect_bus() {
        // Set before the worker starts, so an icon created in the meantime does not start a second
        // one.
        bus_ = Bus::Connecting;
        App app = app_;
        spawn([this, app] {
            GError* err = nullptr;
            // The reference received here travels through the posted task into bus_conn_, and
            // ~SniTray() releases it. The connection itself is the process's shared one, so the
            // tray never closes it.
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
            std::string why = err && err->message ? err->message : "";
            if (err) g_error_free(err);
            app.post([this, bus, why] { bus_answered(bus, why); });
        });
    }

    void bus_answered(GDBusConnection* bus, const std::string& why) {
        if (!bus) {
            bus_ = Bus::Absent;
            FW_WARN(kLog, "no session bus ({}); the tray icon goes to a legacy system tray if there is one", why);
            for (auto& [id, icon] : icons_) show_status(*icon);
            update_host();
            return;
        }
        bus_ = Bus::Connected;
        bus_conn_ = bus;
        // The icons are exported before the watch begins, since register_item() skips an icon that
        // is not exported and the watcher reads the item as soon as it is told of it. Erasing
        // through the iterator lets the loop go on past an icon that failed.
        for (auto it = icons_.begin(); it != icons_.end();) {
            if (auto s = export_icon(*it->second); !s.ok()) {
                FW_WARN(kLog, "tray icon {} could not be exported: {}", it->first, s.error().text);
                it = icons_.erase(it);
            } else {
                ++it;
            }
        }
        // The watch asks for the name's owner without waiting and calls back
        // here, first with that answer, then at every change.
        watch_ = g_bus_watch_name_on_connection(
            bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                FW_DEBUG(kLog, "{} is on the bus as {}", kWatcherName, owner);
                static_cast<SniTray*>(self)->watcher_changed(true);
            },
            +[](GDBusConnection*, const gchar*, gpointer self) {
                FW_DEBUG(kLog, "{} is not on the bus", kWatcherName);
                static_cast<SniTray*>(self)->watcher_changed(false);
            },
            this, nullptr);
    }

    void watcher_changed(bool present) {
        // Both flags change before the icons do: hiding or showing a status icon may notify
        // "embedded" and so enter update_host(), which must see the new state.
        watcher_ = present;
        watcher_known_ = true;
        for (auto& [id, icon] : icons_) {
            if (present) {
                // The legacy icon is hidden in favour of the registered item, so that a desktop
                // with both kinds of tray does not show the icon twice.
                hide_status(*icon);
                register_item(*icon);
            } else {
                show_status(*icon);
            }
        }
        update_host();
    }

    Status export_icon(Icon& icon) {
        // The null entry is the property setter: every property in both descriptions is read-only.
        static const GDBusInterfaceVTable item_vt{on_item_call, on_item_get, nullptr, {}};
        static const GDBusInterfaceVTable menu_vt{on_menu_call, on_menu_get, nullptr, {}};
        GError* err = nullptr;
        icon.item_reg = g_dbus_connection_register_object(bus_conn_, icon.item_path.c_str(), item_info_, &item_vt, this,
                                                          nullptr, &err);
        if (icon.item_reg)
            icon.menu_reg = g_dbus_connection_register_object(bus_conn_, icon.menu_path.c_str(), menu_info_, &menu_vt,
                                                              this, nullptr, &err);
        // Covers both failures in one test: when the item's registration fails the menu's is not
        // tried and menu_reg stays 0. unexport() then takes back an item that was registered
        // without its menu.
        if (!icon.menu_reg) {
            std::string why = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            unexport(icon);
            return Error("the tray icon could not be put on the session bus: " + why);
        }
        return ok();
    }

    void unexport(Icon& icon) {
        if (icon.item_reg) g_dbus_connection_unregister_object(bus_conn_, icon.item_reg);
        if (icon.menu_reg) g_dbus_connection_unregister_object(bus_conn_, icon.menu_reg);
        // Cleared so that a second call does nothing and the signal senders see the icon as not
        // exported.
        icon.item_reg = icon.menu_reg = 0;
    }

    // The watcher takes the item's object path; the bus name is the sender's.
    void register_item(Icon& icon) {
        // An icon without an exported item has nothing the watcher could read.
        if (!icon.item_reg) return;
        // Holds the id as a copy because the answer comes later, when the icon may be gone.
        struct Ask {
            SniTray* tray;
            std::string id;
        };
        g_dbus_connection_call(
            bus_conn_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", icon.item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                // Owns the Ask from here, so every return below frees it, the cancelled case
                // included.
                std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                if (r) {
                    FW_DEBUG(kLog, "tray icon {} registered with the tray host", ask->id);
                    g_variant_unref(r);
                    return;
                }
                if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                    FW_WARN(kLog, "tray icon {} was not registered with the tray host: {}", ask->id, err->message);
                g_error_free(err);
            },
            new Ask{this, icon.model.id});
    }

    // ---- what the host reads of an item ----

    static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* prop,
                                 GError** error, gpointer self) {
        Icon* icon = static_cast<SniTray*>(self)->find_by_path(path, false);
        if (!icon) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such tray icon");
            return nullptr;
        }
        const std::string p = prop;
        const TrayIconModel& m = icon->model;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(m.id.c_str());
        if (p == "Title") return g_variant_new_string(m.tooltip.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // GDBus consumes one reference of what a getter returns. The other branches return fresh
        // values, but this one is kept in the icon, so it needs an extra reference or the first
        // read would use up the icon's own.
        if (p == "IconPixmap") return g_variant_ref(icon->pixmaps);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        // The fields are an icon name, pixmaps, a title and a text. The tooltip goes in as the
        // title and the rest stay empty, but the structure must be complete to match its declared
        // type.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 m.tooltip.c_str(), "");
        // A left click is the item's own (Activate), not the menu's.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(icon->menu_path.c_str());
        return g_variant_new_string("");  // the icon, overlay and attention names, the theme path
    }

    static void on_item_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        Icon* icon = self->find_by_path(path, false);
        const std::string m = method;
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (!icon) return;
        // The posted work carries the id and not the Icon pointer, and looks the icon up again
        // after the event is delivered; if it is gone by then, no menu opens.
        const std::string id = icon->model.id;
        if (m == "Activate") {
            int x = 0, y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            // A left release both brings the item's action and opens the menu.
            self->app_.post_later([self, id, x, y] {
                self->deliver_icon_event(
                    id, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
                if (Icon* i = self->find(id)) self->popup_at(*i, x, y, 0, GDK_CURRENT_TIME);
            });
        } else if (m == "ContextMenu") {
            // The host's position is passed on to popup_at(), where (0, 0) means that none was
            // given and the pointer's place is used.
            int x = 0, y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            self->app_.post_later([self, id, x, y] {
                self->deliver_icon_event(
                    id, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Up});
                if (Icon* i = self->find(id)) self->popup_at(*i, x, y, 0, GDK_CURRENT_TIME);
            });
        }
        // SecondaryActivate (a middle click), Scroll and the activation token do nothing.
    }

    // ---- the menu over dbusmenu ----

    void rebuild_nodes(Icon& icon) {
        icon.nodes.clear();
        // The root is there even for an empty menu, so a GetLayout for parent 0 always has an
        // answer.
        icon.nodes[0] = Node{};
        int separators = 0;
        std::function<void(const Menu&, int32_t)> add = [&](const Menu& menu, int32_t parent) {
            for (const auto& e : menu) {
                // Separators have no id of their own and are told apart by their order, "-0", "-1"
                // and so on through the whole menu. The "i" before item ids keeps an item named
                // "-0" from meeting them.
                std::string key =
                    e.kind == MenuEntry::Kind::Separator ? "-" + std::to_string(separators++) : "i" + e.id;
                int32_t nid;
                // For the items A, separator, B the ids are 1, 2, 3. Take A out and B is still 3;
                // put it back and it is 1 again, as `ids` forgets nothing. If a second item
                // carries the id A, its number is already in `nodes`, so it gets a new one, which
                // is not remembered and changes at each rebuild.
                if (auto it = icon.ids.find(key); it != icon.ids.end() && !icon.nodes.count(it->second)) {
                    nid = it->second;
                } else {
                    nid = icon.next_id++;
                    if (!icon.ids.count(key)) icon.ids[key] = nid;
                }
                Node n;
                n.entry = &e;
                auto [label, hint] = split_text(e.text);
                n.shortcut = shortcut_of(hint);
                // A hint that cannot be told as a shortcut stays in the label.
                n.label = escape_underscores(n.shortcut || hint.empty() ? label : e.text);
                if (e.icon) n.png = encode_png(*e.icon).value_or("");
                // Stored before its children are added, because each child appends itself to the
                // node of its parent.
                icon.nodes[nid] = std::move(n);
                icon.nodes[parent].children.push_back(nid);
                if (e.kind == MenuEntry::Kind::Submenu) add(e.children, nid);
            }
        };
        add(icon.model.menu, 0);
    }

    static bool wanted(const std::vector<std::string>& names, const char* name) {
        // An empty list of names is a request for every property.
        if (names.empty()) return true;
        for (const auto& n : names)
            if (n == name) return true;
        return false;
    }

    // Returns a floating value: the callers either put it into a container, which takes it over,
    // or sink it themselves. The root tells only that it has children, and a separator only its
    // type.
    static GVariant* node_props(const Node& n, const std::vector<std::string>& names) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (!n.entry) {
            if (wanted(names, "children-display"))
                g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
            return g_variant_builder_end(&b);
        }
        const MenuEntry& e = *n.entry;
        if (e.kind == MenuEntry::Kind::Separator) {
            if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
            return g_variant_builder_end(&b);
        }
        if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.label.c_str()));
        if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
        if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (!n.png.empty() && wanted(names, "icon-data"))
            g_variant_builder_add(&b, "{sv}", "icon-data",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, n.png.data(), n.png.size(), 1));
        if (n.shortcut && wanted(names, "shortcut")) {
            // "shortcut" is a list of key combinations, each a list of keys, hence the two nested
            // builders. There is one combination here: "Ctrl+S" goes out as [["Control", "S"]].
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
            GVariantBuilder one;
            g_variant_builder_init(&one, G_VARIANT_TYPE("as"));
            for (const auto& k : *n.shortcut) g_variant_builder_add(&one, "s", k.c_str());
            g_variant_builder_add_value(&keys, g_variant_builder_end(&one));
            g_variant_builder_add(&b, "{sv}", "shortcut", g_variant_builder_end(&keys));
        }
        if (e.kind == MenuEntry::Kind::Submenu && wanted(names, "children-display"))
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&b);
    }

    static GVariant* layout_of(const Icon& icon, int32_t id, int depth, const std::vector<std::string>& names) {
        // at() throws on an unknown id. GetLayout checks the parent it was given, and the children
        // come from rebuild_nodes(), which stores a node for each of them.
        const Node& n = icon.nodes.at(id);
        GVariantBuilder kids;
        g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
        // Depth 0 stops at the item itself, 1 adds its direct children, whose own depth is then 0,
        // and a negative depth stays at -1 and goes all the way down. Items cut off this way still
        // tell "children-display", so a host knows to ask for more.
        if (depth != 0)
            for (int32_t c : n.children)
                g_variant_builder_add(&kids, "v", layout_of(icon, c, depth < 0 ? -1 : depth - 1, names));
        return g_variant_new("(i@a{sv}@av)", id, node_props(n, names), g_variant_builder_end(&kids));
    }

    // The "&s" format lends the text without copying it; emplace_back makes the copy, so callers
    // can drop the variant right after.
    static std::vector<std::string> strings_of(GVariant* as) {
        std::vector<std::string> out;
        GVariantIter it;
        const gchar* s = nullptr;
        g_variant_iter_init(&it, as);
        while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
        return out;
    }

    // A "clicked" on an enabled item is the item's choice, made after the answer.
    bool menu_event(Icon& icon, int32_t id, const std::string& event) {
        auto it = icon.nodes.find(id);
        // False means only that the id is unknown, which becomes the caller's error. A click on a
        // disabled item, a submenu or a separator, or another event such as "hovered", is accepted
        // and has no effect.
        if (it == icon.nodes.end()) return false;
        const MenuEntry* e = it->second.entry;
        if (event == "clicked" && e && e->kind == MenuEntry::Kind::Item && e->enabled) {
            // The ids are captured by value because the menu, and with it `e`, may be replaced
            // before the posted work runs.
            app_.post_later([this, tray = icon.model.id, item = e->id] { deliver_menu_event(tray, item); });
        }
        return true;
    }

    static void on_menu_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        Icon* icon = self->find_by_path(path, true);
        if (!icon) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such menu");
            return;
        }
        const std::string m = method;
        if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            auto wanted_names = strings_of(names);
            g_variant_unref(names);
            if (!icon->nodes.count(parent)) {
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such item");
                return;
            }
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", icon->revision, layout_of(*icon, parent, depth, wanted_names)));
        } else if (m == "GetGroupProperties") {
            GVariant *ids = nullptr, *names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            auto wanted_names = strings_of(names);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
            gsize n = 0;
            const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
            // Unknown ids are left out of the reply and do not fail it, so a host asking by an
            // older layout still gets the items that remain. `list` points into `ids`, which
            // therefore has to live until the loop is done.
            for (gsize i = 0; i < n; ++i)
                if (auto it = icon->nodes.find(list[i]); it != icon->nodes.end())
                    g_variant_builder_add(&b, "(i@a{sv})", list[i], node_props(it->second, wanted_names));
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            auto it = icon->nodes.find(id);
            // Builds the properties with just this name wanted and looks it up in the result. The
            // value is floating, so it is sunk here to make the unref below right. An unknown item
            // and a property the item does not have both end in the same error.
            GVariant* props = it == icon->nodes.end() ? nullptr : g_variant_ref_sink(node_props(it->second, {name}));
            GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
            if (props) g_variant_unref(props);
            if (!v) {
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
                return;
            }
            // The lookup returned a full reference and the "v" in the tuple takes another, so ours
            // is dropped after the reply.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
            g_variant_unref(v);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!self->menu_event(*icon, id, event)) {
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such item");
                return;
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* ev_data = nullptr;
            guint32 ts = 0;
            // `event` is lent by the variant, but each round's `ev_data` is a new reference and
            // must be released. Unknown ids are gathered and returned while the other events still
            // take effect.
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &ev_data, &ts)) {
                if (!self->menu_event(*icon, id, event)) g_variant_builder_add(&errors, "i", id);
                g_variant_unref(ev_data);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        } else if (m == "AboutToShow") {
            // No update is ever needed at this point: a changed menu was announced by
            // native_set_menu() when it changed.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                   g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
        }
    }

    static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                 GError**, gpointer) {
        // These answers are the same for every icon's menu, so the path is not looked at.
        const std::string p = prop;
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);
    }

    // ---- our own GTK menu: ContextMenu and the legacy tray's right click ----

    GtkWidget* gtk_menu_of(const std::string& tray_id, const Menu& menu) {
        GtkWidget* m = gtk_menu_new();
        for (const auto& e : menu) gtk_menu_shell_append(GTK_MENU_SHELL(m), menu_widget(tray_id, e));
        // GtkMenu takes this as showing its items, not itself; without it the menu would open with
        // nothing in it.
        gtk_widget_show_all(m);
        return m;
    }

    GtkWidget* menu_widget(const std::string& tray_id, const MenuEntry& e) {
        if (e.kind == MenuEntry::Kind::Separator) return gtk_separator_menu_item_new();
        auto [label, hint] = split_text(e.text);
        GtkWidget* item = gtk_menu_item_new();
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // An image that pixbuf_from() refuses gives an item with text alone. If scaling fails the
        // picture is used at its full size. GtkImage holds its own reference, so both pixbufs can
        // be let go here.
        if (GdkPixbuf* pb = e.icon ? pixbuf_from(*e.icon) : nullptr) {
            GdkPixbuf* small = gdk_pixbuf_scale_simple(pb, 16, 16, GDK_INTERP_BILINEAR);
            gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small ? small : pb), FALSE, FALSE, 0);
            if (small) g_object_unref(small);
            g_object_unref(pb);
        }
        GtkWidget* text = gtk_label_new(label.c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        // The hint in the shortcut column, as the theme shows accelerators.
        if (!hint.empty()) {
            GtkWidget* accel = gtk_label_new(hint.c_str());
            gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
            gtk_box_pack_end(GTK_BOX(row), accel, FALSE, FALSE, 12);
        }
        gtk_container_add(GTK_CONTAINER(item), row);
        // The item holds a box and not a label, so assistive tools would not find its text by
        // themselves.
        atk_object_set_name(gtk_widget_get_accessible(item), label.c_str());
        gtk_widget_set_sensitive(item, e.enabled);
        if (e.kind == MenuEntry::Kind::Submenu) {
            // A submenu item gets no "activate" handler: choosing it opens its children and is no
            // choice of its own. gtk_menu_of() and this function call each other down through the
            // levels.
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(tray_id, e.children));
        } else {
            // The Choice belongs to the signal's closure and is deleted with it when the item is
            // destroyed, so a menu that closes without a choice does not leak it.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* c = static_cast<Choice*>(data);
                    c->tray->deliver_menu_event(c->tray_id, c->item_id);
                }),
                new Choice{this, tray_id, e.id}, [](gpointer p, GClosure*) { delete static_cast<Choice*>(p); },
                GConnectFlags(0));
        }
        return item;
    }

    // At (x, y) on the screen when given, else under the pointer; the current
    // menu is built afresh and the one shown before is let go.
    void popup_at(Icon& icon, int x, int y, guint button, guint32 time) {
        if (icon.popup) gtk_widget_destroy(icon.popup);
        icon.popup = gtk_menu_of(icon.model.id, icon.model.menu);
        struct Spot {
            int x, y;
        };
        // Tied to the menu and freed with it, because GTK may ask for the position again while the
        // menu is open, after this function has returned.
        auto* spot = new Spot{x, y};
        g_object_set_data_full(G_OBJECT(icon.popup), "fw-spot", spot, [](gpointer p) { delete static_cast<Spot*>(p); });
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (icon.status && gtk_status_icon_is_embedded(icon.status)) {
            // A docked icon places the menu beside itself, and x and y are not used.
            gtk_menu_popup(GTK_MENU(icon.popup), nullptr, nullptr, gtk_status_icon_position_menu, icon.status, button,
                           time);
        } else {
            gtk_menu_popup(
                GTK_MENU(icon.popup), nullptr, nullptr,
                +[](GtkMenu* menu, gint* px, gint* py, gboolean* push_in, gpointer) {
                    auto* s = static_cast<Spot*>(g_object_get_data(G_OBJECT(menu), "fw-spot"));
                    // One coordinate above zero is enough: (0, 5) is a place on the screen, while
                    // the (0, 0) passed by the status icon's handlers sends the menu to the
                    // pointer.
                    if (s && (s->x > 0 || s->y > 0)) {
                        *px = s->x;
                        *py = s->y;
                    } else {
                        GdkDevice* pointer =
                            gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
                        gdk_device_get_position(pointer, nullptr, px, py);
                    }
                    *push_in = TRUE;
                },
                nullptr, button, time);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // ---- the legacy tray: a GTK status icon ----

    void set_status_image(Icon& icon) {
        GdkPixbuf* pb = pixbuf_from(icon.model.icon);
        // With no usable image the status icon keeps the picture it had.
        if (!pb) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(icon.status, pb);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(pb);
    }

    static TrayIconEvent::Button button_of(guint b) {
        // GDK numbers the buttons 1 left, 2 middle and 3 right; any other number is reported as
        // Left.
        return b == 3   ? TrayIconEvent::Button::Right
               : b == 2 ? TrayIconEvent::Button::Middle
                        : TrayIconEvent::Button::Left;
    }

    void show_status(Icon& icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!icon.status) {
            icon.status = gtk_status_icon_new();
            gtk_status_icon_set_name(icon.status, icon.model.id.c_str());
            gtk_status_icon_set_title(icon.status, icon.model.tooltip.c_str());
            gtk_status_icon_set_tooltip_text(icon.status, icon.model.tooltip.c_str());
            set_status_image(icon);
            // The handlers below receive only the status icon and the tray, so the id travels on
            // the icon itself, as a copy that is freed with it.
            g_object_set_data_full(G_OBJECT(icon.status), "fw-tray-id", g_strdup(icon.model.id.c_str()), g_free);
            // Presses are told and swallowed, so that GTK's own press actions do not run;
            // a left release is the click and opens the menu, a right release only opens it.
            g_signal_connect(icon.status, "button-press-event",
                             G_CALLBACK(+[](GtkStatusIcon* si, GdkEventButton* ev, gpointer self) -> gboolean {
                                 auto* tray = static_cast<SniTray*>(self);
                                 std::string id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(si), "fw-tray-id"));
                                 TrayIconEvent e;
                                 // GDK sends a double click as two ordinary presses followed by a
                                 // GDK_2BUTTON_PRESS, so the listener gets Click, Click and then
                                 // DoubleClick going down. A triple press is swallowed without
                                 // being told.
                                 e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                                        : TrayIconEvent::Kind::Click;
                                 e.button = button_of(ev->button);
                                 e.state = TrayIconEvent::ButtonState::Down;
                                 if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_2BUTTON_PRESS)
                                     tray->deliver_icon_event(id, e);
                                 return TRUE;
                             }),
                             this);
            g_signal_connect(icon.status, "button-release-event",
                             G_CALLBACK(+[](GtkStatusIcon* si, GdkEventButton* ev, gpointer self) -> gboolean {
                                 auto* tray = static_cast<SniTray*>(self);
                                 std::string id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(si), "fw-tray-id"));
                                 TrayIconEvent e;
                                 // Only the button is set; kind and state keep the defaults of
                                 // TrayIconEvent, unlike in the press handler, so a change to
                                 // those defaults changes what is told here.
                                 e.button = button_of(ev->button);
                                 tray->deliver_icon_event(id, e);
                                 if (ev->button == 1 || ev->button == 3)
                                     if (Icon* i = tray->find(id)) tray->popup_at(*i, 0, 0, ev->button, ev->time);
                                 return TRUE;
                             }),
                             this);
            // The keyboard's menu key on a focused icon.
            g_signal_connect(
                icon.status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* si, guint button, guint time, gpointer self) {
                    auto* tray = static_cast<SniTray*>(self);
                    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(si), "fw-tray-id"));
                    // Looked up by id like everywhere in these handlers, so an icon no longer in
                    // icons_ opens nothing.
                    if (Icon* i = tray->find(id)) tray->popup_at(*i, 0, 0, button, time);
                }),
                this);
            g_signal_connect(icon.status, "notify::embedded", G_CALLBACK(+[](GObject* si, GParamSpec*, gpointer self) {
                                 G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                                 const bool docked = gtk_status_icon_is_embedded(GTK_STATUS_ICON(si));
                                 G_GNUC_END_IGNORE_DEPRECATIONS
                                 FW_DEBUG(kLog, "tray icon {} {} a legacy system tray",
                                          static_cast<const char*>(g_object_get_data(si, "fw-tray-id")),
                                          docked ? "docked in" : "left");
                                 // Docking and leaving happen in the tray's own time, so the
                                 // host's state is worked out again at each change. This is also
                                 // what ends the grace wait early.
                                 static_cast<SniTray*>(self)->update_host();
                             }),
                             this);
        }
        gtk_status_icon_set_visible(icon.status, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Hides and does not destroy, so that show_status() can bring the icon back when the watcher
    // goes. Does nothing for an icon that never had a status icon.
    void hide_status(Icon& icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (icon.status) gtk_status_icon_set_visible(icon.status, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Present with a watcher or a docked icon; absent with neither, once a
    // legacy tray that is running has had its moment to dock the icons.
    void update_host() {
        // Worked out anew from all icons at each call, so it can be called after any change and in
        // any order. One docked icon is enough.
        bool docked = false;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        for (auto& [id, icon] : icons_)
            docked |=
                icon->status && gtk_status_icon_get_visible(icon->status) && gtk_status_icon_is_embedded(icon->status);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (watcher_ || docked) {
            // The wait has been answered. Left running, the timer would only find the same thing,
            // but a stale grace_ would keep a later wait from starting.
            if (grace_) g_source_remove(grace_);
            grace_ = 0;
            set_host(TrayHost::Present);
            return;
        }
        // Not known yet: the bus or the watch has not answered.
        if (bus_ == Bus::Unknown || bus_ == Bus::Connecting || (bus_ == Bus::Connected && !watcher_known_)) return;
        // An icon needs a moment to dock, so absence is not reported yet. Calls during the wait do
        // not start it again: the 3000 ms count from the first. If the icon docks after 400 ms,
        // "notify::embedded" leads back here, the timer is removed and the host is present.
        if (!icons_.empty() && gtk::legacy_tray_running()) {
            if (!grace_)
                grace_ = g_timeout_add(
                    kDockGraceMs,
                    +[](gpointer self) -> gboolean {
                        auto* tray = static_cast<SniTray*>(self);
                        // The source ends by returning G_SOURCE_REMOVE, so its number is cleared
                        // first; otherwise the destructor or update_host() would later remove a
                        // source that no longer exists.
                        tray->grace_ = 0;
                        tray->grace_over();
                        return G_SOURCE_REMOVE;
                    },
                    this);
            return;
        }
        set_host(TrayHost::Absent);
    }

    void grace_over() {
        // Decides directly and does not go through update_host(), which would find the legacy tray
        // still running and start another wait.
        bool docked = false;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        for (auto& [id, icon] : icons_) docked |= icon->status && gtk_status_icon_is_embedded(icon->status);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!watcher_ && !docked) set_host(TrayHost::Absent);
    }

    GDBusInterfaceInfo* item_info_;
    GDBusInterfaceInfo* menu_info_;
    GCancellable* cancel_ = g_cancellable_new();
    Bus bus_ = Bus::Unknown;
    // Null until the bus has answered and for good without one; used only where a registration
    // number or Bus::Connected shows it is set.
    GDBusConnection* bus_conn_ = nullptr;
    guint watch_ = 0, grace_ = 0;
    // `watcher_` alone cannot tell "no watcher" from "not answered yet"; watcher_known_ becomes
    // true with the watch's first answer and stays so.
    bool watcher_ = false, watcher_known_ = false;
    std::map<std::string, std::unique_ptr<Icon>> icons_;
};

}  // namespace
}  // namespace fw

std::shared_ptr<fw::Tray> fw::gtk::make_tray() { return std::make_shared<SniTray>(); }
