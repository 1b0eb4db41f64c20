// Second starts and deep links: the running instance comes to the front and each
// `ivlo` link becomes a "deep-link" event and the pending link.
#include "deep_link.hpp"

#include "fw/facilities.hpp"
#include "fw/log.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "main_window.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

void bring_main_forward(const fw::App& app, fw::Window& main) {
    (void)main.unminimize();
    (void)main.show();
    (void)main.set_focus();
    cancel_main_recycle(app);
}

}  // namespace

void on_second_instance(fw::App& app, std::vector<std::string> args, std::string /*cwd*/) {
    if (auto* links = app.facility<fw::DeepLinks>()) links->handle_args(app, args);
    if (auto main = app.get_window(kMainLabel)) bring_main_forward(app, *main);
}

void on_deep_link(const fw::App& app, const std::string& payload_json) {
    Json payload = Json::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_array()) return;
    std::vector<std::string> links;
    for (const auto& v : payload) {
        if (!v.is_string()) return;
        auto url = fw::Url::parse(v.get<std::string>());
        if (!url) return;
        links.push_back(url->href());
    }
    for (const auto& link : links) {
        auto main = app.get_window(kMainLabel);
        if (!main) continue;
        bring_main_forward(app, *main);
        {
            auto& pending = app.state<PendingDeepLink>();
            std::lock_guard lk(pending.mu);
            pending.url = link;
        }
        if (auto st = emit_to_all(app, "deep-link", Json(link)); !st.ok())
            FW_WARN(kLog, "deep-link emit failed: {}", st.error().text);
        else FW_DEBUG(kLog, "deep-link: delivered to the pages");
    }
}

}  // namespace ivlo
