// The WindowBackend the core holds for one native window. Its destructor may
// run wherever the core lets go; everything else runs on the main thread.
#include <algorithm>
#include <cmath>

#include "glib_util.hpp"
#include "window_private.hpp"

namespace fw::gtk {

namespace {

// The one error for a call on a window that is already destroyed; it converts to both Status and
// the Result types below.
Error gone() { return Error("window not found"); }

// Turns the core's calls into GTK and WebKit calls on the window in the shared WinState. While
// st_->unseen.on is set the window may be visible to GTK yet counts as hidden, so changes of
// place, fill state and taskbar hint are kept in st_->unseen, and several getters answer from
// there. Positions and sizes come and go in physical pixels, while GTK takes logical units, hence
// the conversions with scale_of.
class GtkWindowImpl final : public WindowBackend {
  public:
    explicit GtkWindowImpl(StatePtr st) : st_(std::move(st)) {}

    ~GtkWindowImpl() override {
        // Cleared first, on whichever thread this is, so that a page message arriving before the
        // window is gone finds no host to call.
        st_->host = nullptr;
        if (st_->destroyed) return;
        if (on_gtk_thread()) {
            detach_window(st_);
            return;
        }
        // Straight to GLib rather than the backend's queue: this must happen
        // even when the backend and its loop are already gone.
        idle_once([st = st_] { detach_window(st); });
    }

// Opens the methods that can return an error: it leaves early once the window is destroyed, and
// otherwise declares w. The cast to void quiets the unused-variable warning where w isn't needed.
// destroy, url and native_handle can't return an Error and so test destroyed themselves.
#define FW_NATIVE()                    \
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
        // Only a request to the window manager, so is_minimized, which reads the recorded state,
        // may not say true straight afterwards.
        gtk_window_iconify(w);
        return ok();
    }
    Status unminimize() override {
        FW_NATIVE();
        gtk_window_deiconify(w);
        return ok();
    }
    // Passes both forms of the change, the Unseen field to keep and the GTK function to call; fill
    // uses one or the other, never both.
    Status maximize() override { return fill(&WinState::Unseen::maximize, true, gtk_window_maximize); }
    Status unmaximize() override { return fill(&WinState::Unseen::maximize, false, gtk_window_unmaximize); }
    Status set_fullscreen(bool on) override {
        return fill(&WinState::Unseen::fullscreen, on, on ? gtk_window_fullscreen : gtk_window_unfullscreen);
    }
    // Maximized or fullscreen: out of sight kept for the show, else asked of the window manager.
    Status fill(bool WinState::Unseen::*state, bool on, void (*native)(GtkWindow*)) {
        FW_NATIVE();
        if (st_->unseen.on) unseen_fill(*st_, &(st_->unseen.*state), on);
        else native(w);
        return ok();
    }
    Status set_decorations(bool on) override {
        FW_NATIVE();
        gtk_window_set_decorated(w, on);
        // The resize edges are brought up to date after the decoration flag has changed, with the
        // last recorded window state; set_resizable does the same.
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
        // Out of sight the wish is only recorded and the window's present hints stay untouched.
        // Otherwise taskbar and pager are switched together, as in make_window.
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
        // Only the kept place changes here, and outer_position reads it back, so a caller sees its
        // new position although nothing has moved.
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
        // GTK needs a positive size, so a width or height of 0 becomes 1.
        int lw = std::max(1, to_logical(inner.width, s)), lh = std::max(1, to_logical(inner.height, s));
        if (st_->unseen.on) {
            // Kept for the show too: the window's own size follows only once configured.
            auto& u = st_->unseen;
            // A window due to be maximized or fullscreen takes the new size as the one to restore
            // to, and isn't resized now. Without either state the size is both kept and applied
            // below.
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
        // The monitor under the window is preferred, but needs a realised native window. Failing
        // that comes the primary monitor, which a display may lack, then the first one.
        if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); gw && gtk_widget_get_realized(GTK_WIDGET(w)))
            m = gdk_display_get_monitor_at_window(d, gw);
        if (!m) m = gdk_display_get_primary_monitor(d);
        if (!m) m = gdk_display_get_monitor(d, 0);
        if (!m) return Error("no monitor");
        GdkRectangle wa{};
        gdk_monitor_get_workarea(m, &wa);
        // The work area's origin counts too: with an area of 1920 by 1040 at (0, 40) and a frame
        // of 800 by 600, the window goes to x = 0 + 560 and y = 40 + 220 = 260.
        gtk_window_move(w, wa.x + (wa.width - f.width) / 2, wa.y + (wa.height - f.height) / 2);
        return ok();
    }
    Status start_dragging() override {
        FW_NATIVE();
        // GTK returns a copy of the event that the caller owns, so both the early return and the
        // fall-through path free it.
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
        // Button masks are consecutive bits, so for press_button 3 the shift by 2 turns
        // GDK_BUTTON1_MASK into GDK_BUTTON3_MASK. have_press is tested first, so the recorded
        // button is only used once there has been a press. If that button is up, the drag starts
        // as button 1 with the current time.
        if (st_->have_press && (mask & (GDK_BUTTON1_MASK << (st_->press_button - 1)))) {
            button = st_->press_button;
            time = st_->press_time;
        }
        gtk_window_begin_move_drag(w, int(button), x, y, time);
        return ok();
    }
    Status set_zoom(double factor) override {
        FW_NATIVE();
        // NaN compares false with everything, so the test for <= 0 alone would let it through.
        if (!std::isfinite(factor) || factor <= 0) return Error("invalid zoom factor");
        webkit_web_view_set_zoom_level(st_->view, factor);
        return ok();
    }
    void destroy() override {
        if (!st_->destroyed && st_->window) gtk_widget_destroy(GTK_WIDGET(st_->window));
    }

    Result<bool> is_visible() override {
        FW_NATIVE();
        // GTK's own flag isn't enough, since an unseen window can be visible to GTK while it is
        // hidden for the core.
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
        // This is the size GTK last knew, so a read right after set_size may still give the old
        // one.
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
            // Without a native window the frame's centre decides: a frame of 800 by 600 at (100,
            // 50) is looked up at (500, 350).
            m = gdk_display_get_monitor_at_point(d, f.x + f.width / 2, f.y + f.height / 2);
        }
        if (!m) return std::optional<Monitor>{};
        // The index is found by comparing pointers; it stays 0 if the monitor isn't in the list.
        int index = 0;
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
            if (gdk_display_get_monitor(d, i) == m) index = i;
        return std::optional<Monitor>{describe_monitor(m, index)};
    }

    Status navigate(const std::string& url) override {
        FW_NATIVE();
        // Events queued by deliver_event were meant for the page now in the view, so they go out
        // before it is replaced. reload does this for the same reason, and evaluate_script so that
        // its script runs after them.
        events_->flush();
        // A throwaway config, so that the address is judged by the same is_app_page test that
        // classed the window in make_window. An application window and an outside window each stay
        // on their own side.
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
        events_->flush();
        webkit_web_view_reload(st_->view);
        return ok();
    }
    Status evaluate_script(const std::string& js) override {
        FW_NATIVE();
        events_->flush();
        // No callback is given, so ok means the script was handed over, not that it succeeded. An
        // empty world name selects the page's own world.
        webkit_web_view_evaluate_javascript(st_->view, js.data(), gssize(js.size()),
                                            st_->world.empty() ? nullptr : st_->world.c_str(), nullptr, nullptr,
                                            nullptr, nullptr);
        return ok();
    }
    Status deliver_event(uint64_t handler_id, const std::string& message_json) override {
        FW_NATIVE();
        if (!st_->app_page) return Error("this window has no bridge");
        // One script per main-loop turn carries every event of that turn.
        events_->add(handler_id, message_json);
        return ok();
    }
    std::string url() override {
        if (st_->destroyed) return "";
        const char* u = webkit_web_view_get_uri(st_->view);
        return u ? u : "";
    }
    // The pointer is borrowed: no reference is added for the caller.
    void* native_handle() override { return st_->destroyed ? nullptr : st_->window; }
#undef FW_NATIVE

  private:
    StatePtr st_;
    // Built from st_, so it must stay declared after it; members are initialised in the order of
    // declaration.
    std::shared_ptr<EventBatch> events_ = std::make_shared<EventBatch>(st_);
};

}  // namespace

// The caller becomes sole owner, and dropping the result closes the window.
std::unique_ptr<WindowBackend> make_window_backend(StatePtr st) {
    return std::unique_ptr<WindowBackend>(new GtkWindowImpl(std::move(st)));
}

// Main thread only. The host goes first, so that handlers run by the destruction can't call into
// the core through it. A window already destroyed is left alone.
void detach_window(const std::shared_ptr<WinState>& st) {
    st->host = nullptr;
    if (!st->destroyed && st->window) gtk_widget_destroy(GTK_WIDGET(st->window));
}

}  // namespace fw::gtk
