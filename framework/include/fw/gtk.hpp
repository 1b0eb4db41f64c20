// The real backend: GTK 3 and WebKitGTK 4.1 on X11. No GTK or WebKit type
// leaks through this header; the host sees only fw::Backend.
#pragma once

#include <memory>

#include "fw/backend.hpp"

namespace fw::gtk {

// A fresh backend. Its init() opens the display and must run on the thread
// that becomes the main thread.
std::shared_ptr<fw::Backend> make_backend();

}  // namespace fw::gtk
