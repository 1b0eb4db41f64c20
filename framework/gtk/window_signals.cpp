// The native window's own signals: close requests, its end, and its geometry,
// state, focus and scale as reports to the core.
#include "window_private.hpp"

namespace fw::gtk {

// A window that on_destroy has cleared counts as scale 1, so a late caller doesn't reach a dead
// widget.
int scale_of(const WinState& st) { return st.window ? gtk_widget_get_scale_factor(GTK_WIDGET(st.window)) : 1; }

GdkRectangle frame_rect(GtkWindow* w) {
    GdkRectangle r{};
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw && gtk_widget_get_realized(GTK_WIDGET(w))) {
        // The extents take in the window manager's frame; the size GTK gives in the fallback below
        // leaves it out.
        gdk_window_get_frame_extents(gw, &r);
        return r;
    }
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
    return r;
}

namespace {

// The position is the frame's, the size is the caller's logical one, and both are compared and
// sent in physical pixels. The first call sends both events whatever the stored values are; later
// ones send only what changed.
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
    // The host may destroy the window while handling Moved; no Resized may follow its Destroyed.
    if (st->destroyed) return;
    if (first || size != st->last_size) {
        st->last_size = size;
        WindowEvent ev(WindowEventKind::Resized);
        ev.size = size;
        report(st, ev);
    }
}

// The host answers through `ev` while report() runs, so the verdict is ready on return. It may
// also have destroyed the window itself by then, hence the checks.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    StatePtr st = state_of(data);
    WindowEvent ev(WindowEventKind::CloseRequested);
    report(st, ev);
    if (!ev.close_prevented() && !st->destroyed && st->window) gtk_widget_destroy(GTK_WIDGET(st->window));
    return TRUE;  // we destroy ourselves, or not at all
}

void on_destroy(GtkWidget* win, gpointer data) {
    StatePtr st = state_of(data);
    // GTK can emit "destroy" more than once for a widget; the cleanup and the Destroyed event must
    // happen once.
    if (st->destroyed) return;
    // This handler sits on the screen, which outlives the window, so it has to be removed by hand.
    if (st->composited_handler) g_signal_handler_disconnect(gtk_widget_get_screen(win), st->composited_handler);
    st->composited_handler = 0;
    if (st->opaque_script) webkit_user_script_unref(st->opaque_script);
    st->opaque_script = nullptr;
    // Set before the report, so that a host calling back, or an idle callback still queued, finds
    // the window gone and not a stale pointer.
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

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    StatePtr st = state_of(data);
    st->wstate = e->new_window_state;
    if (st->window) update_resize_edges(st->window, st->wstate);
    // The new size arrives before the new state: report a resize once the
    // state has changed too, so that pages re-reading it on resize see it.
    constexpr auto kSizeStates = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    // Maximizing from 800x600 to 1920x1080 can thus report 1920x1080 twice, from the configure and
    // from here. Minimizing alone changes neither bit and sends nothing. Without a first geometry
    // there is no size to repeat.
    if ((e->changed_mask & kSizeStates) && st->have_geometry && !st->destroyed) {
        WindowEvent ev(WindowEventKind::Resized);
        ev.size = st->last_size;
        report(st, ev);
    }
    return FALSE;
}

// Serves both focus signals; `e->in` tells them apart, and a repeat of the known state is dropped.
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
    // The logical size can stay the same while the physical one changes with the scale, so
    // geometry is compared again here without waiting for a configure event.
    int w = 0, h = 0;
    gtk_window_get_size(st->window, &w, &h);
    report_geometry(st, w, h);
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    StatePtr st = state_of(data);
    st->have_press = true;
    st->press_button = e->button;
    st->press_time = e->time;
    // The press is only noted; FALSE lets it go on to the page.
    return FALSE;
}

}  // namespace

void connect_window_signals(GtkWidget* win, GtkWidget* view, const StatePtr& st) {
    connect(win, "delete-event", on_delete, st);
    connect(win, "destroy", on_destroy, st);
    connect(win, "configure-event", on_configure, st);
    connect(win, "window-state-event", on_window_state, st);
    connect(win, "focus-in-event", on_focus, st);
    connect(win, "focus-out-event", on_focus, st);
    connect(win, "notify::scale-factor", on_scale, st);
    connect(view, "button-press-event", on_press, st);
}

}  // namespace fw::gtk
