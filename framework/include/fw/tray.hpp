// Tray icons and their menus. A menu is plain data (items, separators,
// submenus); the facility keeps the last icon, tooltip and menu of every tray
// icon it made, so the model can be read back on every backend, and hands them
// to a native implementation through three hooks.
//
// Threading: create, set_menu and set_icon are main-thread work; called from
// another thread they are posted there and the caller waits for the answer.
// Menu choices and icon events are delivered on the main thread.
//
// Icons show only where a tray host (the desktop's notification area) runs;
// the facility tells whether one does, so an application whose way out is the
// tray's menu can offer another without one.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"

namespace fw {

struct MenuEntry {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    // The label; a tab followed by a shortcut hint shows the hint beside it.
    std::string text;
    bool enabled = true;
    std::optional<Image> icon;
    std::vector<MenuEntry> children;  // submenus only
};
using Menu = std::vector<MenuEntry>;

MenuEntry menu_item(std::string id, std::string text, bool enabled);
MenuEntry icon_menu_item(std::string id, std::string text, bool enabled, Image icon);
MenuEntry menu_separator();
MenuEntry submenu(std::string id, std::string text, bool enabled, Menu children);

// An RGBA image from PNG bytes; the decoder's text when they are not a readable PNG.
Result<Image> decode_png(std::string_view bytes);

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayIconConfig {
    std::string id;
    Image icon;
    std::string tooltip;
    Menu menu;
    // The chosen item's id.
    std::function<void(const std::string& item_id)> on_menu_event;
    // Clicks on the icon: a left click arrives as a left-button release and
    // opens the menu after it; a right click opens the menu and arrives too.
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// Whether a tray host shows the icons. Unknown until the native side first answers.
enum class TrayHost { Unknown, Present, Absent };

// What the facility holds of one tray icon.
struct TrayIconModel {
    std::string id;
    Image icon;
    std::string tooltip;
    Menu menu;
};

class Tray : public Facility {
  public:
    std::string name() const override { return "tray"; }
    Status init(App& app) override;

    Status create(TrayIconConfig cfg);
    bool exists(const std::string& id) const;
    Status set_menu(const std::string& id, Menu menu);
    Status set_icon(const std::string& id, Image icon);
    std::optional<TrayIconModel> model(const std::string& id) const;

    // Native side (and tests): a choice or an icon event, run on the main thread.
    void deliver_menu_event(const std::string& tray_id, const std::string& item_id);
    void deliver_icon_event(const std::string& tray_id, const TrayIconEvent& ev);

    // Any thread.
    TrayHost host() const { return host_.load(); }
    // Unknown counts as present: only a known absence means no icon is shown.
    bool host_present() const { return host() != TrayHost::Absent; }
    // `fn` runs on the main thread at every change of host(), and at once when
    // it is already known. Called off the main thread, it is posted there.
    void watch_host(std::function<void(TrayHost)> fn);
    // Native side (and tests), main thread: the host's state now. The watchers
    // hear of changes only, after the new state can be read.
    void set_host(TrayHost state);

  protected:
    // Main thread. The model is stored only when the hook succeeds.
    virtual Status native_create(const TrayIconModel&) { return ok(); }
    virtual Status native_set_menu(const std::string&, const Menu&) { return ok(); }
    virtual Status native_set_icon(const std::string&, const Image&) { return ok(); }
    App app_;

  private:
    template <class F>
    Status on_main(F&& f);
    struct Entry {
        TrayIconModel model;
        std::function<void(const std::string&)> on_menu_event;
        std::function<void(const TrayIconEvent&)> on_icon_event;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> icons_;
    std::vector<std::function<void(TrayHost)>> host_watchers_;
    std::atomic<TrayHost> host_{TrayHost::Unknown};
};

// A tray that keeps the model and shows nothing: for backends without a
// notification area (headless tests read the model back, and play the tray
// host with set_host; it stays Unknown until told). The GTK backend's
// tray is fw::gtk::make_tray() (fw/gtk.hpp).
std::shared_ptr<Tray> make_model_tray();

}  // namespace fw
