// Kept apart from the test sources: Xlib's macros (Status, Bool, None) leak.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "reveal_x11.hpp"  // after Xlib: its display type is Xlib's

namespace hosttest {

namespace {

// Observes another process from outside: an X connection of its own lists that process's windows
// and captures their pixels, and /proc gives its child processes and their threads. The window
// listing walks the tree from the root and yields window ids, which are then used for captures.
// Map events arrive only after watch_maps has selected them, so it has to run before flat_at_map
// and before the watched window can map. Windows can vanish between two requests; Xlib's default
// error handler would end the program then, so this one ignores the error and callers check the
// failed call's result.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* dpy(struct _XDisplay* d) { return d; }

// Reads at most 64 items. A missing property, another type or a format other than 32 gives an
// empty vector, so callers need no separate failure check.
std::vector<unsigned long> longs(Display* d, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands over format 32 items as C longs, even where a long has 64 bits, so the data
        // can't be read as 32-bit integers.
        auto* v = reinterpret_cast<unsigned long*>(data);
        out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
}

// Compares channel by channel, taking the pixel as 0xRRGGBB. With 0x222222 (34 per channel) and
// tolerance 40, channels from 0 to 74 match, so black counts as near too.
bool near(unsigned long px, unsigned rgb, int tolerance) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((px >> shift) & 0xff) - int((rgb >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// Depth-first: a window that doesn't carry the pid, such as a window manager's frame, is searched
// for clients inside it.
void walk(Display* d, Window w, pid_t pid, std::vector<SeenWindow>& out) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
        Window k = kids[i];
        XWindowAttributes a{};
        // The window may have been destroyed since XQueryTree listed it; the rest of the listing
        // still counts.
        if (!XGetWindowAttributes(d, k, &a)) continue;
        auto owner = longs(d, k, "_NET_WM_PID", XA_CARDINAL);
        if (!owner.empty() && pid_t(owner[0]) == pid && a.c_class == InputOutput) {
            SeenWindow s;
            s.xid = k;
            Window child = 0;
            // The attributes give a position relative to the parent, which inside a frame is not
            // the place on the screen.
            XTranslateCoordinates(d, k, root, 0, 0, &s.x, &s.y, &child);
            s.width = a.width;
            s.height = a.height;
            // IsViewable also requires every ancestor to be mapped, so a client in an unmapped
            // frame is not counted as mapped.
            s.mapped = a.map_state == IsViewable;
            s.unmanaged = a.override_redirect;
            Atom skip_t = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
            Atom skip_p = XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False);
            Atom max_h = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
            Atom max_v = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
            bool h = false, v = false;
            for (auto atom : longs(d, k, "_NET_WM_STATE", XA_ATOM)) {
                s.skip_taskbar |= atom == skip_t;
                s.skip_pager |= atom == skip_p;
                h |= atom == max_h;
                v |= atom == max_v;
            }
            s.maximized = h && v;
            out.push_back(s);
            continue;  // a client's own children are its widgets
        }
        walk(d, k, pid, out);
    }
    if (kids) XFree(kids);
}

}  // namespace

Viewer::Viewer() {
    XSetErrorHandler(ignore_errors);
    display_ = XOpenDisplay(nullptr);
}

Viewer::~Viewer() {
    if (display_) XCloseDisplay(dpy(display_));
}

int Viewer::width() const { return display_ ? DisplayWidth(dpy(display_), DefaultScreen(dpy(display_))) : 0; }
int Viewer::height() const { return display_ ? DisplayHeight(dpy(display_), DefaultScreen(dpy(display_))) : 0; }

std::vector<SeenWindow> Viewer::windows_of(pid_t pid) {
    std::vector<SeenWindow> out;
    if (display_) walk(dpy(display_), DefaultRootWindow(dpy(display_)), pid, out);
    return out;
}

Looks Viewer::looks(unsigned long xid, unsigned bg_rgb) {
    if (!display_) return Looks::Nothing;
    Display* d = dpy(display_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, xid, &a) || a.map_state != IsViewable || a.width < 40 || a.height < 40)
        return Looks::Nothing;
    XImage* img = XGetImage(d, xid, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return Looks::Nothing;
    Looks out = Looks::Background;
    // Has to come before the scan below: black is within 40 of a background like 0x222222, so the
    // scan would take an undrawn window for background. One black corner settles on Bare and skips
    // the scan.
    for (auto [x, y] : {std::pair{10, 10}, {a.width - 11, 10}, {10, a.height - 11}, {a.width - 11, a.height - 11}})
        if (near(XGetPixel(img, x, y), 0, 8)) out = Looks::Bare;
    // Samples every second pixel of every second row. The first one off the background makes it
    // Page, and the change of `out` also ends the outer loop.
    for (int y = 0; out == Looks::Background && y < a.height; y += 2)
        for (int x = 0; x < a.width; x += 2)
            if (!near(XGetPixel(img, x, y), bg_rgb, 40)) {
                out = Looks::Page;
                break;
            }
    XDestroyImage(img);
    return out;
}

// Exact black is required here, with no tolerance. False also comes back when there is no display
// or the capture fails.
bool Viewer::black_outside(const SeenWindow& keep) {
    if (!display_) return false;
    Display* d = dpy(display_);
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(width()), unsigned(height()), AllPlanes, ZPixmap);
    if (!img) return false;
    bool black = true;
    for (int y = 0; black && y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            // The right and bottom edges are exclusive: a 420 wide window at x = 430 covers
            // columns 430 to 849.
            bool inside = x >= keep.x && x < keep.x + keep.width && y >= keep.y && y < keep.y + keep.height;
            if (!inside && !near(XGetPixel(img, x, y), 0, 0)) {
                black = false;
                break;
            }
        }
    XDestroyImage(img);
    return black;
}

void Viewer::watch_maps() {
    if (!display_) return;
    XSelectInput(dpy(display_), DefaultRootWindow(dpy(display_)), SubstructureNotifyMask);
    // Waits until the server has handled the selection, so a window mapped by a process started
    // afterwards can't be missed.
    XSync(dpy(display_), False);
}

std::optional<bool> Viewer::flat_at_map(int min_width, int timeout_ms) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!XPending(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            // Sleeps at most 50 ms at a time, so the deadline is checked again even if no event
            // arrives.
            poll(&p, 1, 50);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != MapNotify || ev.xmap.override_redirect) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, ev.xmap.window, &a) || a.width < min_width) continue;
        XImage* img = XGetImage(d, ev.xmap.window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        // A failed capture ends the wait with nothing; later windows are not tried.
        if (!img) return std::nullopt;
        // Any single colour counts as flat, since pixels are compared with the first one and not
        // with a given background.
        const unsigned long first = XGetPixel(img, 0, 0);
        bool flat = true;
        for (int y = 0; flat && y < a.height; y += 2)
            for (int x = 0; x < a.width; x += 2)
                if (XGetPixel(img, x, y) != first) {
                    flat = false;
                    break;
                }
        XDestroyImage(img);
        return flat;
    }
    return std::nullopt;
}

// Collects every process's parent and name first, then climbs from each one towards `root`.
std::vector<pid_t> children_named(pid_t root, const std::string& prefix) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string dir = e.path().filename();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        // The process may have ended since the directory was listed.
        if (!std::getline(f, line)) continue;
        // The name stands in parentheses and may itself hold spaces or parentheses, hence the last
        // ')'. In "12 (a) b) S 7" the name is "a) b", and two characters past that ')' the state
        // and parent pid follow.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid;
        if (!(rest >> state >> ppid)) continue;
        pid_t pid = pid_t(std::stol(dir));
        parent[pid] = pid_t(ppid);
        name[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> out;
    for (const auto& [pid, _] : parent) {
        bool under = false;
        // Starts at the parent, so `root` itself is not included. A parent absent from the map
        // reads as 0 and ends the climb; the hop limit ends it should the entries, read at
        // different moments, form a loop.
        for (pid_t p = parent[pid], hops = 0; p > 1 && hops < 64 && !under; p = parent[p], ++hops) under = p == root;
        if (under && name[pid].rfind(prefix, 0) == 0) out.push_back(pid);
    }
    return out;
}

int threads_named(pid_t pid, const std::string& part) {
    int n = 0;
    std::error_code ec;
    // With the error code, a process that is already gone gives an empty listing and a count of 0
    // instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        if (std::getline(f, name) && name.find(part) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace hosttest
