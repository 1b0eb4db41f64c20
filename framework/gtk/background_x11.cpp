// A window's X background: what the server fills it with as it maps it.
#include "gtk_private.hpp"

// After the C++ headers: Xlib's macros would break them.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace fw::gtk {

bool x11_background(GdkWindow* gw, cairo_surface_t* picture) {
    if (!GDK_IS_X11_WINDOW(gw)) return false;
    Pixmap p = None;
    if (picture) {
        if (cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_XLIB) return false;
        cairo_surface_flush(picture);
        p = cairo_xlib_surface_get_drawable(picture);
    }
    // The server holds the pixmap while it is the background; None leaves the
    // window's old pixels in place on an exposure, as the toolkit made it.
    XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), p);
    return true;
}

}  // namespace fw::gtk
