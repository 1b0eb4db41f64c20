#include "media_permission.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

#include "fw/log.hpp"
#include "fw/types.hpp"
#include "gtk_private.hpp"

namespace fw::gtk {

bool media_capture_allowed(const std::string& uri) { return is_app_origin(uri); }

namespace {

// Decides from the engine's committed URI at the time of the request, never
// from anything the page says about itself.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
    if (!media) return FALSE;  // the engine's default answer stands
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && media_capture_allowed(uri)) {
        webkit_permission_request_allow(request);
    } else {
        FW_INFO(kLog, "media capture refused to a page outside the app origin");
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

}  // namespace

void install_media_permission(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_media(settings, TRUE);
    const char* mock = std::getenv("IVLO_MOCK_CAPTURE_DEVICES");
    if (mock && std::strcmp(mock, "1") == 0) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace fw::gtk
