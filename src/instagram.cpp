// Instagram service web view and its commands.
#include "host.hpp"
#include "states.hpp"

namespace ivlo {

Body instagram_hide(const fw::App& app) {
    auto w = app.get_window("ivlo-instagram");
    if (!w) return Json(nullptr);
    if (auto s = w->hide(); !s.ok()) return std::move(s).error();
    return Json(nullptr);
}

Body instagram_status(const fw::App& app) {
    auto& rt = app.state<InstagramRuntime>();
    std::lock_guard lk(rt.mu);
    return Json{{"connected", rt.connected},
                {"needsReconnect", rt.needs_reconnect},
                {"lastError", rt.last_error ? Json(*rt.last_error) : Json(nullptr)}};
}

Body instagram_connect(const fw::App&) { return not_built("instagram_connect"); }
Body instagram_read_page(const fw::App&, const std::string&) { return not_built("instagram_read_page"); }
Body instagram_read_collections_graphql(const fw::App&, const std::string&, const std::optional<std::string>&) {
    return not_built("instagram_read_collections_graphql");
}

}  // namespace ivlo
