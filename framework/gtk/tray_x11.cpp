// The X side of the tray's legacy road, apart: Xlib's macros (Status, None)
// would clash with the framework's names in the tray's own file.
#include <gdk/gdkx.h>

#include <string>

namespace fw::gtk {

// Whether an XEmbed system tray owns its selection on the default screen.
bool legacy_tray_running() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                              gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
}

}  // namespace fw::gtk
