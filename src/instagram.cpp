// The Instagram session view "ivlo-instagram", its reads and the connection
// status. A read evaluates a fetch in the host's script world of the signed-in
// page, which answers through that world with a per-read nonce (it keeps a
// timed-out read's late answer from the next read), taken only while the page
// committed is the service's own.
#include "instagram.hpp"

#include "context/settings.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/text.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "json.hpp"
#include "lib.hpp"
#include "scripts.hpp"
#include "service_views.hpp"

namespace ivlo {

fw::Status ensure_instagram_webview(const fw::App& app) { return ensure_service_view(app, kInstagramView); }

Body instagram_connect(const fw::App& app) { return connect_service_view(app, kInstagramView); }

Body instagram_hide(const fw::App& app) { return hide_service_view(app, kInstagramView); }

Json serialize_instagram_status(const InstagramStatus& s) {
    return Json{{"connected", s.connected},
                {"needsReconnect", s.needs_reconnect},
                {"lastError", s.last_error ? Json(*s.last_error) : Json(nullptr)}};
}

Body instagram_status(const fw::App& app) {
    auto& rt = app.state<InstagramRuntime>();
    InstagramStatus copy;
    {
        std::lock_guard lk(rt.mu);
        copy = rt.status;
    }
    return serialize_instagram_status(copy);
}

bool is_instagram_sign_in_loss(const std::string& error) {
    const std::string lower = fw::utf8_lower(error);
    for (std::string_view k : {"401", "403", "sign in", "login_required", "checkpoint", "no cookies"})
        if (lower.find(k) != std::string::npos) return true;
    return false;
}

void record_instagram_outcome(const fw::App& app, const fw::Result<Json>& outcome) {
    const bool lost = !outcome.ok() && is_instagram_sign_in_loss(outcome.error().text);
    auto& rt = app.state<InstagramRuntime>();
    InstagramStatus snapshot;
    {
        std::lock_guard lk(rt.mu);
        auto& s = rt.status;
        if (outcome.ok()) {
            s.connected = true;
            s.needs_reconnect = false;
            s.last_error.reset();
        } else {
            s.last_error = outcome.error().text;
            if (lost) {
                s.connected = false;
                s.needs_reconnect = true;
            }
        }
        snapshot = s;
    }
    (void)emit_to_all(app, "instagram-status", serialize_instagram_status(snapshot));
}

fw::Result<std::string> instagram_read_url(const std::string& path) {
    constexpr std::string_view kPrefix = "/api/v1/";
    if (!path.starts_with(kPrefix) || path.find("..") != std::string::npos)
        return fw::Error("unsupported instagram path");
    // The URL parser reads "%2e" as a dot, and a server may read "\" or "%5c" as "/":
    // none of them may reach a segment the raw text check did not see.
    const std::string lower = fw::utf8_lower(path);
    if (path.find('\\') != std::string::npos || lower.find("%2e") != std::string::npos ||
        lower.find("%5c") != std::string::npos)
        return fw::Error("unsupported instagram path");
    auto site = fw::Url::parse(std::string("https://") + IVLO_SETTING_INSTAGRAM_HOST + "/");
    if (!site) fw::fatal("valid instagram url");
    auto url = fw::Url::parse(site->origin() + path);
    if (!url) return fw::Error("bad instagram url: not a valid URL");
    if (url->host() != site->host() || url->port() != site->port()) return fw::Error("unsupported instagram host");
    // What is requested is the parser's form: it must still lie under the prefix.
    if (!url->pathname().starts_with(kPrefix)) return fw::Error("unsupported instagram path");
    return url->href();
}

std::string instagram_fetch_script(const std::string& url, const std::string& nonce) {
    static constexpr std::string_view kFetch =
        "const res = await fetch(args.url, {method: 'GET', credentials: 'include', headers: {"
        "'accept': '*/*', 'x-ig-app-id': args.appId, 'x-requested-with': 'XMLHttpRequest'}});\n"
        "    if (!res.ok) return {__ivloError: 'instagram ' + res.status};\n"
        "    return await res.json();";
    return world_call_script(nonce, Json{{"url", url}, {"appId", kInstagramAppId}}, kFetch, "{__ivloError: String(e)}");
}

fw::Result<Json> fetch_in_instagram_webview(const fw::App& app, const std::string& url) {
    auto w = app.get_window(kInstagramLabel);
    if (!w) return fw::Error("instagram webview not available");
    if (app.on_main_thread())
        return fw::Error(fw::ErrorKind::WouldBlock, "the instagram webview is read off the main thread only");
    // The nonce keeps a timed-out read's late answer out of the next read.
    auto text = call_through_world(
        app, kInstagramLabel, app.state<InstagramResultSlot>(), *w,
        [&](const std::string& nonce) { return instagram_fetch_script(url, nonce); }, kInstagramReadDeadline,
        "instagram webview read timed out");
    if (!text.ok()) return std::move(text).error();
    auto value = parse_json_value(*text);
    if (!value.ok()) return fw::Error("instagram response was not JSON");
    if (value->is_object()) {
        auto it = value->find("__ivloError");
        if (it != value->end() && it->is_string()) return fw::Error(it->get<std::string>());
    }
    return std::move(value).value();
}

fw::Result<Json> read_instagram_json(const fw::App& app, const std::string& url) {
    // A view that cannot be made is no read outcome: the status stays as it is.
    FW_TRY(ensure_instagram_webview(app));
    auto outcome = fetch_in_instagram_webview(app, url);
    record_instagram_outcome(app, outcome);
    return outcome;
}

Body instagram_read_page(const fw::App& app, const std::string& path) {
    FW_TRY_ASSIGN(std::string url, instagram_read_url(path));
    return read_instagram_json(app, url);
}

Body instagram_read_collections_graphql(const fw::App& app, const std::string& doc_id,
                                        const std::optional<std::string>&) {
    if (doc_id.empty() || doc_id.find_first_not_of("0123456789") != std::string::npos)
        return fw::Error("unsupported instagram doc id");
    FW_TRY(ensure_instagram_webview(app));
    const fw::Error unsupported("instagram 404 (collections fallback is Mac-only)");
    record_instagram_outcome(app, unsupported);
    return unsupported;
}

}  // namespace ivlo
