// Global shortcuts on X11: passive key grabs on the root window, made on an X
// connection owned by one worker thread, which also reads the key events. The
// main thread only queues requests and receives outcomes and presses, so it
// never waits on a round trip to the server.
//
// A grabbed press makes the keyboard ours until the key is released, and GDK
// counts that grab as the focus leaving the program's windows: a handler asking
// whether its window has the focus would hear "no". So the worker gives the
// keyboard back at once and sends each press to the main thread through the X
// server, behind the focus events of the hand-back, so GDK has read them first.
// Without the grab no release reaches us: a held key is watched in the keymap.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "fw/log.hpp"
#include "fw/shortcuts.hpp"

// After the C++ headers: Xlib's macros (min, max, Status) would break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef min
#undef max
#undef Status

namespace fw::gtk {
namespace {

constexpr const char* kLogTarget = "fw::shortcuts";
// How often the keymap is read while a shortcut's key is held.
constexpr int kHeldPollMs = 30;

// The key at a position, by its name in the keyboard's key-code table.
struct Position {
    const char* code;
    const char* xkb;
};
constexpr Position kPositions[] = {
    {"KeyA", "AC01"},         {"KeyB", "AB05"},      {"KeyC", "AB03"},      {"KeyD", "AC03"},
    {"KeyE", "AD03"},         {"KeyF", "AC04"},      {"KeyG", "AC05"},      {"KeyH", "AC06"},
    {"KeyI", "AD08"},         {"KeyJ", "AC07"},      {"KeyK", "AC08"},      {"KeyL", "AC09"},
    {"KeyM", "AB07"},         {"KeyN", "AB06"},      {"KeyO", "AD09"},      {"KeyP", "AD10"},
    {"KeyQ", "AD01"},         {"KeyR", "AD04"},      {"KeyS", "AC02"},      {"KeyT", "AD05"},
    {"KeyU", "AD07"},         {"KeyV", "AB04"},      {"KeyW", "AD02"},      {"KeyX", "AB02"},
    {"KeyY", "AD06"},         {"KeyZ", "AB01"},      {"Digit1", "AE01"},    {"Digit2", "AE02"},
    {"Digit3", "AE03"},       {"Digit4", "AE04"},    {"Digit5", "AE05"},    {"Digit6", "AE06"},
    {"Digit7", "AE07"},       {"Digit8", "AE08"},    {"Digit9", "AE09"},    {"Digit0", "AE10"},
    {"Minus", "AE11"},        {"Equal", "AE12"},     {"Backquote", "TLDE"}, {"BracketLeft", "AD11"},
    {"BracketRight", "AD12"}, {"Backslash", "BKSL"}, {"Semicolon", "AC10"}, {"Quote", "AC11"},
    {"Comma", "AB08"},        {"Period", "AB09"},    {"Slash", "AB10"},     {"Space", "SPCE"},
    {"Tab", "TAB"},           {"Enter", "RTRN"},     {"Escape", "ESC"},     {"Backspace", "BKSP"},
    {"ArrowUp", "UP"},        {"ArrowDown", "DOWN"}, {"ArrowLeft", "LEFT"}, {"ArrowRight", "RGHT"},
};

const char* xkb_name_of(const std::string& code) {
    for (const auto& p : kPositions)
        if (code == p.code) return p.xkb;
    return nullptr;
}

bool same_name(const char* a, const char* b) { return std::strncmp(a, b, XkbKeyNameLength) == 0; }

// Errors of the worker's requests, caught per display (no process-wide handler,
// which GDK owns). Only the worker thread makes requests on its display.
thread_local std::vector<XErrorEvent> t_errors;
Bool keep_error(Display*, XErrorEvent* he, xError*) {
    t_errors.push_back(*he);
    return False;
}

class X11Shortcuts : public GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
  public:
    ~X11Shortcuts() override {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        wake();
        worker_.join();
        close(wake_[0]);
        close(wake_[1]);
    }

    Status init(App& app) override { return GlobalShortcuts::init(app); }

  protected:
    // Facilities are made before the toolkit opens its display: the worker starts at the
    // first registration, on the main thread, once the display is known.
    void start_worker() {
        if (worker_.joinable() || tried_start_) return;
        tried_start_ = true;
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) return;  // every registration will say why
        display_name_ = gdk_display_get_name(d);
        if (pipe(wake_) != 0) return;
        mailbox_ = make_stamp();
        mailbox_xid_ = gdk_x11_window_get_xid(mailbox_);
        mailbox_atom_ = gdk_x11_get_xatom_by_name_for_display(d, "_FW_GLOBAL_SHORTCUT");
        gdk_window_add_filter(mailbox_, &X11Shortcuts::on_mailbox, this);
        worker_ = std::thread([this] { run(); });
    }

    // Main thread: a hidden window of our own, for the user time and the worker's messages.
    GdkWindow* make_stamp() {
        if (!stamp_) {
            GdkWindowAttr attr{};
            attr.window_type = GDK_WINDOW_TOPLEVEL;
            attr.wclass = GDK_INPUT_ONLY;
            attr.width = attr.height = 1;
            stamp_ = gdk_window_new(nullptr, &attr, 0);
        }
        return stamp_;
    }

    // Main thread: a key event the worker sent, read after every X event before it.
    static GdkFilterReturn on_mailbox(GdkXEvent* xev, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11Shortcuts*>(data);
        auto* e = static_cast<XEvent*>(xev);
        if (e->type != ClientMessage || e->xclient.message_type != self->mailbox_atom_) return GDK_FILTER_CONTINUE;
        auto id = static_cast<uint32_t>(e->xclient.data.l[0]);
        std::optional<ShortcutEvent> ev;
        {
            std::lock_guard lk(self->mu_);
            auto& box = self->sent_;
            auto it = std::find_if(box.begin(), box.end(), [&](const auto& p) { return p.first == id; });
            if (it != box.end()) {
                ev = it->second;
                box.erase(it);
            }
        }
        if (ev) self->deliver(*ev);
        return GDK_FILTER_REMOVE;
    }

    void native_register(const Shortcut& s, const ShortcutInfo&, ShortcutDone done) override {
        start_worker();
        if (!worker_.joinable()) {
            done(Error("global shortcuts need an X11 display"));
            return;
        }
        uint64_t id = next_request_++;
        pending_.emplace_back(id, std::move(done));
        queue({Request::Grab, id, s});
    }

    void native_unregister_all() override {
        if (worker_.joinable()) queue({Request::UngrabAll, 0, {}});
    }

    void native_user_time(uint32_t time) override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) return;
        // GTK presents windows with the display's latest user time; setting it on
        // a hidden window of our own moves it on to the press.
        gdk_x11_window_set_user_time(make_stamp(), time);
    }

  private:
    struct Request {
        enum Kind { Grab, UngrabAll } kind;
        uint64_t id;
        Shortcut shortcut;
    };
    struct Grab {
        Shortcut shortcut;
        KeyCode key;
        unsigned mods;
    };

    void queue(Request r) {
        {
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(r));
        }
        wake();
    }
    void wake() {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }

    // Main thread: the outcome of one grab request, in request order.
    void finish(uint64_t id, Status st) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first != id) continue;
            auto done = std::move(it->second);
            pending_.erase(it);
            done(std::move(st));
            return;
        }
    }

    void post_main(std::function<void(X11Shortcuts&)> fn) {
        auto self = weak_from_this().lock();
        if (!self) return;
        app_.post([self, fn = std::move(fn)] { fn(*self); });
    }

    // ---- worker thread ----

    void run() {
        dpy_ = XOpenDisplay(display_name_.c_str());
        if (dpy_) {
            for (int code = 1; code < 256; ++code) XESetWireToError(dpy_, code, keep_error);
            Bool supported = False;
            XkbSetDetectableAutoRepeat(dpy_, True, &supported);
            if (!supported) FW_WARN(kLogTarget, "the X server cannot tell held keys from repeated ones");
        } else {
            FW_WARN(kLogTarget, "cannot open the X display {} for global shortcuts", display_name_);
        }
        while (true) {
            std::deque<Request> batch;
            {
                std::lock_guard lk(mu_);
                if (stopping_) break;
                batch.swap(requests_);
            }
            for (auto& r : batch) {
                if (r.kind == Request::UngrabAll) ungrab_all();
                else {
                    Status st = grab(r.shortcut);
                    post_main([id = r.id, st](X11Shortcuts& self) { self.finish(id, st); });
                }
            }
            if (dpy_) read_events();
            if (dpy_ && !down_.empty()) watch_held();
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {dpy_ ? ConnectionNumber(dpy_) : -1, POLLIN, 0}};
            if (dpy_ && XPending(dpy_) > 0) continue;
            if (poll(fds, 2, down_.empty() ? -1 : kHeldPollMs) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                (void)!read(wake_[0], buf, sizeof buf);
            }
        }
        if (dpy_) {
            ungrab_all();
            XCloseDisplay(dpy_);
        }
    }

    // The lock modifiers must not stop a shortcut: every variant is grabbed.
    std::vector<unsigned> lock_variants() const {
        unsigned locks[] = {LockMask, XkbKeysymToModifiers(dpy_, XK_Num_Lock),
                            XkbKeysymToModifiers(dpy_, XK_Scroll_Lock)};
        std::vector<unsigned> out{0};
        for (unsigned l : locks) {
            if (!l) continue;
            size_t n = out.size();
            for (size_t i = 0; i < n; ++i)
                if (!(out[i] & l)) out.push_back(out[i] | l);
        }
        return out;
    }

    unsigned alt_mask() const {
        unsigned m = XkbKeysymToModifiers(dpy_, XK_Alt_L);
        return m ? m : Mod1Mask;
    }

    unsigned mask_of(const Shortcut& s) const {
        unsigned m = 0;
        if (s.modifiers & kShortcutControl) m |= ControlMask;
        if (s.modifiers & kShortcutAlt) m |= alt_mask();
        if (s.modifiers & kShortcutShift) m |= ShiftMask;
        return m;
    }

    KeyCode key_of(const char* name) const {
        XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
        if (!xkb) return 0;
        KeyCode found = 0;
        if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names) {
            const char* real = name;
            for (int i = 0; i < xkb->names->num_key_aliases; ++i)
                if (same_name(xkb->names->key_aliases[i].alias, name)) real = xkb->names->key_aliases[i].real;
            for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
                if (same_name(xkb->names->keys[kc].name, real)) found = static_cast<KeyCode>(kc);
        }
        XkbFreeKeyboard(xkb, 0, True);
        return found;
    }

    Status grab(const Shortcut& s) {
        if (!dpy_) return Error("cannot open the X display " + display_name_);
        const char* name = xkb_name_of(s.code);
        KeyCode key = name ? key_of(name) : 0;
        if (!key) return Error("the keyboard has no key " + s.code);
        unsigned mods = mask_of(s);
        ::Window root = DefaultRootWindow(dpy_);
        auto variants = lock_variants();
        t_errors.clear();
        unsigned long first = NextRequest(dpy_);
        FW_DEBUG(kLogTarget, "grab key {} mods {:#x} variants {}", int(key), mods, variants.size());
        for (unsigned v : variants) XGrabKey(dpy_, key, mods | v, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy_, False);
        bool taken = false, failed = false;
        for (const auto& e : t_errors) {
            if (e.serial < first) continue;
            (e.error_code == BadAccess ? taken : failed) = true;
        }
        t_errors.clear();
        if (taken || failed) {
            for (unsigned v : variants) XUngrabKey(dpy_, key, mods | v, root);
            XSync(dpy_, False);
            t_errors.clear();
            return Error(shortcut_label(s) +
                         (taken ? " is already taken by another program" : " could not be grabbed on the X server"));
        }
        grabs_.push_back({s, key, mods});
        return ok();
    }

    void ungrab_all() {
        if (!dpy_) return;
        ::Window root = DefaultRootWindow(dpy_);
        auto variants = lock_variants();
        for (const auto& g : grabs_)
            for (unsigned v : variants) XUngrabKey(dpy_, g.key, g.mods | v, root);
        grabs_.clear();
        down_.clear();
        XSync(dpy_, False);
        t_errors.clear();
    }

    void read_events() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != KeyPress && ev.type != KeyRelease) continue;
            const XKeyEvent& k = ev.xkey;
            FW_DEBUG(kLogTarget, "key event type {} code {} state {:#x}", ev.type, k.keycode, k.state);
            unsigned relevant = k.state & (ControlMask | ShiftMask | alt_mask());
            bool press = ev.type == KeyPress;
            if (press) {
                XUngrabKeyboard(dpy_, k.time);
                XFlush(dpy_);
            }
            // A held key repeats presses only (detectable repeat), each one grabbed
            // again: the first one counts.
            auto was_down = std::find(down_.begin(), down_.end(), k.keycode);
            if (press && was_down != down_.end()) continue;
            if (press) down_.push_back(k.keycode);
            else if (was_down != down_.end()) down_.erase(was_down);
            else continue;
            for (const auto& g : grabs_) {
                if (g.key != k.keycode || (press && g.mods != relevant)) continue;
                send({g.shortcut, press ? ShortcutEvent::State::Pressed : ShortcutEvent::State::Released,
                      static_cast<uint32_t>(k.time)});
                break;
            }
        }
    }

    // A key given back at its press is released where the focus is: the keymap tells when.
    void watch_held() {
        char keys[32] = {};
        XQueryKeymap(dpy_, keys);
        for (auto it = down_.begin(); it != down_.end();) {
            unsigned kc = *it;
            if (keys[kc / 8] & (1 << (kc % 8))) {
                ++it;
                continue;
            }
            it = down_.erase(it);
            for (const auto& g : grabs_) {
                if (g.key != kc) continue;
                send({g.shortcut, ShortcutEvent::State::Released, 0});
                break;
            }
        }
    }

    // To the main thread through the server: after the events our requests caused.
    void send(const ShortcutEvent& se) {
        uint32_t id = ++last_sent_;
        {
            std::lock_guard lk(mu_);
            sent_.emplace_back(id, se);
        }
        XEvent msg{};
        msg.xclient.type = ClientMessage;
        msg.xclient.window = mailbox_xid_;
        msg.xclient.message_type = mailbox_atom_;
        msg.xclient.format = 32;
        msg.xclient.data.l[0] = static_cast<long>(id);
        XSendEvent(dpy_, mailbox_xid_, False, NoEventMask, &msg);
        XFlush(dpy_);
    }

    // Main thread.
    std::vector<std::pair<uint64_t, ShortcutDone>> pending_;
    uint64_t next_request_ = 1;
    GdkWindow* stamp_ = nullptr;
    GdkWindow* mailbox_ = nullptr;  // the stamp window; set before the worker starts
    ::Window mailbox_xid_ = 0;
    Atom mailbox_atom_ = 0;
    std::string display_name_;

    // Shared.
    std::mutex mu_;
    std::deque<Request> requests_;
    std::deque<std::pair<uint32_t, ShortcutEvent>> sent_;  // key events on their way to the main thread
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    bool tried_start_ = false;
    std::thread worker_;

    // Worker thread.
    Display* dpy_ = nullptr;
    std::vector<Grab> grabs_;
    std::vector<unsigned> down_;
    uint32_t last_sent_ = 0;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_shortcuts() { return std::make_shared<X11Shortcuts>(); }

}  // namespace fw::gtk
