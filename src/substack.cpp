// Substack service web view and its commands.
#include "host.hpp"
#include "states.hpp"

namespace ivlo {

fw::Status ensure_substack_webview(const fw::App&) { return not_built("the Substack web view"); }

Body substack_hide(const fw::App& app) {
    auto w = app.get_window("ivlo-substack");
    if (!w) return Json(nullptr);
    if (auto s = w->hide(); !s.ok()) return std::move(s).error();
    return Json(nullptr);
}

Body substack_status(const fw::App& app) {
    auto& rt = app.state<SubstackRuntime>();
    std::lock_guard lk(rt.mu);
    return rt.status.to_json();
}

Body substack_stats_retry(const fw::App&) { return Json(false); }

Body substack_connect(const fw::App&) { return not_built("substack_connect"); }
Body substack_read_profile(const fw::App&) { return not_built("substack_read_profile"); }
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
