// Microphone and camera for the application's own pages: a web view answers
// media-capture requests itself, granting them only while it shows the app
// origin and refusing them for every other origin (service pages included).
#pragma once

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace fw::gtk {

// Whether a page at `uri` may capture media.
bool media_capture_allowed(const std::string& uri);

// Turns media capture on in the view's settings and installs the answer to
// its permission requests. IVLO_MOCK_CAPTURE_DEVICES=1 swaps the real devices
// for the engine's generated ones (tests under Xvfb have no microphone).
void install_media_permission(WebKitWebView* view);

}  // namespace fw::gtk
