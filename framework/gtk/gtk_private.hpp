// Private to the GTK backend: the main-thread queue, the per-window state the
// signal handlers share, and the engine-version compat helpers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fw/backend.hpp"

namespace fw::gtk {

inline constexpr const char* kLog = "fw::gtk";

// True on the thread that ran the backend's init (GTK's thread).
bool on_gtk_thread();

// FIFO of tasks for the main thread. One idle source drains it while it is
// non-empty. Halting (any thread) stops the draining at once; closing (main
// thread) destroys pending and later tasks unrun, so a waiting caller learns
// that the loop is gone.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
  public:
    void push(std::function<void()> task, bool front = false);
    void open();
    void halt() { halted_ = true; }
    void close();

  private:
    static gboolean drain(gpointer self);
    bool run_one();

    std::mutex mu_;
    std::deque<std::function<void()>> q_;
    bool scheduled_ = false;
    bool closed_ = false;
    std::atomic<bool> halted_{false};
};

// The test authority of outside pages (test builds only): certificates that
// chain to it are allowed, host by host, in the outside pages' context.
struct ServiceTrust {
    WebKitWebContext* context;
    GTlsDatabase* database;
    std::string ca_path;
    // True when `cert` chains to the authority and names `host`; it is then
    // allowed for that host from now on.
    bool accept(GTlsCertificate* cert, const std::string& host);
};

// Persistent cookies, proxy and test authority of the outside pages' context.
// Returns the authority when the context has one (it lives for the process).
ServiceTrust* configure_service_context(WebKitWebContext* ctx, const std::string& data_dir, const std::string& proxy,
                                        const std::string& test_ca);

// The host part of an address, empty when it has none.
std::string uri_host(const char* uri);

// What the signal handlers of one native window share. Each connection holds
// a reference, so the state outlives the WindowBackend object that the core may
// drop from inside one of those handlers.
struct WinState {
    std::string label;
    std::string process_group;
    // The window whose web process this one's page was made in, if any.
    std::weak_ptr<WinState> relative;
    // When the page was last reloaded after its web process died, and whether
    // a reload for the latest death is still to come.
    std::vector<std::chrono::steady_clock::time_point> crash_reloads;
    bool crash_reload_pending = false;
    bool app_page = false;
    std::atomic<BackendHost*> host{nullptr};  // null once the core let go
    GtkWindow* window = nullptr;              // null from the destroy signal on
    WebKitWebView* view = nullptr;
    bool destroyed = false;
    std::string secret;
    BridgeMessage message;  // the last bridge message read, its buffers kept
    std::function<bool(const std::string&)> on_navigation;
    // The host's script world of an outside page (empty: none), and the address
    // the main frame last committed, which the world's messages are judged by.
    std::string world;
    std::string committed_uri;
    // Outside pages of a test build: the authority, and the hosts whose
    // certificate was accepted for a load of this view (retried once each).
    ServiceTrust* trust = nullptr;
    std::set<std::string> retried_hosts;
    // A new-window request the hook allowed, now loading in this view; its
    // response is not asked about again.
    std::string approved_uri;

    // A window asked to be see-through, and the script that tells its pages
    // whether it can be (the screen's compositor comes and goes).
    bool see_through = false;
    WebKitUserScript* opaque_script = nullptr;
    gulong composited_handler = 0;

    GdkWindowState wstate = GdkWindowState(0);
    bool focused = false;
    bool have_geometry = false;
    Position last_position;
    Size last_size;
    int last_scale = 0;

    // Main-frame load bookkeeping: Started is reported once the load is known
    // to go ahead, so a refused navigation leaves the live page untouched.
    bool load_pending = false;
    bool start_reported = false;
    // Out of sight until the first page has loaded and painted.
    bool show_when_painted = false;
    // Drawn without the GL compositor only to be drawn out of sight: on the
    // engine's own policy once it has been shown.
    bool composite_when_shown = false;

    // The last button press on the page, for move drags asked for by the page.
    bool have_press = false;
    guint press_button = 1;
    guint32 press_time = 0;

    // A hidden window that renders: mapped off-screen and unmanaged until the
    // first show. What is asked of it meanwhile is kept for that show.
    struct Unseen {
        bool on = false;
        int x = 0, y = 0;           // logical
        int width = 0, height = 0;  // asked for, logical
        bool maximize = false, fullscreen = false;
        int restore_w = 0, restore_h = 0;  // the size before a maximize or fullscreen
        bool skip_taskbar = false;
    } unseen;
};

struct WindowDeps {
    BackendHost* host = nullptr;
    WebKitWebContext* context = nullptr;
    GdkPixbuf* icon = nullptr;
    // The new page runs in this view's web process.
    WebKitWebView* related_view = nullptr;
    ServiceTrust* trust = nullptr;  // outside pages of a test build
};

Result<std::unique_ptr<WindowBackend>> make_window(const WindowConfig& cfg, const WindowDeps& deps,
                                                   std::shared_ptr<WinState>& state_out);

// An overlay holding `view` and the invisible resize edges of a frameless window.
GtkWidget* wrap_with_resize_edges(GtkWidget* view);
// Shows the edges while the window is frameless, resizable and neither maximized nor fullscreen.
void update_resize_edges(GtkWindow* window, GdkWindowState state);

// Lets go of the host and ends the native window (main thread).
void detach_window(const std::shared_ptr<WinState>& st);

// Physical pixels from GTK's logical ones and back.
inline int32_t to_physical(double logical, int scale) { return static_cast<int32_t>(logical * scale); }
int to_logical(double physical, int scale);

Monitor describe_monitor(GdkMonitor* m, int index);

// `picture` (a surface made like `gw`'s) as the X window's background, or none
// when null; false where `gw` is not an X window.
bool x11_background(GdkWindow* gw, cairo_surface_t* picture);

namespace compat {
// WebKitGTK slows DOM timers of hidden pages to about 1 Hz. The feature
// switches (WebKitGTK 2.42+) are the only control over it.
void set_dom_timer_throttling(WebKitSettings* settings, bool on);
// Off: the page is painted by the web process into a shared bitmap the view
// draws from, with no GL compositor. The compositor's first frame of a page
// costs 0.2-1 s (context and shaders per page, worst on software GL) and no
// later frame, nor a second animation frame, comes before it.
// On: the engine's own policy.
void set_gl_compositing(WebKitSettings* settings, bool on);
}  // namespace compat

}  // namespace fw::gtk
