// One native window: a GtkWindow holding a WebKitWebView, its bridge and the
// reports it sends to the core. Everything here runs on the main thread except
// the WindowBackend destructor, which may run wherever the core lets go.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fw/log.hpp"
#include "gtk_private.hpp"
#include "downloads.hpp"
#include "media_permission.hpp"

namespace fw::gtk {

namespace {

constexpr const char* kBridgeHandler = "__desktop_bridge";
constexpr const char* kWorldHandler = "__desktop_world";

// First in the host's world of an outside page: its one way out, kept before
// any other script of the world runs. The page's own scripts never see it.
constexpr const char* kWorldPostScript =
    "(function(){var h=window.webkit.messageHandlers.__desktop_world;var p=h.postMessage.bind(h);"
    "Object.defineProperty(window,'__desktopPost',{value:function(t){p(String(t));},"
    "writable:false,configurable:false,enumerable:false});})();";

Error gone() { return Error("window not found"); }

using StatePtr = std::shared_ptr<WinState>;

StatePtr state_of(gpointer data) { return *static_cast<StatePtr*>(data); }

template <class Callback>
void connect(gpointer instance, const char* signal, Callback cb, const StatePtr& st) {
    g_signal_connect_data(instance, signal, G_CALLBACK(cb), new StatePtr(st),
                          [](gpointer d, GClosure*) { delete static_cast<StatePtr*>(d); }, GConnectFlags(0));
}

int scale_of(const WinState& st) { return st.window ? gtk_widget_get_scale_factor(GTK_WIDGET(st.window)) : 1; }

// The frame's rectangle in logical root coordinates; before the window is
// realised GTK's own idea of it.
GdkRectangle frame_rect(GtkWindow* w) {
    GdkRectangle r{};
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw && gtk_widget_get_realized(GTK_WIDGET(w))) {
        gdk_window_get_frame_extents(gw, &r);
        return r;
    }
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
    return r;
}

// The answer's buffer is kept for the next answer. A fresh one each time puts a
// large answer beside the argument's own buffer on the C library's heap; when
// both are freed their sum can pass the heap's trim threshold, and the memory
// goes back to the system only to be faulted in again by the next call (a
// 1 MB round trip then took 1.3 to 1.5 times as long, in some rounds and not others).
constexpr size_t kKeptAnswerBuffer = 4u << 20;
std::atomic<std::string*> g_spare_answer{nullptr};

std::string* answer_buffer() {
    if (std::string* s = g_spare_answer.exchange(nullptr)) return s;
    return new std::string();
}

// The engine may let go of the bytes on any thread.
void give_back_answer_buffer(gpointer p) {
    auto* s = static_cast<std::string*>(p);
    if (s->capacity() > kKeptAnswerBuffer) {
        delete s;
        return;
    }
    std::string* none = nullptr;
    if (!g_spare_answer.compare_exchange_strong(none, s)) delete s;
}

// The answer as JSON text the page parses once; the text goes straight into
// an engine string, never through the engine's own JSON reader. From bytes
// with their length: the C-string form measures the text and widens it to
// UTF-16 first (3.5 ms of a 1 MB answer against 0.2 ms); the text is always
// UTF-8, which the bytes form needs.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, bool ok, const Json& value) {
    std::string* text = answer_buffer();
    bridge_text(*text, value, ok ? R"({"ok":true,"v":)" : R"({"ok":false,"v":)", "}");
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), give_back_answer_buffer, text);
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// A page's pending answer. The engine's objects may only be released on the
// main thread; the core may drop an unanswered one anywhere.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { release(); }

    void release() {
        if (!reply) return;
        if (on_gtk_thread()) {
            webkit_script_message_reply_unref(std::exchange(reply, nullptr));
            g_object_unref(std::exchange(ctx, nullptr));
            return;
        }
        struct Refs {
            WebKitScriptMessageReply* reply;
            JSCContext* ctx;
        };
        auto* refs = new Refs{reply, ctx};
        reply = nullptr;
        ctx = nullptr;
        auto drop = [](gpointer p) -> gboolean {
            auto* r = static_cast<Refs*>(p);
            webkit_script_message_reply_unref(r->reply);
            g_object_unref(r->ctx);
            delete r;
            return G_SOURCE_REMOVE;
        };
        g_idle_add_full(G_PRIORITY_DEFAULT, drop, refs, nullptr);
    }
};

void report(const StatePtr& st, WindowEvent& ev) {
    if (BackendHost* h = st->host.load()) h->on_window_event(st->label, ev);
}

void report_load(const StatePtr& st, PageLoad::Stage stage, const std::string& uri) {
    if (BackendHost* h = st->host.load()) h->on_page_load(st->label, PageLoad{stage, uri});
}

void report_started(const StatePtr& st, const std::string& uri) {
    if (!st->load_pending || st->start_reported) return;
    st->start_reported = true;
    report_load(st, PageLoad::Stage::Started, uri);
}

void report_geometry(const StatePtr& st, int width_logical, int height_logical) {
    if (!st->window) return;
    int scale = scale_of(*st);
    GdkRectangle f = frame_rect(st->window);
    Position pos{to_physical(f.x, scale), to_physical(f.y, scale)};
    Size size{uint32_t(to_physical(width_logical, scale)), uint32_t(to_physical(height_logical, scale))};
    bool first = !st->have_geometry;
    st->have_geometry = true;
    if (first || pos != st->last_position) {
        st->last_position = pos;
        WindowEvent ev(WindowEventKind::Moved);
        ev.position = pos;
        report(st, ev);
    }
    if (st->destroyed) return;
    if (first || size != st->last_size) {
        st->last_size = size;
        WindowEvent ev(WindowEventKind::Resized);
        ev.size = size;
        report(st, ev);
    }
}

// ---- window signals ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    StatePtr st = state_of(data);
    WindowEvent ev(WindowEventKind::CloseRequested);
    report(st, ev);
    if (!ev.close_prevented() && !st->destroyed && st->window) gtk_widget_destroy(GTK_WIDGET(st->window));
    return TRUE;  // we destroy ourselves, or not at all
}

void on_destroy(GtkWidget* win, gpointer data) {
    StatePtr st = state_of(data);
    if (st->destroyed) return;
    if (st->composited_handler) g_signal_handler_disconnect(gtk_widget_get_screen(win), st->composited_handler);
    st->composited_handler = 0;
    if (st->opaque_script) webkit_user_script_unref(st->opaque_script);
    st->opaque_script = nullptr;
    st->destroyed = true;
    st->window = nullptr;
    st->view = nullptr;
    WindowEvent ev(WindowEventKind::Destroyed);
    report(st, ev);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    StatePtr st = state_of(data);
    // Out of sight the window is where no one asked it to be: nothing to report.
    if (!st->unseen.on) report_geometry(st, e->width, e->height);
    return FALSE;
}

// ---- a hidden window that renders ----

// Left of and above every monitor (the root's coordinates start at 0). Mapped
// there and unmanaged (override-redirect), the page composites and runs its
// animation frames, and no window manager moves it into view, lists it in a
// taskbar or pager, or gives it focus.
constexpr int kUnseenAt = -32000;

GdkMonitor* unseen_monitor(const WinState& st) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(st.window));
    int w = 0, h = 0;
    gtk_window_get_size(st.window, &w, &h);
    GdkMonitor* m = st.unseen.on ? gdk_display_get_monitor_at_point(d, st.unseen.x + w / 2, st.unseen.y + h / 2) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    return m;
}

// Where a centred window of its present size goes on `m`'s work area.
void place_unseen_centred(WinState& st, GdkMonitor* m) {
    if (!m) return;
    GdkRectangle wa{};
    gdk_monitor_get_workarea(m, &wa);
    int w = st.unseen.width, h = st.unseen.height;
    if (w <= 0) gtk_window_get_size(st.window, &w, &h);
    st.unseen.x = wa.x + (wa.width - w) / 2;
    st.unseen.y = wa.y + (wa.height - h) / 2;
}

void map_unseen(const StatePtr& st, const WindowConfig& cfg) {
    GtkWidget* win = GTK_WIDGET(st->window);
    // Only X11 has a place out of sight; elsewhere the window stays unmapped.
    // (By type name: GDK's X11 header brings Xlib's macros along.)
    GType x11 = g_type_from_name("GdkX11Display");
    if (!x11 || !g_type_is_a(G_OBJECT_TYPE(gtk_widget_get_display(win)), x11)) return;
    auto& u = st->unseen;
    u.skip_taskbar = cfg.skip_taskbar;
    if (cfg.x && cfg.y) {
        u.x = int(std::lround(*cfg.x));
        u.y = int(std::lround(*cfg.y));
    } else {
        place_unseen_centred(*st, unseen_monitor(*st));
    }
    u.on = true;
    gtk_window_set_skip_taskbar_hint(st->window, TRUE);
    gtk_window_set_skip_pager_hint(st->window, TRUE);
    gtk_widget_realize(win);
    gdk_window_set_override_redirect(gtk_widget_get_window(win), TRUE);
    gtk_window_move(st->window, kUnseenAt, kUnseenAt);
    gtk_widget_show(win);
}

// The server fills a window with its background as it maps it, long before
// the toolkit draws in answer: the view's last frame as that background, so
// the window comes to the screen drawn. The toolkit's own background is back
// after its first drawing.
void last_frame_as_background(GtkWindow* w, GdkWindow* gw) {
    GtkWidget* widget = GTK_WIDGET(w);
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    if (width <= 1 || height <= 1) return;
    cairo_surface_t* frame = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR, width, height);
    cairo_t* cr = cairo_create(frame);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    const bool set = x11_background(gw, frame);
    cairo_surface_destroy(frame);
    if (!set) return;
    struct Once {
        gulong id = 0;
    };
    auto* once = new Once;
    once->id = g_signal_connect_data(
        widget, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
            auto* once = static_cast<Once*>(data);
            if (GdkWindow* gw = gtk_widget_get_window(widget)) x11_background(gw, nullptr);
            g_signal_handler_disconnect(widget, once->id);
            return FALSE;
        }),
        once, [](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, G_CONNECT_AFTER);
}

// Unmapped again and handed to the window manager as it was asked to be
// meanwhile. Only the native window goes: to GTK and the view it stays
// mapped, so the view keeps its last frame and the show starts drawn.
void leave_unseen(const StatePtr& st) {
    GtkWindow* w = st->window;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    auto u = st->unseen;
    st->unseen = {};
    last_frame_as_background(w, gw);  // taken before the resize below asks for a new layout
    gdk_window_hide(gw);
    // Drawn without the GL compositor only to be drawn in time: from here on the
    // engine's own policy. The view takes it on at its next layout, so before
    // the move and resize below.
    compat::set_gl_compositing(webkit_web_view_get_settings(st->view), true);
    int width = u.restore_w > 0 ? u.restore_w : u.width, height = u.restore_w > 0 ? u.restore_h : u.height;
    if (width <= 0) gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, u.x, u.y);
    gtk_window_resize(w, width, height);
    // Moved while still unmanaged, so the move is the server's and not a
    // request: Xwayland's manager ignores a requested position and would map
    // the window where it was drawn, out of sight.
    gdk_window_move_resize(gw, u.x, u.y, width, height);
    gdk_window_set_override_redirect(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(w, u.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, u.skip_taskbar);
    if (u.maximize) gdk_window_maximize(gw);
    if (u.fullscreen) gdk_window_fullscreen(gw);
    gdk_window_show(gw);
}

// Loaded is not drawn: the second animation frame after the load comes once
// the first one has been painted. Then the window leaves its place out of sight.
void show_once_painted(const StatePtr& st) {
    st->show_when_painted = false;
    static const char kTwoFrames[] =
        "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));";
    webkit_web_view_call_async_javascript_function(
        st->view, kTwoFrames, -1, nullptr, "fw-paint", nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<StatePtr> held(static_cast<StatePtr*>(data));
            const StatePtr& st = *held;
            GError* err = nullptr;
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err))
                g_object_unref(v);
            if (err) {
                FW_DEBUG(kLog, "{}: the page did not report its frame: {}", st->label, err->message);
                g_error_free(err);  // shown all the same: a page that cannot say is still better than none
            }
            if (st->destroyed || !st->unseen.on) return;
            FW_DEBUG(kLog, "{}: painted, shown", st->label);
            leave_unseen(st);
            gtk_widget_show(GTK_WIDGET(st->window));
        },
        new StatePtr(st));
}

// A maximize or fullscreen asked for out of sight: the page lays out at that
// size now, the window manager applies the state at the show.
void unseen_fill(WinState& st, bool* flag, bool on) {
    auto& u = st.unseen;
    if (*flag == on) return;
    *flag = on;
    if (on && u.restore_w == 0) {
        u.restore_w = u.width;
        u.restore_h = u.height;
        if (u.restore_w <= 0) gtk_window_get_size(st.window, &u.restore_w, &u.restore_h);
    }
    GdkRectangle r{};
    if (u.fullscreen || u.maximize) {
        GdkMonitor* m = unseen_monitor(st);
        if (!m) return;
        if (u.fullscreen) gdk_monitor_get_geometry(m, &r);
        else gdk_monitor_get_workarea(m, &r);
    } else {
        r.width = u.restore_w;
        r.height = u.restore_h;
        u.restore_w = u.restore_h = 0;
    }
    if (r.width > 0 && r.height > 0) {
        gtk_window_resize(st.window, r.width, r.height);
        u.width = r.width;
        u.height = r.height;
    }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    StatePtr st = state_of(data);
    st->wstate = e->new_window_state;
    if (st->window) update_resize_edges(st->window, st->wstate);
    // The new size arrives before the new state: report a resize once the
    // state has changed too, so that pages re-reading it on resize see it.
    constexpr auto kSizeStates = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    if ((e->changed_mask & kSizeStates) && st->have_geometry && !st->destroyed) {
        WindowEvent ev(WindowEventKind::Resized);
        ev.size = st->last_size;
        report(st, ev);
    }
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    StatePtr st = state_of(data);
    bool in = e->in != 0;
    if (in != st->focused) {
        st->focused = in;
        WindowEvent ev(WindowEventKind::Focused);
        ev.focused = in;
        report(st, ev);
    }
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    StatePtr st = state_of(data);
    if (!st->window) return;
    int scale = scale_of(*st);
    if (scale == st->last_scale) return;
    st->last_scale = scale;
    WindowEvent ev(WindowEventKind::ScaleFactorChanged);
    ev.scale_factor = scale;
    report(st, ev);
    if (st->destroyed) return;
    int w = 0, h = 0;
    gtk_window_get_size(st->window, &w, &h);
    report_geometry(st, w, h);
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    StatePtr st = state_of(data);
    st->have_press = true;
    st->press_button = e->button;
    st->press_time = e->time;
    return FALSE;
}

// ---- web view signals ----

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
            // Loads without a response decision (about:blank, substitute data).
            report_started(st, u);
            if (st->app_page && !is_app_origin(u))
                FW_WARN(kLog, "window {} committed {} outside the app origin; it gets no bridge", st->label, u);
            break;
        case WEBKIT_LOAD_FINISHED: {
            bool started = st->start_reported;
            st->load_pending = false;
            st->start_reported = false;
            if (st->show_when_painted) show_once_painted(st);
            if (started) report_load(st, PageLoad::Stage::Finished, u);
            break;
        }
        default:
            break;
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
    struct Load {
        StatePtr st;
        std::string uri;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* l = static_cast<Load*>(p);
            if (!l->st->destroyed && l->st->view) {
                l->st->approved_uri = l->uri;
                webkit_web_view_load_uri(l->st->view, l->uri.c_str());
            }
            return G_SOURCE_REMOVE;
        },
        new Load{st, uri}, [](gpointer p) { delete static_cast<Load*>(p); });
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
    struct Retry {
        StatePtr st;
        std::string uri;
    };
    // The failed load is finished only after this handler returns.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* r = static_cast<Retry*>(p);
            if (!r->st->destroyed && r->st->view) webkit_web_view_load_uri(r->st->view, r->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        new Retry{st, failing_uri}, [](gpointer p) { delete static_cast<Retry*>(p); });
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

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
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
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            reload_after_crash(*static_cast<StatePtr*>(p));
            return G_SOURCE_REMOVE;
        },
        new StatePtr(st), [](gpointer p) { delete static_cast<StatePtr*>(p); });
    (void)view;
}

// A message is the page's JSON text of {s, cmd, payload}, parsed once here.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    StatePtr st = state_of(data);
    JSCContext* ctx = jsc_value_get_context(value);
    auto refuse = [&](const std::string& why = kInvalidBridgeMessage) {
        st->message.payload = Json();  // a refused message's payload is not kept
        send_reply(reply, ctx, false, Json(why));
        return TRUE;
    };
    if (st->destroyed || !st->view || !jsc_value_is_string(value)) return refuse();
    // Read into the window's own record: its secret's buffer serves every
    // message. Everything is moved out of it before the command runs, so a
    // message handled in a nested loop finds it free.
    BridgeMessage& msg = st->message;
    {
        gsize size = 0;
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        Status accepted =
            text ? accept_bridge_message(text, size, st->secret, msg) : Status(Error(kInvalidBridgeMessage));
        if (bytes) g_bytes_unref(bytes);
        if (!accepted.ok()) {
            if (accepted.error().is(ErrorKind::Denied))
                FW_WARN(kLog, "window {}: dropped a bridge message without the page's secret", st->label);
            else if (accepted.error().is(ErrorKind::TooLarge))
                FW_WARN(kLog, "window {}: refused a bridge message: {}", st->label, accepted.error().text);
            return refuse(accepted.error().text);
        }
    }

    BackendHost* host = st->host.load();
    if (!host) return refuse();
    auto pending = std::make_shared<PendingReply>(reply, ctx);
    IncomingInvoke inv;
    inv.command = std::move(*msg.command);
    inv.payload = std::exchange(msg.payload, Json());
    const char* uri = webkit_web_view_get_uri(st->view);
    inv.page_uri = uri ? uri : "";
    inv.reply = [pending, st](bool ok, const Json& v) {
        if (!pending->reply) return;
        if (!st->destroyed) send_reply(pending->reply, pending->ctx, ok, v);
        pending->release();
    };
    host->on_invoke(st->label, std::move(inv));
    return TRUE;
}

// A message of the host's world (text only), with the address the main frame
// committed: the engine's active address may already name a page still loading.
gboolean on_world_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    StatePtr st = state_of(data);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (st->destroyed || !st->view || !jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    std::string t = text ? text : "";
    g_free(text);
    if (BackendHost* h = st->host.load()) h->on_world_message(st->label, t, st->committed_uri);
    return TRUE;
}

// Events waiting for the end of the main-loop turn, as the start of one
// script; a page that is gone by then misses them.
struct EventBatch {
    std::string js;
    bool scheduled = false;
};

struct QueuedEvents {
    StatePtr st;
    std::shared_ptr<EventBatch> batch;
};

void flush_events(const StatePtr& st, EventBatch& batch) {
    if (batch.js.empty()) return;
    std::string js = std::move(batch.js);
    batch.js.clear();
    if (st->destroyed || !st->view) return;
    js += "])";
    webkit_web_view_evaluate_javascript(st->view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// ---- the WindowBackend ----

class GtkWindowImpl final : public WindowBackend {
public:
    explicit GtkWindowImpl(StatePtr st) : st_(std::move(st)) {}

    ~GtkWindowImpl() override {
        st_->host = nullptr;
        if (st_->destroyed) return;
        if (on_gtk_thread()) {
            detach_window(st_);
            return;
        }
        // Straight to GLib rather than the backend's queue: this must happen
        // even when the backend and its loop are already gone.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                detach_window(*static_cast<StatePtr*>(p));
                return G_SOURCE_REMOVE;
            },
            new StatePtr(st_), [](gpointer p) { delete static_cast<StatePtr*>(p); });
    }

#define FW_NATIVE()                  \
    if (st_->destroyed) return gone(); \
    GtkWindow* w = st_->window;        \
    (void)w

    Status show() override {
        FW_NATIVE();
        if (st_->unseen.on) leave_unseen(st_);
        gtk_widget_show(GTK_WIDGET(w));
        return ok();
    }
    Status hide() override {
        FW_NATIVE();
        if (st_->unseen.on) return ok();  // not shown, and still rendering
        gtk_widget_hide(GTK_WIDGET(w));
        return ok();
    }
    Status set_focus() override {
        FW_NATIVE();
        // Presenting would also show a hidden window; focus is not a show.
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && !st_->unseen.on) gtk_window_present(w);
        return ok();
    }
    Status minimize() override {
        FW_NATIVE();
        gtk_window_iconify(w);
        return ok();
    }
    Status unminimize() override {
        FW_NATIVE();
        gtk_window_deiconify(w);
        return ok();
    }
    Status maximize() override {
        FW_NATIVE();
        if (st_->unseen.on) {
            unseen_fill(*st_, &st_->unseen.maximize, true);
            return ok();
        }
        gtk_window_maximize(w);
        return ok();
    }
    Status unmaximize() override {
        FW_NATIVE();
        if (st_->unseen.on) {
            unseen_fill(*st_, &st_->unseen.maximize, false);
            return ok();
        }
        gtk_window_unmaximize(w);
        return ok();
    }
    Status set_fullscreen(bool on) override {
        FW_NATIVE();
        if (st_->unseen.on) {
            unseen_fill(*st_, &st_->unseen.fullscreen, on);
            return ok();
        }
        if (on) gtk_window_fullscreen(w);
        else gtk_window_unfullscreen(w);
        return ok();
    }
    Status set_decorations(bool on) override {
        FW_NATIVE();
        gtk_window_set_decorated(w, on);
        update_resize_edges(w, st_->wstate);
        return ok();
    }
    Status set_shadow(bool) override {
        FW_NATIVE();
        return ok();  // X11 draws no shadow for us to turn off
    }
    Status set_always_on_top(bool on) override {
        FW_NATIVE();
        gtk_window_set_keep_above(w, on);
        return ok();
    }
    Status set_skip_taskbar(bool on) override {
        FW_NATIVE();
        if (st_->unseen.on) {
            st_->unseen.skip_taskbar = on;
            return ok();
        }
        gtk_window_set_skip_taskbar_hint(w, on);
        gtk_window_set_skip_pager_hint(w, on);
        return ok();
    }
    Status set_resizable(bool on) override {
        FW_NATIVE();
        gtk_window_set_resizable(w, on);
        update_resize_edges(w, st_->wstate);
        return ok();
    }
    Status set_title(const std::string& title) override {
        FW_NATIVE();
        gtk_window_set_title(w, title.c_str());
        return ok();
    }
    Status set_position(Position p) override {
        FW_NATIVE();
        int s = scale_of(*st_);
        if (st_->unseen.on) {
            st_->unseen.x = to_logical(p.x, s);
            st_->unseen.y = to_logical(p.y, s);
            return ok();
        }
        gtk_window_move(w, to_logical(p.x, s), to_logical(p.y, s));
        return ok();
    }
    Status set_size(Size inner) override {
        FW_NATIVE();
        int s = scale_of(*st_);
        int lw = std::max(1, to_logical(inner.width, s)), lh = std::max(1, to_logical(inner.height, s));
        if (st_->unseen.on) {
            // Kept for the show too: the window's own size follows only once configured.
            auto& u = st_->unseen;
            if (u.maximize || u.fullscreen) {
                u.restore_w = lw;
                u.restore_h = lh;
                return ok();
            }
            u.width = lw;
            u.height = lh;
        }
        gtk_window_resize(w, lw, lh);
        return ok();
    }
    Status set_min_size(std::optional<Size> inner) override {
        FW_NATIVE();
        if (!inner) {
            gtk_window_set_geometry_hints(w, nullptr, nullptr, GdkWindowHints(0));
            return ok();
        }
        int s = scale_of(*st_);
        GdkGeometry g{};
        g.min_width = to_logical(inner->width, s);
        g.min_height = to_logical(inner->height, s);
        gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
        return ok();
    }
    Status center() override {
        FW_NATIVE();
        if (st_->unseen.on) {
            GdkMonitor* m = unseen_monitor(*st_);
            if (!m) return Error("no monitor");
            place_unseen_centred(*st_, m);
            return ok();
        }
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
        GdkRectangle f = frame_rect(w);
        GdkMonitor* m = nullptr;
        if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); gw && gtk_widget_get_realized(GTK_WIDGET(w)))
            m = gdk_display_get_monitor_at_window(d, gw);
        if (!m) m = gdk_display_get_primary_monitor(d);
        if (!m) m = gdk_display_get_monitor(d, 0);
        if (!m) return Error("no monitor");
        GdkRectangle wa{};
        gdk_monitor_get_workarea(m, &wa);
        gtk_window_move(w, wa.x + (wa.width - f.width) / 2, wa.y + (wa.height - f.height) / 2);
        return ok();
    }
    Status start_dragging() override {
        FW_NATIVE();
        GdkEvent* cur = gtk_get_current_event();
        if (cur && cur->type == GDK_BUTTON_PRESS) {
            gtk_window_begin_move_drag(w, int(cur->button.button), int(cur->button.x_root), int(cur->button.y_root),
                                       cur->button.time);
            gdk_event_free(cur);
            return ok();
        }
        if (cur) gdk_event_free(cur);
        // A page asks from its own mousedown handler, long after GTK's event:
        // use that press when the button is still held, else the pointer.
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
        int x = 0, y = 0;
        GdkModifierType mask = GdkModifierType(0);
        if (pointer) {
            gdk_device_get_position(pointer, nullptr, &x, &y);
            if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)))
                gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
        }
        guint button = 1;
        guint32 time = GDK_CURRENT_TIME;
        if (st_->have_press && (mask & (GDK_BUTTON1_MASK << (st_->press_button - 1)))) {
            button = st_->press_button;
            time = st_->press_time;
        }
        gtk_window_begin_move_drag(w, int(button), x, y, time);
        return ok();
    }
    Status set_zoom(double factor) override {
        FW_NATIVE();
        if (!std::isfinite(factor) || factor <= 0) return Error("invalid zoom factor");
        webkit_web_view_set_zoom_level(st_->view, factor);
        return ok();
    }
    void destroy() override {
        if (!st_->destroyed && st_->window) gtk_widget_destroy(GTK_WIDGET(st_->window));
    }

    Result<bool> is_visible() override {
        FW_NATIVE();
        return gtk_widget_get_visible(GTK_WIDGET(w)) != 0 && !st_->unseen.on;
    }
    Result<bool> is_focused() override {
        FW_NATIVE();
        return gtk_window_is_active(w) != 0;
    }
    Result<bool> is_minimized() override {
        FW_NATIVE();
        return (st_->wstate & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    Result<bool> is_maximized() override {
        FW_NATIVE();
        if (st_->unseen.on) return st_->unseen.maximize;
        return (st_->wstate & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    }
    Result<bool> is_fullscreen() override {
        FW_NATIVE();
        if (st_->unseen.on) return st_->unseen.fullscreen;
        return (st_->wstate & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    Result<Position> outer_position() override {
        FW_NATIVE();
        int s = scale_of(*st_);
        if (st_->unseen.on) return Position{to_physical(st_->unseen.x, s), to_physical(st_->unseen.y, s)};
        GdkRectangle f = frame_rect(w);
        return Position{to_physical(f.x, s), to_physical(f.y, s)};
    }
    Result<Size> outer_size() override {
        FW_NATIVE();
        int s = scale_of(*st_);
        GdkRectangle f = frame_rect(w);
        return Size{uint32_t(to_physical(f.width, s)), uint32_t(to_physical(f.height, s))};
    }
    Result<Size> inner_size() override {
        FW_NATIVE();
        int s = scale_of(*st_);
        int cw = 0, ch = 0;
        gtk_window_get_size(w, &cw, &ch);
        return Size{uint32_t(to_physical(cw, s)), uint32_t(to_physical(ch, s))};
    }
    Result<double> scale_factor() override {
        FW_NATIVE();
        return double(scale_of(*st_));
    }
    Result<std::optional<Monitor>> current_monitor() override {
        FW_NATIVE();
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
        GdkMonitor* m = nullptr;
        if (st_->unseen.on) {
            m = unseen_monitor(*st_);
        } else if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); gw && gtk_widget_get_realized(GTK_WIDGET(w))) {
            m = gdk_display_get_monitor_at_window(d, gw);
        } else {
            GdkRectangle f = frame_rect(w);
            m = gdk_display_get_monitor_at_point(d, f.x + f.width / 2, f.y + f.height / 2);
        }
        if (!m) return std::optional<Monitor>{};
        int index = 0;
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
            if (gdk_display_get_monitor(d, i) == m) index = i;
        return std::optional<Monitor>{describe_monitor(m, index)};
    }

    Status navigate(const std::string& url) override {
        FW_NATIVE();
        flush_events(st_, *events_);
        WindowConfig probe;
        probe.url = url;
        std::string target = url;
        if (st_->app_page) {
            if (!probe.is_app_page()) return Error("an application window does not leave the app origin");
            target = app_url(url);
        } else if (probe.is_app_page()) {
            return Error("an outside window does not open application pages");
        }
        webkit_web_view_load_uri(st_->view, target.c_str());
        return ok();
    }
    Status reload() override {
        FW_NATIVE();
        flush_events(st_, *events_);
        webkit_web_view_reload(st_->view);
        return ok();
    }
    Status evaluate_script(const std::string& js) override {
        FW_NATIVE();
        flush_events(st_, *events_);
        webkit_web_view_evaluate_javascript(st_->view, js.data(), gssize(js.size()),
                                            st_->world.empty() ? nullptr : st_->world.c_str(), nullptr, nullptr,
                                            nullptr, nullptr);
        return ok();
    }
    Status deliver_event(uint64_t handler_id, const std::string& message_json) override {
        FW_NATIVE();
        if (!st_->app_page) return Error("this window has no bridge");
        // One script per main-loop turn carries every event of that turn.
        std::string& js = events_->js;
        if (js.empty()) js = "window.__DESKTOP_INTERNALS__&&window.__DESKTOP_INTERNALS__.__events([";
        js += std::to_string(handler_id);
        js += ',';
        js += message_json;
        js += ',';
        if (!events_->scheduled) {
            events_->scheduled = true;
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    auto* q = static_cast<QueuedEvents*>(p);
                    q->batch->scheduled = false;
                    flush_events(q->st, *q->batch);
                    return G_SOURCE_REMOVE;
                },
                new QueuedEvents{st_, events_}, [](gpointer p) { delete static_cast<QueuedEvents*>(p); });
        }
        return ok();
    }
    std::string url() override {
        if (st_->destroyed) return "";
        const char* u = webkit_web_view_get_uri(st_->view);
        return u ? u : "";
    }
    void* native_handle() override { return st_->destroyed ? nullptr : st_->window; }
#undef FW_NATIVE

private:
    StatePtr st_;
    std::shared_ptr<EventBatch> events_ = std::make_shared<EventBatch>();
};

void add_script(WebKitUserContentManager* ucm, const std::string& source, const std::string& world = {}) {
    WebKitUserScript* s =
        world.empty() ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                      : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                         nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
}

// An alpha visual is only chosen before the window is realised: taken even
// without a compositor, so that one starting later can show through.
void use_alpha_visual(GtkWidget* win) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
}

// ---- see-through windows ----
// Only a compositor shows what lies under a window; without one its clear
// pixels are black. The page is told (the root attribute "data-desktop-opaque")
// so that it paints the whole window, square, instead of a rounded card on
// black corners.

bool shows_through(GtkWidget* win) {
    GdkVisual* v = gtk_widget_get_visual(win);
    return gdk_screen_is_composited(gtk_widget_get_screen(win)) && v && gdk_visual_get_depth(v) == 32;
}

std::string opaque_mark_script(bool opaque) {
    // At document start there is no root element yet: mark it as it comes.
    return fmt::format(
        "(() => {{ const mark = () => {{ const r = document.documentElement; if (!r) return false;"
        " r.toggleAttribute('data-desktop-opaque', {}); return true; }};"
        " if (!mark()) new MutationObserver((_, o) => {{ if (mark()) o.disconnect(); }})"
        ".observe(document, {{ childList: true }}); }})();",
        opaque ? "true" : "false");
}

void mark_opaque(WinState& st) {
    if (!st.see_through || st.destroyed) return;
    std::string js = opaque_mark_script(!shows_through(GTK_WIDGET(st.window)));
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(st.view);
    if (st.opaque_script) {
        webkit_user_content_manager_remove_script(ucm, st.opaque_script);
        webkit_user_script_unref(st.opaque_script);
    }
    st.opaque_script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, st.opaque_script);
    // The page already in the view learns it now.
    webkit_web_view_evaluate_javascript(st.view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void on_composited_changed(GdkScreen*, gpointer data) { mark_opaque(*state_of(data)); }

void paint_window_background(GtkWidget* win, const Color& c) {
    if (c.a < 255) use_alpha_visual(win);
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); background-image: none; }}", c.r,
                                  c.g, c.b, c.a / 255.0);
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(p),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(p);
}

}  // namespace

void detach_window(const std::shared_ptr<WinState>& st) {
    st->host = nullptr;
    if (!st->destroyed && st->window) gtk_widget_destroy(GTK_WIDGET(st->window));
}

Result<std::unique_ptr<WindowBackend>> make_window(const WindowConfig& cfg, const WindowDeps& deps,
                                                   std::shared_ptr<WinState>& state_out) {
    if (!deps.context) return Error("no web context");
    auto st = std::make_shared<WinState>();
    st->label = cfg.label;
    st->process_group = cfg.process_group;
    st->app_page = cfg.is_app_page();
    st->host = deps.host;
    st->on_navigation = cfg.on_navigation;
    if (!st->app_page) st->trust = deps.trust;

    WebKitSettings* settings = webkit_settings_new();
    if (std::getenv("IVLO_DEVTOOLS")) {
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    compat::set_dom_timer_throttling(settings, cfg.background_throttling);
    // A page drawn out of sight must be drawn before its reveal: without the
    // GL compositor its first frame comes with its first layout, and its
    // animation frames run from the start instead of waiting for that frame.
    if (cfg.render_hidden || cfg.show_when_painted) compat::set_gl_compositing(settings, false);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (st->app_page) {
        st->secret = random_secret();
        add_script(ucm, bridge_init_script(cfg.label, cfg.label, st->secret));
        // Connected before registering, so no message can slip past.
        connect(ucm, "script-message-with-reply-received::__desktop_bridge", on_bridge_message, st);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr)) {
            g_object_unref(ucm);
            g_object_unref(settings);
            return Error("could not register the bridge message handler");
        }
    }
    if (!st->app_page && !cfg.script_world.empty()) {
        st->world = cfg.script_world;
        add_script(ucm, kWorldPostScript, st->world);
        // Registered in the world only: the page's own scripts have no such handler.
        connect(ucm, "script-message-with-reply-received::__desktop_world", on_world_message, st);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kWorldHandler,
                                                                                    st->world.c_str())) {
            g_object_unref(ucm);
            g_object_unref(settings);
            return Error("could not register the script world's message handler");
        }
    }
    for (const auto& s : cfg.init_scripts) add_script(ucm, s, st->world);

    // A related view runs in its relative's web process (and context).
    GtkWidget* view = GTK_WIDGET(
        deps.related_view
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", deps.related_view, "settings", settings,
                           "user-content-manager", ucm, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", deps.context, "settings", settings,
                           "user-content-manager", ucm, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    st->view = WEBKIT_WEB_VIEW(view);
    install_media_permission(st->view);
    if (!st->app_page) install_service_downloads(st->view);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = GTK_WINDOW(win);
    GtkWindow* w = st->window;

    if (cfg.background_color) {
        const Color& c = *cfg.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(st->view, &rgba);
        paint_window_background(win, c);
    }
    if (cfg.transparent) {
        use_alpha_visual(win);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(st->view, &clear);
    }
    st->see_through = st->app_page && (cfg.transparent || (cfg.background_color && cfg.background_color->a < 255));
    if (st->see_through) {
        mark_opaque(*st);
        GdkScreen* screen = gtk_widget_get_screen(win);
        st->composited_handler = g_signal_connect_data(
            screen, "composited-changed", G_CALLBACK(on_composited_changed), new StatePtr(st),
            [](gpointer d, GClosure*) { delete static_cast<StatePtr*>(d); }, GConnectFlags(0));
    }
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_default_size(w, std::max(1, int(std::lround(cfg.width))), std::max(1, int(std::lround(cfg.height))));
    if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
        GdkGeometry g{};
        int hints = 0;
        if (cfg.min_width || cfg.min_height) {
            g.min_width = int(std::lround(cfg.min_width.value_or(0)));
            g.min_height = int(std::lround(cfg.min_height.value_or(0)));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (cfg.max_width || cfg.max_height) {
            g.max_width = int(std::lround(cfg.max_width.value_or(G_MAXSHORT)));
            g.max_height = int(std::lround(cfg.max_height.value_or(G_MAXSHORT)));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(hints));
    }
    if (cfg.x && cfg.y) gtk_window_move(w, int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
    else if (cfg.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, cfg.decorations);
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_keep_above(w, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, cfg.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, cfg.skip_taskbar);
    gtk_window_set_focus_on_map(w, cfg.focus);
    if (deps.icon) gtk_window_set_icon(w, deps.icon);
    if (cfg.maximized) gtk_window_maximize(w);
    if (cfg.fullscreen) gtk_window_fullscreen(w);

    GtkWidget* content = wrap_with_resize_edges(view);
    gtk_container_add(GTK_CONTAINER(win), content);
    gtk_widget_show(view);
    gtk_widget_show(content);
    update_resize_edges(w, GdkWindowState(0));
    if (!cfg.minimizable || !cfg.maximizable) {
        // The window manager reads the allowed functions from the Motif hints,
        // which need the native window.
        gtk_widget_realize(win);
        int f = GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (cfg.resizable ? GDK_FUNC_RESIZE : 0) |
                (cfg.minimizable ? GDK_FUNC_MINIMIZE : 0) | (cfg.maximizable ? GDK_FUNC_MAXIMIZE : 0);
        gdk_window_set_functions(gtk_widget_get_window(win), GdkWMFunction(f));
    }

    connect(win, "delete-event", on_delete, st);
    connect(win, "destroy", on_destroy, st);
    connect(win, "configure-event", on_configure, st);
    connect(win, "window-state-event", on_window_state, st);
    connect(win, "focus-in-event", on_focus, st);
    connect(win, "focus-out-event", on_focus, st);
    connect(win, "notify::scale-factor", on_scale, st);
    connect(view, "button-press-event", on_press, st);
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
    st->last_scale = gtk_widget_get_scale_factor(win);

    webkit_web_view_load_uri(st->view, (st->app_page ? app_url(cfg.url) : cfg.url).c_str());
    if (cfg.visible && cfg.show_when_painted) {
        st->show_when_painted = true;
        map_unseen(st, cfg);
        // Only X11 has a place out of sight: elsewhere it shows as it is.
        if (!st->unseen.on) gtk_widget_show(win);
    } else if (cfg.visible) {
        gtk_widget_show(win);
    } else if (cfg.render_hidden) {
        map_unseen(st, cfg);
    }

    state_out = st;
    return std::unique_ptr<WindowBackend>(new GtkWindowImpl(st));
}

}  // namespace fw::gtk
