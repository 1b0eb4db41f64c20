// System-wide keyboard shortcuts: a combination of modifiers and one physical
// key that reaches this program while any other program has the focus.
//
// Threading: registration and removal are main-thread work and never wait
// there; a registration's outcome reaches its callback on the main thread,
// in place or later. Key events are delivered on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fw/app.hpp"

namespace fw {

enum ShortcutModifier : uint8_t { kShortcutControl = 1, kShortcutAlt = 2, kShortcutShift = 4 };

struct Shortcut {
    uint8_t modifiers = 0;  // ShortcutModifier bits
    // The key by its position, as a UI Events `code` value ("KeyA", "Digit0",
    // "BracketLeft", "ArrowUp" …): the same key on every layout.
    std::string code;
    bool operator==(const Shortcut&) const = default;
};

// "Control+Alt+Shift+KeyK": the form the facility's own texts use.
std::string shortcut_label(const Shortcut& s);

// The desktop portal's trigger form ("CTRL+ALT+SHIFT+k": modifier names, then
// the key's symbol name on a US layout); empty for a key it cannot name.
std::string portal_trigger(const Shortcut& s);

// What a desktop that lists shortcuts to the person (the portal) shows of one.
struct ShortcutInfo {
    std::string id;           // stable for the row; empty: the combination's label
    std::string description;  // what it does, for the person
    std::string text;         // the combination as the person wrote it ("Alt+Shift+K")
};

struct ShortcutEvent {
    enum class State { Pressed, Released };
    Shortcut shortcut;
    State state = State::Pressed;
    // The key event's server time in milliseconds; 0 when unknown.
    uint32_t time = 0;
};

using ShortcutHandler = std::function<void(const App&, const ShortcutEvent&)>;
using ShortcutDone = std::function<void(Status)>;

class GlobalShortcuts : public Facility {
  public:
    std::string name() const override { return "global-shortcut"; }
    Status init(App& app) override;

    // Asks for `s` system-wide. A combination this program already holds is
    // refused in place; one another program holds fails with the native text.
    // A held key runs the handler once for its press and once for its release.
    void register_shortcut(const Shortcut& s, ShortcutHandler handler, ShortcutDone done, ShortcutInfo info = {});
    // Gives up every combination of this program, pending ones included.
    void unregister_all();
    // Held, or asked for and not yet refused.
    bool is_registered(const Shortcut& s) const;

    // Native side (and tests), main thread: a key event of a held combination.
    void deliver(const ShortcutEvent& ev);

  protected:
    // Main thread. `done` runs once, on the main thread.
    virtual void native_register(const Shortcut& s, const ShortcutInfo& info, ShortcutDone done) = 0;
    virtual void native_unregister_all() = 0;
    // Main thread, just before a press's handler: the press is the user's
    // latest action, so windows raised by the handler may take the focus.
    virtual void native_user_time(uint32_t) {}
    App app_;

  private:
    struct Entry {
        uint64_t id;
        Shortcut shortcut;
        std::shared_ptr<ShortcutHandler> handler;
        bool held = false;
    };
    std::vector<Entry> entries_;
    uint64_t next_id_ = 1;
};

// Plays the desktop without one: every grab is granted unless a test says
// another program holds the combination; the test presses the keys.
class ModelShortcuts : public GlobalShortcuts {
  public:
    void set_taken_elsewhere(const Shortcut& s, bool taken);
    // What the native side holds now, in grab order.
    std::vector<Shortcut> grabbed() const { return grabbed_; }
    void press(const Shortcut& s, uint32_t time = 0);
    void release(const Shortcut& s, uint32_t time = 0);
    uint32_t last_user_time() const { return user_time_; }

  protected:
    void native_register(const Shortcut& s, const ShortcutInfo& info, ShortcutDone done) override;
    void native_unregister_all() override { grabbed_.clear(); }
    void native_user_time(uint32_t t) override { user_time_ = t; }

  private:
    std::vector<Shortcut> taken_, grabbed_;
    uint32_t user_time_ = 0;
};

std::shared_ptr<ModelShortcuts> make_model_shortcuts();

}  // namespace fw

namespace fw::gtk {
// Grabs on the X server of the GTK display, on a connection and a thread of
// their own. Without an X11 display every registration fails.
std::shared_ptr<fw::GlobalShortcuts> make_x11_shortcuts();
// On a Wayland session (WAYLAND_DISPLAY set): the desktop portal's
// GlobalShortcuts on the session bus, X11 grabs (on Xwayland) for what the
// portal does not grant, and one notification naming what neither could have.
std::shared_ptr<fw::GlobalShortcuts> make_portal_shortcuts();
// The one of the two that fits the session.
std::shared_ptr<fw::GlobalShortcuts> make_global_shortcuts();
}  // namespace fw::gtk
