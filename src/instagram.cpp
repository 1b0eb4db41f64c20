// The Instagram session view "ivlo-instagram" and its commands.
#include "fw/log.hpp"
#include "fw/url.hpp"
#include "services.hpp"

namespace ivlo {

fw::Status create_instagram_webview(const fw::App& app) {
    if (app.get_window(kInstagramLabel)) return fw::ok();
    auto url = fw::Url::parse(std::string("https://") + IVLO_SETTING_INSTAGRAM_HOST + "/");
    if (!url) fw::fatal("valid instagram url");
    fw::WindowConfig cfg;
    cfg.label = kInstagramLabel;
    cfg.url = url->href();
    cfg.title = "Instagram";
    cfg.width = 960;
    cfg.height = 760;
    cfg.visible = false;
    cfg.on_title_changed = [app](const std::string& title) { on_instagram_title(app, title); };
    cfg.on_navigation = navigation_filter(app, IVLO_SETTING_INSTAGRAM_HOST, false, kLogInstagram);
    cfg.on_page_load = track_first_load(app, kInstagramLabel);
    FW_TRY(app.create_window(cfg));
    FW_INFO(kLogInstagram, "instagram session webview created (lazy)");
    return fw::ok();
}

fw::Status ensure_instagram_webview(const fw::App& app) {
    return ensure_service_view(app, kInstagramLabel, create_instagram_webview, true);
}

Body instagram_connect(const fw::App& app) {
    FW_TRY(ensure_instagram_webview(app));
    auto w = app.get_window(kInstagramLabel);
    if (!w) return fw::Error("instagram webview not available");
    FW_TRY(w->show());
    FW_TRY(w->set_focus());
    return Json(nullptr);
}

Body instagram_hide(const fw::App& app) {
    auto w = app.get_window(kInstagramLabel);
    if (!w) return Json(nullptr);
    FW_TRY(w->hide());
    return Json(nullptr);
}

Body instagram_status(const fw::App& app) {
    auto& rt = app.state<InstagramRuntime>();
    std::lock_guard lk(rt.mu);
    return Json{{"connected", rt.connected},
                {"needsReconnect", rt.needs_reconnect},
                {"lastError", rt.last_error ? Json(*rt.last_error) : Json(nullptr)}};
}

Body instagram_read_page(const fw::App&, const std::string&) { return not_built("instagram_read_page"); }
Body instagram_read_collections_graphql(const fw::App&, const std::string&, const std::optional<std::string>&) {
    return not_built("instagram_read_collections_graphql");
}

}  // namespace ivlo
