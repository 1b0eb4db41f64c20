// Kept apart from the test sources: Xlib's macros (Status, Bool, None) leak.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host.hpp"
#include "x11_close.hpp"

namespace hosttest {

namespace {

// Windows come and go while we look at them: an error only means "gone".
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* dpy(struct _XDisplay* d) { return d; }

// Reads at most 64 items. The result is nullopt when the property is absent or not made of 32-bit
// items, but an empty vector when it exists without items of the wanted type, so callers check for
// both before they index.
std::optional<std::vector<unsigned long>> cardinals(Display* d, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 64, False, type, &actual, &format, &n, &after, &data) != Success || !data ||
        format != 32) {
        if (data) XFree(data);
        return std::nullopt;
    }
    auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
    std::vector<unsigned long> out(v, v + n);
    XFree(data);
    return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME; a window with neither gives
// an empty title.
std::string title_of(Display* d, Window w) {
    Atom prop = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, utf8, &actual, &format, &n, &after, &data) == Success && data &&
        format == 8) {
        std::string t(reinterpret_cast<char*>(data), n);
        XFree(data);
        return t;
    }
    if (data) XFree(data);
    char* name = nullptr;
    std::string t;
    if (XFetchName(d, w, &name) && name) t = name;
    if (name) XFree(name);
    return t;
}

bool near(unsigned long px, unsigned rgb, int tolerance) {
    // Each channel is compared on its own, as int so that a negative difference doesn't wrap. The
    // limit is inclusive: with tolerance 8, 0x080808 is near black and 0x090000 is not.
    int dr = int((px >> 16) & 0xff) - int((rgb >> 16) & 0xff);
    int dg = int((px >> 8) & 0xff) - int((rgb >> 8) & 0xff);
    int db = int(px & 0xff) - int(rgb & 0xff);
    return std::abs(dr) <= tolerance && std::abs(dg) <= tolerance && std::abs(db) <= tolerance;
}

}  // namespace

Screen::Screen() {
    // The handler holds for the whole process. Xlib's default one exits on an error, so a window
    // that vanished between two requests would end the test run.
    XSetErrorHandler(ignore_errors);
    display_ = XOpenDisplay(nullptr);
}

Screen::~Screen() {
    if (display_) XCloseDisplay(dpy(display_));
}

int Screen::width() const { return display_ ? DisplayWidth(dpy(display_), DefaultScreen(dpy(display_))) : 0; }
int Screen::height() const { return display_ ? DisplayHeight(dpy(display_), DefaultScreen(dpy(display_))) : 0; }

// Looks only at direct children of the root, bottom of the stack first, so x and y are screen
// positions. Override-redirect windows such as menus are left out; menus_shown() counts those.
std::vector<TopWindow> Screen::windows_of(pid_t pid) {
    std::vector<TopWindow> out;
    if (!display_) return out;
    Display* d = dpy(display_);
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    for (unsigned i = 0; i < n; ++i) {
        Window w = children[i];
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.override_redirect || a.c_class != InputOutput) continue;
        auto owner = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
        if (!owner || owner->empty() || pid_t((*owner)[0]) != pid) continue;
        TopWindow t;
        t.xid = w;
        t.title = title_of(d, w);
        t.x = a.x;
        t.y = a.y;
        t.width = a.width;
        t.height = a.height;
        t.mapped = a.map_state == IsViewable;
        Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
        // The first three items are flags, functions and decorations. Bit 1 of functions means
        // "all" and turns the other bits into exceptions, so such a value is never taken as
        // no_min_max. With flags 3, functions 36 (move and close) qualifies, while 44 adds
        // minimize and doesn't.
        if (auto m = cardinals(d, w, "_MOTIF_WM_HINTS", motif); m && m->size() >= 3) {
            t.undecorated = ((*m)[0] & 2) && (*m)[2] == 0;  // flags: decorations given; decorations: none
            // flags: functions given; functions: neither minimize (8) nor maximize (16)
            t.no_min_max = ((*m)[0] & 1) && !((*m)[1] & 1) && !((*m)[1] & (8 | 16));
        }
        XSizeHints hints{};
        long supplied = 0;
        // The flags must be tested before the sizes: without them, unset sizes of 0 would compare
        // equal and a resizable window would look fixed.
        if (XGetWMNormalHints(d, w, &hints, &supplied))
            t.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                           hints.min_height == hints.max_height;
        if (auto st = cardinals(d, w, "_NET_WM_STATE", XA_ATOM))
            for (auto atom : *st) {
                if (atom == above) t.above = true;
                if (atom == skip) t.skip_taskbar = true;
            }
        out.push_back(t);
    }
    if (children) XFree(children);
    return out;
}

// Unlike windows_of(), keeps override-redirect windows, which menus usually are, and counts only
// those viewable now.
size_t Screen::menus_shown(pid_t pid) {
    if (!display_) return 0;
    Display* d = dpy(display_);
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    size_t shown = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        auto owner = cardinals(d, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (!owner || owner->empty() || pid_t((*owner)[0]) != pid) continue;
        if (auto type = cardinals(d, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM))
            for (auto t : *type) shown += t == menu;
    }
    if (children) XFree(children);
    return shown;
}

// Asks the clipboard's owner to write its text on a small window that is never shown, then waits
// for the answer. An empty text is a result; nullopt means no answer in time, a refusal or data
// that isn't 8-bit.
std::optional<std::string> Screen::clipboard_text(Millis timeout) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom prop = XInternAtom(d, "IVLO_TEST_CLIPBOARD", False);
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    std::optional<std::string> text;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (bool answered = false; !answered && std::chrono::steady_clock::now() < until;) {
        XEvent ev;
        // This check doesn't block, so the deadline is looked at again every 20 ms even if the
        // owner stays silent.
        if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        answered = true;
        // The owner can't give UTF-8 text, or the selection has no owner; waiting longer would
        // bring nothing.
        if (ev.xselection.property == None) break;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 4-byte units, so up to 4 MiB are read. An incremental transfer
        // announces itself with a 32-bit property and so gives nullopt.
        if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data && format == 8)
            text = std::string(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
    }
    XDestroyWindow(d, w);
    XFlush(d);
    return text;
}

// The null check matters: send_close_request() would take a null display as a wish for a
// connection of its own.
bool Screen::request_close(unsigned long xid) { return display_ && support::send_close_request(display_, xid); }

bool Screen::move_resize(unsigned long xid, int x, int y, int width, int height) {
    if (!display_) return false;
    Display* d = dpy(display_);
    XMoveResizeWindow(d, xid, x, y, unsigned(width), unsigned(height));
    // Waits until the server has handled the request. True means only that it was sent: a window
    // already gone gives true as well.
    XSync(d, False);
    return true;
}

bool Screen::painted(unsigned long xid, unsigned bg_rgb) {
    if (!display_) return false;
    Display* d = dpy(display_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, xid, &a) || a.map_state != IsViewable || a.width < 40 || a.height < 40) return false;
    XImage* img = XGetImage(d, xid, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    bool bare = false;
    // Looks 10 pixels in from each corner, at x 10 and 289 for a width of 300. One nearly black
    // corner is enough to count the window as unpainted and skip the scan below.
    for (auto [x, y] : {std::pair{10, 10}, {a.width - 11, 10}, {10, a.height - 11}, {a.width - 11, a.height - 11}})
        if (near(XGetPixel(img, x, y), 0x000000, 8)) bare = true;
    bool content = false;
    for (int y = 0; !bare && !content && y < a.height; y += 2)
        for (int x = 0; x < a.width; x += 2) {
            unsigned long px = XGetPixel(img, x, y);
            // Content must differ from both the background and black. On 0xffffff, 0x202020
            // counts, but 0xe0e0e0 is only 31 away and pure black never counts.
            if (!near(px, bg_rgb, 40) && !near(px, 0x000000, 8)) {
                content = true;
                break;
            }
        }
    XDestroyImage(img);
    return !bare && content;
}

std::string Screen::screenshot(const std::string& name) {
    const char* dir = std::getenv("IVLO_TEST_SHOTS");
    std::string path =
        (dir && *dir ? std::string(dir) : std::filesystem::current_path().string()) + "/" + name + ".png";
    std::string cmd = "import -window root '" + path + "'";
    // Needs ImageMagick's import command; the path comes back only when it exits with 0.
    return std::system(cmd.c_str()) == 0 ? path : "";
}

}  // namespace hosttest
