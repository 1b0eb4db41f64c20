// A raw X client that owns CLIPBOARD and answers only when told to. Kept apart:
// Xlib's macros would clash with the framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace gtktest {

namespace {

void reply(Display* d, const XSelectionRequestEvent& r, const std::string& text) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    Atom prop = r.property != None ? r.property : r.target;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = r.display;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    if (r.target == utf8) {
        XChangeProperty(d, r.requestor, prop, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        n.property = prop;
    } else if (r.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
        n.property = prop;
    }
    XEvent ev{};
    ev.xselection = n;
    XSendEvent(d, r.requestor, False, NoEventMask, &ev);
    XFlush(d);
}

}  // namespace

// Owns CLIPBOARD and holds every request unanswered. Reads commands on stdin:
// "answer <text>" answers the held requests and every later one with <text>.
// Prints "ready" once it owns the selection and "request <target>" for each
// request that reaches it. Ends at end of input (or after a minute).
int serve_clipboard_stubbornly() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, clipboard) != w) return 3;
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<XSelectionRequestEvent> held;
    bool answering = false;
    std::string text, input;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != SelectionRequest) continue;
            char* name = XGetAtomName(d, ev.xselectionrequest.target);
            std::printf("request %s\n", name ? name : "?");
            std::fflush(stdout);
            if (name) XFree(name);
            if (answering) reply(d, ev.xselectionrequest, text);
            else held.push_back(ev.xselectionrequest);
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 50) < 0) break;
        if (fds[1].revents) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            input.append(buf, size_t(n));
            for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
                std::string line = input.substr(0, nl);
                if (line.rfind("answer ", 0) != 0) continue;
                text = line.substr(7);
                answering = true;
                for (const auto& r : held) reply(d, r, text);
                held.clear();
            }
        }
    }
    XCloseDisplay(d);
    return 0;
}

}  // namespace gtktest
