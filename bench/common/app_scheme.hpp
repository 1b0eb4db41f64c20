// The app:// scheme on a plain WebKitGTK context, served from the application's
// own embedded asset table, as the host serves it.
#pragma once

#include <webkit2/webkit2.h>

namespace bench {

// Registers "app" on `ctx`, secure and CORS-enabled.
void serve_app_scheme(WebKitWebContext* ctx);

}  // namespace bench
