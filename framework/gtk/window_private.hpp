// Private to the files of one native window (window*.cpp): the state its signal
// handlers hold, and what each file offers the others. Everything here runs on
// the main thread unless it says otherwise.
#pragma once

#include <memory>
#include <string>

#include "gtk_private.hpp"

namespace fw::gtk {

using StatePtr = std::shared_ptr<WinState>;

inline StatePtr state_of(gpointer data) { return *static_cast<StatePtr*>(data); }

// Each connection holds its own reference to the state.
template <class Callback>
gulong connect(gpointer instance, const char* signal, Callback cb, const StatePtr& st) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(cb), new StatePtr(st),
        [](gpointer d, GClosure*) { delete static_cast<StatePtr*>(d); }, GConnectFlags(0));
}

inline void report(const StatePtr& st, WindowEvent& ev) {
    if (BackendHost* h = st->host.load()) h->on_window_event(st->label, ev);
}

// ---- the native window's signals and geometry (window_signals.cpp) ----

int scale_of(const WinState& st);
// The frame's rectangle in logical root coordinates; before the window is
// realised GTK's own idea of it.
GdkRectangle frame_rect(GtkWindow* w);
// The window's own signals, and the page's button presses kept for move drags.
void connect_window_signals(GtkWidget* win, GtkWidget* view, const StatePtr& st);

// ---- loads, navigation and new-window policy (window_navigation.cpp) ----

void connect_page_signals(GtkWidget* view, const StatePtr& st);

// ---- a hidden window that renders (window_unseen.cpp) ----

// Engine settings for a page drawn before it is seen.
void prepare_unseen_settings(WebKitSettings* settings, const WindowConfig& cfg);
// The first show of a new window, or its place out of sight.
void show_new_window(const StatePtr& st, const WindowConfig& cfg);
// Called when the main frame has loaded and a show waits for its first paint.
void show_once_painted(const StatePtr& st);
GdkMonitor* unseen_monitor(const WinState& st);
// Where a centred window of its present size goes on `m`'s work area.
void place_unseen_centred(WinState& st, GdkMonitor* m);
void leave_unseen(const StatePtr& st);
// A maximize or fullscreen (`flag`) asked for out of sight.
void unseen_fill(WinState& st, bool* flag, bool on);

// ---- the page's bridge and the host's script world (window_bridge.cpp) ----

// A script run at the start of each top-level document, in `world` if named.
void add_script(WebKitUserContentManager* ucm, const std::string& source, const std::string& world = {});
// The application page's bridge, or the script world of an outside page.
Status install_bridges(WebKitUserContentManager* ucm, const StatePtr& st, const WindowConfig& cfg);

// ---- events for the page, one script per main-loop turn (window_events.cpp) ----

class EventBatch : public std::enable_shared_from_this<EventBatch> {
  public:
    explicit EventBatch(StatePtr st) : st_(std::move(st)) {}
    void add(uint64_t handler_id, const std::string& message_json);
    // What is waiting goes to the page now, ahead of what the caller runs next.
    void flush();

  private:
    StatePtr st_;
    std::string js_;
    bool scheduled_ = false;
};

// ---- the WindowBackend the core holds (window_backend.cpp) ----

std::unique_ptr<WindowBackend> make_window_backend(StatePtr st);

}  // namespace fw::gtk
