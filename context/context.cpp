#include "context/context.hpp"

#include <map>

namespace ivlo {
namespace {

// Until the page build is embedded, the host serves one page of its own.
const char* kPlaceholderIndex = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Ivlo</title>
<style>html,body{margin:0;height:100%;background:#222222;color:#f2f2f2;font:600 28px system-ui,sans-serif}
body{display:flex;align-items:center;justify-content:center}</style></head>
<body><div id="name">Ivlo</div></body></html>
)";

class PlaceholderAssets : public fw::AssetProvider {
public:
    fw::AssetResponse serve(const std::string& path) override {
        if (path == "/" || path == "/index.html")
            return fw::AssetResponse{200, "text/html", kPlaceholderIndex, {}};
        return fw::AssetResponse{404, "text/plain", "not found", {}};
    }
};

}  // namespace

fw::WindowConfig main_window_config() {
    fw::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Ivlo";
    w.width = 1200;
    w.height = 800;
    w.min_width = 1100;
    w.min_height = 720;
    w.visible = false;
    w.background_color = fw::Color{34, 34, 34, 255};
    w.background_throttling = false;
    return w;
}

fw::Context generated_context() {
    fw::Context ctx;
    ctx.config.product_name = "Ivlo";
    ctx.config.version = "1.2.94";
    ctx.config.windows.push_back(main_window_config());
    ctx.assets = std::make_shared<PlaceholderAssets>();
    return ctx;
}

}  // namespace ivlo
