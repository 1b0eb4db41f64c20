// Kept apart: Xlib's `Status` macro would clash with fw::Status.
#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace support {

bool send_close_request(struct _XDisplay* display, unsigned long xid) {
    Display* d = display ? display : XOpenDisplay(nullptr);
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty mask the event goes to the client that created the window, whatever events it
    // selected.
    int sent = XSendEvent(d, xid, False, NoEventMask, &ev);
    // A borrowed connection stays open, so this is what makes sure the server has the request
    // before returning.
    XSync(d, False);
    if (!display) XCloseDisplay(d);
    return sent != 0;
}

}  // namespace support
