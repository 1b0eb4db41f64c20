// The Substack session view "ivlo-substack", its commands and the debug
// content-policy probe.
#include <cstdlib>

#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "scripts.hpp"
#include "services.hpp"
#include "text.hpp"

namespace ivlo {
namespace {

std::string substack_start_url() { return std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home"; }

}  // namespace

fw::Status create_substack_webview(const fw::App& app) {
    if (app.get_window(kSubstackLabel)) return fw::ok();
    auto url = fw::Url::parse(substack_start_url());
    if (!url) fw::fatal("valid substack url");
    fw::WindowConfig cfg;
    cfg.label = kSubstackLabel;
    cfg.url = url->href();
    cfg.title = "Substack";
    cfg.width = 960;
    cfg.height = 760;
    cfg.visible = false;
    cfg.init_scripts = {std::string(substack_bridge_script())};
    cfg.on_title_changed = [app](const std::string& title) { on_substack_title(app, title); };
    cfg.on_navigation = navigation_filter(app, IVLO_SETTING_SUBSTACK_HOST, true, kLogSubstack);
    cfg.on_page_load = track_first_load(app, kSubstackLabel);
    FW_TRY_ASSIGN(fw::Window w, app.create_window(cfg));
    if (std::getenv("IVLO_SUBSTACK_DEBUG")) {
        (void)w.show();
        inject_csp_probe(app);
    }
    w.on_event([app](fw::Window&, fw::WindowEvent& ev) { hide_substack_on_close(app, ev); });
    FW_INFO(kLogSubstack, "substack session webview created (lazy, IVLO-1667)");
    return fw::ok();
}

fw::Status ensure_substack_webview(const fw::App& app) {
    return ensure_service_view(app, kSubstackLabel, create_substack_webview, true);
}

void hide_substack_on_close(const fw::App& app, fw::WindowEvent& ev) {
    if (ev.kind != fw::WindowEventKind::CloseRequested) return;
    ev.prevent_close();
    if (auto w = app.get_window(kSubstackLabel)) (void)w->hide();
}

std::string csp_probe_script() {
    const std::string control = IVLO_SETTING_CSP_PROBE_CONTROL_HOST;
    std::string out =
        "(function(){\n"
        "  function probe(label, url) {\n"
        "    fetch(url, {method: 'HEAD', mode: 'no-cors'}).then(function(){\n"
        "      console.warn('[ivlo-debug] csp probe', label, 'ALLOWED');\n"
        "    }).catch(function(e){\n"
        "      console.warn('[ivlo-debug] csp probe', label, 'BLOCKED', String(e));\n"
        "    });\n"
        "  }\n";
    out += "  probe(" + json_quote("r2-storage") + ", " + json_quote(IVLO_SETTING_CSP_PROBE_STORAGE_URL) + ");\n";
    out += "  probe(" + json_quote("control-" + control) + ", " + json_quote("https://" + control + "/") + ");\n";
    out += "})();";
    return out;
}

void inject_csp_probe(const fw::App& app) {
    // A timer rather than a sleeping worker: nothing of the pool is held for the delay.
    fw::spawn_after(kCspProbeDelay, [app] {
        auto main = app.get_window("main");
        if (!main) return;
        (void)main->eval(csp_probe_script());
    });
}

Body substack_connect(const fw::App& app) {
    FW_TRY(ensure_substack_webview(app));
    auto w = app.get_window(kSubstackLabel);
    if (!w) return fw::Error("substack webview not available");
    FW_TRY(w->show());
    FW_TRY(w->set_focus());
    return Json(nullptr);
}

Body substack_hide(const fw::App& app) {
    auto w = app.get_window(kSubstackLabel);
    if (!w) return Json(nullptr);
    FW_TRY(w->hide());
    return Json(nullptr);
}

Body substack_status(const fw::App& app) {
    SubstackStatus copy;
    {
        auto& rt = app.state<SubstackRuntime>();
        std::lock_guard lk(rt.mu);
        copy = rt.status;
    }
    return serialize_substack_status(copy);
}

Body substack_read_profile(const fw::App& app) {
    ProfileResult result;
    if (auto made = ensure_substack_webview(app); !made.ok()) {
        result = profile_failure(made.error().text);
    } else {
        result = read_substack_profile(app);
        if (result.ok && result.handle && !trim_space(*result.handle).empty()) mark_substack_connected(app);
    }
    return Json::parse(serialize_profile_result(result));
}

Body substack_stats_retry(const fw::App&) { return Json(false); }

Body substack_read_publication(const fw::App&) { return not_built("substack_read_publication"); }
Body substack_read_bookmarks_page(const fw::App&, const std::optional<std::string>&, const std::optional<std::string>&) {
    return not_built("substack_read_bookmarks_page");
}
Body substack_article_prepare(const fw::App&, const Json&) { return not_built("substack_article_prepare"); }
Body substack_subscriber_import(const fw::App&, fw::Window&, const Json&) {
    return not_built("substack_subscriber_import");
}
Body substack_subscriber_sync_nudge(const fw::App&) { return not_built("substack_subscriber_sync_nudge"); }

}  // namespace ivlo
