// The tray as a StatusNotifierItem through libayatana-appindicator3. The
// indicator takes its image as an icon name looked up in a theme folder, so
// each image is written as a PNG into a private folder (0700, made once per
// process) under a fresh name: hosts cache icons by name, and a new name makes
// them load the new picture. The menu is a GTK menu that the indicator exports
// over D-Bus; a tab in an item's text is left in the label, where the desktop's
// menu shows the hint after it set apart from the label.
//
// The indicator reports no clicks on the icon. Its secondary activation (from
// the host, over D-Bus) activates one widget of the current menu, so every new
// menu names its activate item's widget again: the old one is gone with its menu.
//
// Whether a tray host is there is told by the StatusNotifierWatcher's name on
// the session bus, watched from the main thread (its answers come as events).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>

#include "fw/fs.hpp"
#include "fw/gtk.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/tray.hpp"

namespace fw {
namespace {

constexpr const char* kLog = "fw::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct Choice {
    Tray* tray;
    std::string tray_id, item_id;
};

GdkPixbuf* pixbuf_from(const Image& img) {
    auto* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                              static_cast<int>(img.height), static_cast<int>(img.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

class IndicatorTray final : public Tray {
public:
    ~IndicatorTray() override {
        if (watch_) g_bus_unwatch_name(watch_);
        for (auto& [id, ind] : indicators_) g_object_unref(ind);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

protected:
    // The indicator and its menu exporter reach for the session bus on the calling
    // thread, and with no bus set that means starting one through the display and
    // waiting for it. So the bus is connected on a worker first; the icons asked for
    // meanwhile are kept and made once it answers (the connection is shared then).
    Status native_create(const TrayIconModel& m) override {
        if (bus_ == Bus::Connected) return create_now(m);
        pending_[m.id] = m;
        if (bus_ == Bus::Unknown) connect_bus();
        return ok();
    }

    // Without a session bus nothing is shown: the facility's model is all there is.
    Status native_set_menu(const std::string& id, const Menu& menu) override {
        if (bus_ == Bus::Absent) return ok();
        if (auto p = pending_.find(id); p != pending_.end()) {
            p->second.menu = menu;
            return ok();
        }
        auto it = indicators_.find(id);
        if (it == indicators_.end()) return Error("tray icon not found: " + id);
        set_menu_now(id, it->second, menu);
        return ok();
    }

    Status native_set_icon(const std::string& id, const Image& icon) override {
        if (bus_ == Bus::Absent) return ok();
        if (auto p = pending_.find(id); p != pending_.end()) {
            p->second.icon = icon;
            return ok();
        }
        auto it = indicators_.find(id);
        if (it == indicators_.end()) return Error("tray icon not found: " + id);
        FW_TRY_ASSIGN(std::string name, write_icon(id, icon));
        app_indicator_set_icon_full(it->second, name.c_str(), tooltips_[id].c_str());
        return ok();
    }

private:
    enum class Bus { Unknown, Connecting, Connected, Absent };

    Status create_now(const TrayIconModel& m) {
        FW_TRY_ASSIGN(std::string name, write_icon(m.id, m.icon));
        AppIndicator* ind = app_indicator_new_with_path(m.id.c_str(), name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
        if (!ind) return Error("the tray icon could not be created");
        app_indicator_set_title(ind, m.tooltip.c_str());
        app_indicator_set_icon_full(ind, name.c_str(), m.tooltip.c_str());
        activate_items_[m.id] = m.activate_item;
        set_menu_now(m.id, ind, m.menu);
        app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
        indicators_[m.id] = ind;
        tooltips_[m.id] = m.tooltip;
        return ok();
    }

    // The target is named after the menu is set: the indicator checks then that
    // the widget belongs to its menu, and ignores one that does not.
    void set_menu_now(const std::string& id, AppIndicator* ind, const Menu& menu) {
        GtkWidget* target = nullptr;
        GtkMenu* m = build(id, menu, activate_items_[id], &target);
        app_indicator_set_menu(ind, m);
        app_indicator_set_secondary_activate_target(ind, target);
    }

    // Main thread. The tray lives as long as the application, which outlives its tasks.
    void connect_bus() {
        bus_ = Bus::Connecting;
        App app = app_;
        spawn([this, app] {
            GError* err = nullptr;
            // The shared connection: the indicator finds it cached on the main thread.
            std::shared_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err),
                                                 [](GDBusConnection* c) {
                                                     if (c) g_object_unref(c);
                                                 });
            std::string why = err && err->message ? err->message : "";
            if (err) g_error_free(err);
            app.post([this, bus, why] { bus_answered(bus.get(), why); });
        });
    }

    void bus_answered(GDBusConnection* bus, const std::string& why) {
        bus_ = bus ? Bus::Connected : Bus::Absent;
        auto pending = std::move(pending_);
        pending_.clear();
        if (!bus) {
            FW_WARN(kLog, "no session bus ({}); the tray icon is not shown", why);
            set_host(TrayHost::Absent);
            return;
        }
        watch_host_name(bus);
        for (auto& [id, m] : pending)
            if (auto s = create_now(m); !s.ok()) FW_WARN(kLog, "tray icon {} could not be created: {}", id, s.error().text);
    }

    // Main thread: the watch asks for the name's owner without waiting and
    // calls back here, first with that answer, then at every change.
    void watch_host_name(GDBusConnection* bus) {
        watch_ = g_bus_watch_name_on_connection(
            bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                FW_DEBUG(kLog, "{} is on the bus", kWatcherName);
                static_cast<IndicatorTray*>(self)->set_host(TrayHost::Present);
            },
            +[](GDBusConnection*, const gchar*, gpointer self) {
                FW_DEBUG(kLog, "{} is not on the bus", kWatcherName);
                static_cast<IndicatorTray*>(self)->set_host(TrayHost::Absent);
            },
            this, nullptr);
    }

    Result<std::string> ensure_dir() {
        if (!dir_.empty()) return dir_;
        std::string base = xdg::runtime_dir().value_or(g_get_tmp_dir());
        std::string tmpl = base + "/" + folder_prefix() + "-tray-XXXXXX";
        if (!mkdtemp(tmpl.data())) return Error("tray icon folder: " + std::string(g_strerror(errno)));
        dir_ = tmpl;
        return dir_;
    }

    // The application's identifier, kept to one path component.
    std::string folder_prefix() const {
        std::string id = app_.valid() ? app_.context().config.identifier : std::string();
        for (char& c : id)
            if (c == '/') c = '_';
        return id.empty() || id == "." || id == ".." ? std::string("fw") : id;
    }

    Result<std::string> write_icon(const std::string& id, const Image& icon) {
        FW_TRY_ASSIGN(std::string dir, ensure_dir());
        std::string name = id + "-" + std::to_string(++serial_);
        std::string path = dir + "/" + name + ".png";
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = icon.width;
        img.height = icon.height;
        img.format = PNG_FORMAT_RGBA;
        if (!png_image_write_to_file(&img, path.c_str(), 0, icon.rgba.data(), 0, nullptr)) {
            std::string text = img.message;
            png_image_free(&img);
            return Error("tray icon image: " + text);
        }
        // The previous picture is no longer shown once the new name is set.
        if (auto it = files_.find(id); it != files_.end()) unlink(it->second.c_str());
        files_[id] = path;
        return name;
    }

    // `target` gets the top-level item whose id is `target_id`, if any.
    GtkMenu* build(const std::string& tray_id, const Menu& menu, const std::string& target_id = {},
                   GtkWidget** target = nullptr) {
        GtkWidget* m = gtk_menu_new();
        for (const auto& e : menu) {
            GtkWidget* w = widget(tray_id, e);
            if (target && !target_id.empty() && e.kind == MenuEntry::Kind::Item && e.id == target_id) *target = w;
            gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
        }
        gtk_widget_show_all(m);
        return GTK_MENU(m);
    }

    GtkWidget* widget(const std::string& tray_id, const MenuEntry& e) {
        if (e.kind == MenuEntry::Kind::Separator) return gtk_separator_menu_item_new();
        GtkWidget* item;
        if (e.icon) {
            // The indicator's exporter reads item images only from image menu items.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            item = gtk_image_menu_item_new_with_label(e.text.c_str());
            GdkPixbuf* pb = pixbuf_from(*e.icon);
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pb));
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(pb);
        } else {
            item = gtk_menu_item_new_with_label(e.text.c_str());
        }
        gtk_widget_set_sensitive(item, e.enabled);
        if (e.kind == MenuEntry::Kind::Submenu) {
            GtkMenu* sub = build(tray_id, e.children);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), GTK_WIDGET(sub));
        } else {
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

    Bus bus_ = Bus::Unknown;
    guint watch_ = 0;
    std::map<std::string, TrayIconModel> pending_;
    std::string dir_;
    uint64_t serial_ = 0;
    std::map<std::string, AppIndicator*> indicators_;
    std::map<std::string, std::string> tooltips_, files_, activate_items_;
};

}  // namespace
}  // namespace fw

std::shared_ptr<fw::Tray> fw::gtk::make_tray() { return std::make_shared<IndicatorTray>(); }
