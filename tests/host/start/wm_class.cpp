// Kept apart from the test sources: Xlib's macros (Status, Bool, None) leak.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>

namespace hosttest {

// The class half of a window's WM_CLASS, on a display of its own.
std::optional<std::string> wm_class_of(unsigned long xid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    XClassHint hint{};
    std::optional<std::string> out;
    if (XGetClassHint(d, xid, &hint) && hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    XCloseDisplay(d);
    return out;
}

}  // namespace hosttest
