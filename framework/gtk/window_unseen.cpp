// A window that renders while hidden: mapped off-screen and unmanaged until its
// first show, and a show that waits for the first page to be painted.
#include <cmath>
#include <memory>

#include "fw/log.hpp"
#include "window_private.hpp"

namespace fw::gtk {

namespace {

// Left of and above every monitor (the root's coordinates start at 0). Mapped
// there and unmanaged (override-redirect), the page composites and runs its
// animation frames, and no window manager moves it into view, lists it in a
// taskbar or pager, or gives it focus.
constexpr int kUnseenAt = -32000;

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

}  // namespace

GdkMonitor* unseen_monitor(const WinState& st) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(st.window));
    int w = 0, h = 0;
    gtk_window_get_size(st.window, &w, &h);
    GdkMonitor* m =
        st.unseen.on ? gdk_display_get_monitor_at_point(d, st.unseen.x + w / 2, st.unseen.y + h / 2) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    return m;
}

void place_unseen_centred(WinState& st, GdkMonitor* m) {
    if (!m) return;
    GdkRectangle wa{};
    gdk_monitor_get_workarea(m, &wa);
    int w = st.unseen.width, h = st.unseen.height;
    if (w <= 0) gtk_window_get_size(st.window, &w, &h);
    st.unseen.x = wa.x + (wa.width - w) / 2;
    st.unseen.y = wa.y + (wa.height - h) / 2;
}

namespace {

// While a view changes over to the engine's compositor it draws nothing until
// its first composited frame: the window paints the last frame under it
// meanwhile. Until the size changes (the frame would be the wrong picture) or
// for a few seconds at most: a view whose page does not update stays as it was.
constexpr guint kUnderlaySeconds = 30;

struct Underlay {
    GtkWidget* window = nullptr;
    cairo_surface_t* frame = nullptr;
    int width = 0, height = 0;
    guint timer = 0;
    bool app_paintable = false;
};

void drop_underlay(Underlay* u) {
    // By data: a destroyed window has let its handlers go already.
    g_signal_handlers_disconnect_by_data(u->window, u);
    if (u->timer) g_source_remove(u->timer);
    gtk_widget_set_app_paintable(u->window, u->app_paintable);
    gtk_widget_queue_draw(u->window);
    cairo_surface_destroy(u->frame);
    g_object_unref(u->window);
    delete u;
}

void underlay_last_frame(GtkWidget* window, cairo_surface_t* frame, int width, int height) {
    // Held until dropped: the timer may outlive a closed window.
    auto* u = new Underlay{GTK_WIDGET(g_object_ref(window)), cairo_surface_reference(frame), width, height};
    // No theme background over the frame: the view draws over it, or, changing over, nothing.
    u->app_paintable = gtk_widget_get_app_paintable(window);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         cairo_set_source_surface(cr, static_cast<Underlay*>(data)->frame, 0, 0);
                         cairo_paint(cr);
                         return FALSE;
                     }),
                     u);
    g_signal_connect(
        window, "size-allocate", G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer data) {
            auto* u = static_cast<Underlay*>(data);
            if (gtk_widget_get_allocated_width(w) != u->width || gtk_widget_get_allocated_height(w) != u->height)
                drop_underlay(u);
        }),
        u);
    u->timer = g_timeout_add_seconds(
        kUnderlaySeconds,
        [](gpointer data) -> gboolean {
            auto* u = static_cast<Underlay*>(data);
            u->timer = 0;
            drop_underlay(u);
            return G_SOURCE_REMOVE;
        },
        u);
}

struct FirstDraw {
    StatePtr st;
    cairo_surface_t* frame = nullptr;
    int width = 0, height = 0;
    gulong id = 0;
};

// The server fills a window with its background as it maps it, long before
// the toolkit draws in answer: the view's last frame as that background, so
// the window comes to the screen drawn. The toolkit's own background is back
// after its first drawing; a view that composites from then on changes over
// with that frame under it.
void last_frame_as_background(const StatePtr& st, GdkWindow* gw) {
    GtkWidget* widget = GTK_WIDGET(st->window);
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    if (width <= 1 || height <= 1) return;
    cairo_surface_t* frame = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR, width, height);
    cairo_t* cr = cairo_create(frame);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    if (!x11_background(gw, frame)) {
        cairo_surface_destroy(frame);
        return;
    }
    auto* once = new FirstDraw{st, frame, width, height};
    once->id = g_signal_connect_data(
        widget, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
            auto* once = static_cast<FirstDraw*>(data);
            if (GdkWindow* gw = gtk_widget_get_window(widget)) x11_background(gw, nullptr);
            const StatePtr& st = once->st;
            if (st->composite_when_shown && !st->destroyed && st->view) {
                st->composite_when_shown = false;
                if (!st->see_through) underlay_last_frame(widget, once->frame, once->width, once->height);
                compat::set_gl_compositing(webkit_web_view_get_settings(st->view), true);
            }
            g_signal_handler_disconnect(widget, once->id);
            return FALSE;
        }),
        once,
        [](gpointer data, GClosure*) {
            auto* once = static_cast<FirstDraw*>(data);
            cairo_surface_destroy(once->frame);
            delete once;
        },
        G_CONNECT_AFTER);
}

}  // namespace

// Unmapped again and handed to the window manager as it was asked to be
// meanwhile. Only the native window goes: to GTK and the view it stays
// mapped, so the view keeps its last frame and the show starts drawn.
void leave_unseen(const StatePtr& st) {
    GtkWindow* w = st->window;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    auto u = st->unseen;
    st->unseen = {};
    last_frame_as_background(st, gw);  // taken before the resize below asks for a new layout
    gdk_window_hide(gw);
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

void prepare_unseen_settings(WebKitSettings* settings, const WindowConfig& cfg) {
    // A page drawn out of sight must be drawn before its reveal: without the
    // GL compositor its first frame comes with its first layout, and its
    // animation frames run from the start instead of waiting for that frame.
    if (cfg.render_hidden || cfg.show_when_painted) compat::set_gl_compositing(settings, false);
}

void show_new_window(const StatePtr& st, const WindowConfig& cfg) {
    GtkWidget* win = GTK_WIDGET(st->window);
    if (cfg.visible && cfg.show_when_painted) {
        st->show_when_painted = true;
        map_unseen(st, cfg);
        // Only X11 has a place out of sight: elsewhere it shows as it is.
        if (!st->unseen.on) gtk_widget_show(win);
    } else if (cfg.visible) {
        gtk_widget_show(win);
    } else if (cfg.render_hidden) {
        st->composite_when_shown = true;
        map_unseen(st, cfg);
    }
}

}  // namespace fw::gtk
