// The page's loads as the core sees them, which navigations and new windows a
// page gets, the test authority's certificate retries, and the page's return
// after its web process died.
#include <chrono>
#include <cstring>

#include "fw/log.hpp"
#include "glib_util.hpp"
#include "window_private.hpp"

namespace fw::gtk {

namespace {

void report_load(const StatePtr& st, PageLoad::Stage stage, const std::string& uri) {
    if (BackendHost* h = st->host.load()) h->on_page_load(st->label, PageLoad{stage, uri});
}

void report_started(const StatePtr& st, const std::string& uri) {
    if (!st->load_pending || st->start_reported) return;
    st->start_reported = true;
    report_load(st, PageLoad::Stage::Started, uri);
}

void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
    StatePtr st = state_of(data);
    const char* uri = webkit_web_view_get_uri(v);
    std::string u = uri ? uri : "";
    switch (e) {
        case WEBKIT_LOAD_STARTED:
            st->load_pending = true;
            st->start_reported = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            st->committed_uri = u;
            FW_DEBUG(kLog, "window {}: load committed", st->label);
            // Loads without a response decision (about:blank, substitute data).
            report_started(st, u);
            if (st->app_page && !is_app_origin(u))
                FW_WARN(kLog, "window {} committed {} outside the app origin; it gets no bridge", st->label, u);
            break;
        case WEBKIT_LOAD_FINISHED: {
            FW_DEBUG(kLog, "window {}: load finished", st->label);
            bool started = st->start_reported;
            st->load_pending = false;
            st->start_reported = false;
            if (st->show_when_painted) show_once_painted(st);
            if (started) report_load(st, PageLoad::Stage::Finished, u);
            break;
        }
        default: break;
    }
}

bool is_app_scheme(const char* uri) { return g_ascii_strncasecmp(uri, "app:", 4) == 0; }

bool web_fetchable(const char* uri) {
    static const char* const kSchemes[] = {"http:", "https:", "app:", "about:", "data:", "blob:", "file:"};
    for (const char* s : kSchemes)
        if (g_ascii_strncasecmp(uri, s, std::strlen(s)) == 0) return true;
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
    StatePtr st = state_of(data);
    // WebKitGTK tells the main frame apart only at the response stage, so that
    // is where top-level navigations are judged; iframes of other origins load.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        std::string u = uri ? uri : "";
        if (st->app_page && !is_app_origin(u)) {
            FW_WARN(kLog, "window {} refused top-level navigation to {}", st->label, u);
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        // Redirects end here too: the request is the one the response is for.
        bool approved = !st->approved_uri.empty() && st->approved_uri == u;
        st->approved_uri.clear();
        if (!st->app_page && !approved && st->on_navigation && !st->on_navigation(u)) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        if (webkit_response_policy_decision_is_mime_type_supported(rd)) report_started(st, u);
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !st->app_page) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The application's pages are never opened by an outside one (its
        // context has no such scheme; this keeps it from even trying).
        if (uri && is_app_scheme(uri)) {
            FW_DEBUG(kLog, "window {} refused navigation to the application page {}", st->label, uri);
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        // Schemes the engine cannot load never reach a response (deep links,
        // mailto:); ask about them now.
        if (uri && st->on_navigation && !web_fetchable(uri) && st->approved_uri != uri && !st->on_navigation(uri)) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) {
    StatePtr st = state_of(data);
    // The engine's error page would commit under the failing address and
    // replace the app; keep the app page instead.
    if (st->app_page && uri && !is_app_origin(uri)) {
        FW_DEBUG(kLog, "window {}: load of {} failed: {}", st->label, uri, err ? err->message : "");
        return TRUE;
    }
    return FALSE;
}

void on_title(GObject* obj, GParamSpec*, gpointer data) {
    StatePtr st = state_of(data);
    const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
    if (BackendHost* h = st->host.load()) h->on_title_changed(st->label, t ? t : "");
}

// No page opens windows of its own. An outside page's window.open and
// target=_blank go to the navigation hook instead: allowed, the address loads
// in this same view; refused, the request is dropped.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    StatePtr st = state_of(data);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    bool allowed = !st->app_page && !uri.empty() && uri != "about:blank" && !is_app_scheme(uri.c_str()) &&
                   (!st->on_navigation || st->on_navigation(uri));
    if (!allowed) {
        FW_DEBUG(kLog, "window {}: no new window for {}", st->label, uri);
        return nullptr;
    }
    FW_DEBUG(kLog, "window {}: new-window request for {} loads in this view", st->label, uri);
    // After the engine is done with this request, not inside it.
    idle_once([st, uri] {
        if (st->destroyed || !st->view) return;
        st->approved_uri = uri;
        webkit_web_view_load_uri(st->view, uri.c_str());
    });
    return nullptr;
}

// Test builds: a main-frame load that failed on a certificate of the test
// authority is loaded again once that certificate is allowed for its host.
gboolean on_tls_failed(WebKitWebView*, gchar* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags errors,
                       gpointer data) {
    StatePtr st = state_of(data);
    std::string host = uri_host(failing_uri);
    // Once per host and view: a second failure is not the authority's to fix.
    if (!st->trust || host.empty() || st->retried_hosts.count(host)) return FALSE;
    if (!st->trust->accept(cert, host)) {
        FW_DEBUG(kLog, "window {}: certificate error {:#x} for {}", st->label, unsigned(errors), failing_uri);
        return FALSE;
    }
    st->retried_hosts.insert(host);
    // The failed load is finished only after this handler returns.
    idle_once([st, uri = std::string(failing_uri)] {
        if (!st->destroyed && st->view) webkit_web_view_load_uri(st->view, uri.c_str());
    });
    return TRUE;
}

// Test builds: a subresource on a host not yet seen fails; its certificate is
// allowed for the page's next request to that host.
void on_resource_tls_failed(WebKitWebResource* resource, GTlsCertificate* cert, GTlsCertificateFlags, gpointer data) {
    StatePtr st = state_of(data);
    std::string host = uri_host(webkit_web_resource_get_uri(resource));
    if (st->trust && !host.empty()) st->trust->accept(cert, host);
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    connect(resource, "failed-with-tls-errors", on_resource_tls_failed, state_of(data));
}

void reload_after_crash(const StatePtr& st) {
    if (!st->crash_reload_pending) return;
    st->crash_reload_pending = false;
    if (auto relative = st->relative.lock()) reload_after_crash(relative);
    if (st->destroyed || !st->view) return;
    FW_INFO(kLog, "window {}: reloading its page", st->label);
    webkit_web_view_reload(st->view);
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    StatePtr st = state_of(data);
    FW_ERROR(kLog, "window {}: web process ended ({})", st->label,
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
    // Ended on request (the view going away) needs nothing. Otherwise the page
    // comes back, every view of a shared process for itself; a page that
    // keeps killing its process is left after three tries in a minute.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || st->destroyed) return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(st->crash_reloads, [&](auto t) { return now - t > std::chrono::minutes(1); });
    if (st->crash_reloads.size() >= 3) {
        FW_ERROR(kLog, "window {}: its page is not reloaded again", st->label);
        return;
    }
    st->crash_reloads.push_back(now);
    st->crash_reload_pending = true;
    // Once every view of the dead process has heard of it, so that a relative
    // is relaunched before the views made in its process, which join it again.
    idle_once([st] { reload_after_crash(st); });
}

}  // namespace

void connect_page_signals(GtkWidget* view, const StatePtr& st) {
    connect(view, "load-changed", on_load_changed, st);
    connect(view, "load-failed", on_load_failed, st);
    connect(view, "decide-policy", on_decide_policy, st);
    connect(view, "notify::title", on_title, st);
    connect(view, "create", on_create, st);
    if (st->trust) {
        connect(view, "load-failed-with-tls-errors", on_tls_failed, st);
        connect(view, "resource-load-started", on_resource_started, st);
    }
    connect(view, "web-process-terminated", on_web_process_gone, st);
}

}  // namespace fw::gtk
