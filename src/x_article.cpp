// The X article composer window "ivlo-x-article" and its command.
#include "fw/url.hpp"
#include "services.hpp"

namespace ivlo {

fw::Status create_x_article_webview(const fw::App& app) {
    auto url = fw::Url::parse(std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles");
    if (!url) fw::fatal("valid compose url");
    if (auto w = app.get_window(kXArticleLabel)) {
        // A new composer document each time.
        (void)w->navigate(url->href());
        return fw::ok();
    }
    fw::WindowConfig cfg;
    cfg.label = kXArticleLabel;
    cfg.url = url->href();
    cfg.title = "X Articles";
    cfg.width = 1180;
    cfg.height = 860;
    // The composer's page script is not in this build yet: no init scripts.
    cfg.on_navigation = navigation_filter(app, IVLO_SETTING_X_HOST, false, "ombrel_desktop_lib::x_article");
    cfg.on_page_load = track_first_load(app, kXArticleLabel);
    FW_TRY(app.create_window(cfg));
    return fw::ok();
}

fw::Status ensure_x_article_webview(const fw::App& app) {
    return ensure_service_view(app, kXArticleLabel, create_x_article_webview, false);
}

Body x_article_prepare(const fw::App&, const Json&) { return not_built("x_article_prepare"); }

}  // namespace ivlo
