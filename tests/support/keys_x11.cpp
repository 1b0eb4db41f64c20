// Kept apart from the test sources: Xlib's macros (Status, Bool, None) leak.
#include "keys_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>

namespace keystest {
namespace {

Display* dpy(struct _XDisplay* d) { return d; }

// Windows come and go while we look at them: an error only means "gone".
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The first item of a 32-bit property, or nothing if it is missing, has another type or the window
// is gone. Xlib hands format 32 data over as longs, 8 bytes each on 64-bit Linux, so it must be
// read as unsigned long.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False), actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) == Success && data &&
        format == 32 && n == 1)
        out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

std::string title_of(Display* d, Window w) {
    Atom prop = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False), actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string t;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, utf8, &actual, &format, &n, &after, &data) == Success && data &&
        format == 8)
        t.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return t;
}

// Climbs from w through its parents. The focus may sit on a child of the client window, so
// comparing ids alone would miss it.
bool inside(Display* d, Window w, Window top) {
    while (w && w != DefaultRootWindow(d)) {
        if (w == top) return true;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
        if (kids) XFree(kids);
        w = parent;
    }
    return false;
}

// Walks the whole tree depth first, because a window manager may put client windows inside frames
// of its own, and they are then not children of the root. A window that vanishes during the walk
// is skipped.
void collect(Display* d, Window w, pid_t pid, Window focus, std::vector<ClientWindow>& out) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
        Window k = kids[i];
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, k, &a)) continue;
        auto owner = cardinal(d, k, "_NET_WM_PID", XA_CARDINAL);
        // Leaves out windows that bypass the window manager, as menus and tooltips do, and
        // input-only helpers.
        if (owner && pid_t(*owner) == pid && !a.override_redirect && a.c_class == InputOutput) {
            ClientWindow c;
            c.xid = k;
            c.title = title_of(d, k);
            c.width = a.width;
            c.height = a.height;
            c.viewable = a.map_state == IsViewable;
            c.focused = focus && inside(d, focus, k);
            // A client may keep its user time on a separate window, named by this property.
            Window stamp = k;
            if (auto t = cardinal(d, k, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW)) stamp = Window(*t);
            c.user_time = cardinal(d, stamp, "_NET_WM_USER_TIME", XA_CARDINAL);
            out.push_back(c);
        }
        collect(d, k, pid, focus, out);
    }
    if (kids) XFree(kids);
}

}  // namespace

Keyboard::Keyboard() {
    // The handler holds for the whole process; Xlib's default one would exit on the first protocol
    // error.
    XSetErrorHandler(ignore_errors);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    Display* d = dpy(display_);
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        XCloseDisplay(d);
        display_ = nullptr;
        return;
    }
    own_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, own_, PropertyChangeMask);
}

Keyboard::~Keyboard() {
    if (display_) XCloseDisplay(dpy(display_));
}

// Finds a key by its XKB position name, such as LALT, whatever the layout types there. 0 means not
// found, as X keycodes start at 8.
unsigned Keyboard::keycode_at(const std::string& position) {
    if (!display_) return 0;
    Display* d = dpy(display_);
    XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (!xkb) return 0;
    unsigned found = 0;
    if (XkbGetNames(d, XkbKeyNamesMask, xkb) == Success && xkb->names)
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
            if (std::strncmp(xkb->names->keys[kc].name, position.c_str(), XkbKeyNameLength) == 0) found = unsigned(kc);
    XkbFreeKeyboard(xkb, 0, True);
    return found;
}

// The keysym name in the first layout group without modifiers. AD01, for instance, gives q under
// us and a under fr.
std::string Keyboard::types_at(const std::string& position) {
    unsigned kc = keycode_at(position);
    if (!kc) return "";
    Display* d = dpy(display_);
    // A fresh copy of the map: the layout may have changed since the last look.
    XkbDescPtr xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return "";
    KeySym sym = XkbKeyNumSyms(xkb, kc) > 0 ? XkbKeySymEntry(xkb, kc, 0, 0) : NoSymbol;
    XkbFreeKeyboard(xkb, 0, True);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    return name ? name : "";
}

void Keyboard::press_alt_shift(const std::string& position) {
    hold_alt_shift(position);
    release_alt_shift(position);
}

void Keyboard::hold_alt_shift(const std::string& position) {
    Display* d = dpy(display_);
    // Modifiers go down first, so that the key arrives with both held. Each event is delayed by 10
    // ms, and the keys stay down until release_alt_shift.
    for (unsigned kc : {keycode_at("LALT"), keycode_at("LFSH"), keycode_at(position)})
        XTestFakeKeyEvent(d, kc, True, 10);
    XSync(d, False);
}

void Keyboard::release_alt_shift(const std::string& position) {
    Display* d = dpy(display_);
    for (unsigned kc : {keycode_at(position), keycode_at("LFSH"), keycode_at("LALT")})
        XTestFakeKeyEvent(d, kc, False, 10);
    XSync(d, False);
}

bool Keyboard::grab_alt_shift(const std::string& position) {
    Display* d = dpy(display_);
    unsigned key = keycode_at(position);
    if (!key) return false;
    // An error handler of its own: BadAccess says someone holds it already.
    static bool refused;
    // The handler must be a plain function pointer, so it can't capture and reports through a
    // static.
    refused = false;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    XGrabKey(d, int(key), Mod1Mask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply; the sync brings a refusal in while this handler is still set.
    XSync(d, False);
    XSetErrorHandler(old);
    return !refused;
}

bool Keyboard::grabbed_press_seen() {
    pump();
    bool seen = presses_ > 0;
    presses_ = 0;
    return seen;
}

// Empties the event queue: key presses are counted, activation requests kept, and other events
// dropped. The sync first fetches what the server has already sent.
void Keyboard::pump() {
    Display* d = dpy(display_);
    XSync(d, False);
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == KeyPress) ++presses_;
        if (ev.type == ClientMessage && ev.xclient.message_type == active)
            activations_.push_back({ev.xclient.window, static_cast<unsigned long>(ev.xclient.data.l[1])});
    }
}

// X has no request for the time, so this replaces a property and takes the time off the notice it
// causes. XWindowEvent picks out just this window's property events and leaves key presses and
// activations queued for pump.
unsigned long Keyboard::server_time() {
    Display* d = dpy(display_);
    Atom a = XInternAtom(d, "IVLO_TEST_TIME", False);
    unsigned char byte = 0;
    XChangeProperty(d, own_, a, XA_INTEGER, 8, PropModeReplace, &byte, 1);
    XEvent ev;
    XWindowEvent(d, own_, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

void Keyboard::watch_activations() {
    Display* d = dpy(display_);
    // Activation requests are sent to the root window, and this mask gets a copy of them. Call it
    // before the action under test; earlier requests are not seen.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
}

// Requests stay recorded, so a later call returns the earlier times too.
std::vector<unsigned long> Keyboard::activation_times(unsigned long xid) {
    pump();
    std::vector<unsigned long> out;
    for (auto [w, t] : activations_)
        if (w == xid) out.push_back(t);
    return out;
}

unsigned long Keyboard::focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &focus, &revert);
    return focus;
}

bool Keyboard::window_manager_running() {
    Display* d = dpy(display_);
    return cardinal(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).has_value();
}

std::vector<ClientWindow> Keyboard::windows_of(pid_t pid) {
    std::vector<ClientWindow> out;
    if (!display_) return out;
    Display* d = dpy(display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // PointerRoot is a special value and no window, so no client counts as focused.
    if (focus == PointerRoot) focus = 0;
    collect(d, DefaultRootWindow(d), pid, focus, out);
    return out;
}

bool set_layout(const std::string& layout, const std::string& variant) {
    // The names go into a shell command, so anything but a to z is refused, even a list such as
    // us,de.
    for (char c : layout + variant)
        if (!(c >= 'a' && c <= 'z')) return false;
    std::string cmd = "setxkbmap -layout " + layout + (variant.empty() ? "" : " -variant " + variant);
    return std::system(cmd.c_str()) == 0;
}

}  // namespace keystest
