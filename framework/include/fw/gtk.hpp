// The real backend and the facilities that only exist with it: GTK 3 and
// WebKitGTK 4.1 on X11. No GTK or WebKit type leaks through this header; the
// host sees only fw::Backend and the portable facility classes.
#pragma once

#include <memory>

#include "fw/backend.hpp"

namespace fw {
class Dialogs;
class Tray;
}  // namespace fw

namespace fw::gtk {

// A fresh backend. Its init() opens the display and must run on the thread
// that becomes the main thread.
std::shared_ptr<fw::Backend> make_backend();

// The GTK file chooser for saving and GTK message boxes; both answer an error
// on any other backend.
std::shared_ptr<fw::Dialogs> make_dialogs();

// A StatusNotifierItem with its menu over dbusmenu, spoken over GDBus; a
// left click on the icon is a left-click icon event, a right click opens the
// menu. Without a StatusNotifierWatcher, a GTK status icon in a legacy
// (XEmbed) system tray, with the same clicks.
std::shared_ptr<fw::Tray> make_tray();

}  // namespace fw::gtk
