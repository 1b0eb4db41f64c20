// The contract between the portable core and a backend (GTK or headless).
// The core owns every policy (which pages may invoke, listener tables, close
// requests); a backend only drives native windows and reports what happens.
// Every WindowBackend method and every BackendHost callback runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"
#include "fw/types.hpp"

namespace fw {

// What a page sent through the bridge, after the backend has checked the
// per-web-view secret. `reply` must be called at most once, on the main thread.
struct IncomingInvoke {
    std::string command;
    Json payload;
    // The engine's committed URI of the calling web view; read by the core
    // before the command runs, so it may point into the backend's own copy.
    std::string_view page_uri;
    std::function<void(bool ok, const Json& value)> reply;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged };

class WindowEvent {
  public:
    WindowEventKind kind;
    bool focused = false;
    Position position;
    Size size;
    double scale_factor = 1.0;

    explicit WindowEvent(WindowEventKind k) : kind(k) {}
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

  private:
    bool prevented_ = false;
};

class BackendHost {
  public:
    virtual ~BackendHost() = default;
    virtual void on_invoke(const std::string& label, IncomingInvoke msg) = 0;
    // CloseRequested: the backend destroys the window unless prevented.
    virtual void on_window_event(const std::string& label, WindowEvent& ev) = 0;
    virtual void on_page_load(const std::string& label, const PageLoad& load) = 0;
    virtual void on_title_changed(const std::string& label, const std::string& title) = 0;
    // A message (label, text, committed address) from the window's own script
    // world (WindowConfig::script_world).
    virtual void on_world_message(const std::string&, const std::string&, const std::string&) {}
    virtual AssetResponse serve_asset(const std::string& path) = 0;
};

class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Status set_decorations(bool on) = 0;
    virtual Status set_shadow(bool on) = 0;
    virtual Status set_always_on_top(bool on) = 0;
    virtual Status set_skip_taskbar(bool on) = 0;
    virtual Status set_resizable(bool on) = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status set_position(Position p) = 0;
    virtual Status set_size(Size inner) = 0;
    virtual Status set_min_size(std::optional<Size> inner) = 0;
    virtual Status center() = 0;
    virtual Status start_dragging() = 0;
    virtual Status set_zoom(double factor) = 0;
    // Ends the native window; the backend then reports Destroyed.
    virtual void destroy() = 0;

    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;

    // Web view.
    virtual Status navigate(const std::string& url) = 0;
    virtual Status reload() = 0;
    virtual Status evaluate_script(const std::string& js) = 0;
    // Hands one event message ({"event","id","payload"}, as JSON text) to the
    // page's callback `handler_id`. Only called for pages with a bridge.
    virtual Status deliver_event(uint64_t handler_id, const std::string& message_json) = 0;
    virtual std::string url() = 0;
    // The native toplevel (a GtkWindow* on the GTK backend), for facilities that
    // parent their own native windows to it; null where there is none.
    virtual void* native_handle() { return nullptr; }
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;
    // Called on the thread that becomes the main thread, before anything else.
    virtual Status init(BackendHost& host, const Context& ctx) = 0;
    // Runs the event loop; calls `ready` once on the main thread when it starts.
    // Returns the exit code given to quit().
    virtual int run_loop(std::function<void()> ready) = 0;
    virtual void quit(int code) = 0;
    // Thread-safe. Tasks run on the main thread in order; a task that can no
    // longer run (loop gone) is destroyed without running.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    virtual Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& cfg) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual Result<Position> cursor_position() = 0;
    // Main thread, without waiting: asks for the clipboard's text and returns.
    // `done` runs later on the main thread with the text (none when there is
    // none), or never when the owner does not answer. Without a clipboard it
    // answers none at once.
    virtual void request_clipboard_text(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }
    // Main thread: the clipboard holds `text` from now on (nothing waits).
    virtual void set_clipboard_text(const std::string&) {}
};

// The bridge script every app page gets at document start (top frame only).
std::string bridge_init_script(const std::string& window_label, const std::string& webview_label,
                               const std::string& secret);

// The bridge's wire form both ways: JSON text as the page's JSON.stringify
// writes it. A lone UTF-16 surrogate (an escape such as \ud800 in the text)
// is held in a host string as its three-byte generalised UTF-8 form and is
// written back as the same escape, so it survives a round trip unchanged.
//
// A page is not trusted to keep its values small: text over kBridgeMaxBytes and
// containers nested over kBridgeMaxDepth (the outermost counting as one) are
// refused with an error of kind TooLarge, so that everything that walks a value
// read here (writers, copies) recurses at most that deep. A number too large for
// a double is refused; one too small for it reads as zero, as the page's reader
// has it.
inline constexpr size_t kBridgeMaxDepth = 512;
inline constexpr size_t kBridgeMaxBytes = size_t(64) << 20;
Result<Json> parse_bridge_text(const char* text, size_t size);
// A page's message {s, cmd, payload}, read as parse_bridge_text reads it. A
// secret or command that is missing or not a string is empty; a missing
// payload is null. Text that is not a JSON object is an error.
struct BridgeMessage {
    std::optional<std::string> secret;
    std::optional<std::string> command;
    Json payload;
};
Result<BridgeMessage> parse_bridge_message(const char* text, size_t size);
// The same into `into`, whose strings keep their buffers from the last message.
Status parse_bridge_message(const char* text, size_t size, BridgeMessage& into);
// What a backend makes of one message text from a page: read into `into`, its
// secret compared with the web view's (`secret`; an empty one matches nothing),
// and a command required. The error's text is the page's answer: the bound the
// text broke (kind TooLarge), or kInvalidBridgeMessage (kind Denied when the
// secret is missing or wrong: another frame's message).
inline constexpr const char* kInvalidBridgeMessage = "invalid bridge message";
Status accept_bridge_message(const char* text, size_t size, const std::string& secret, BridgeMessage& into);
// `prefix`, the value as JSON text, then `suffix`, in one string. Text that is
// not UTF-8 (and no surrogate) becomes U+FFFD.
std::string bridge_text(const Json& value, std::string_view prefix = {}, std::string_view suffix = {});
// The same written over `out`, which keeps its buffer.
void bridge_text(std::string& out, const Json& value, std::string_view prefix = {}, std::string_view suffix = {});

// Empties the value's arrays and objects from the innermost out, leaving the
// top one empty: the library's destructor takes a heap vector of its own for
// every container that still holds something, which costs a small message as
// much as reading it.
void let_go(Json& value);

// `bytes` random bytes from the kernel as lower-case hex; no randomness is fatal.
std::string random_hex(size_t bytes);
// A fresh random secret (hex) for one web view.
std::string random_secret();

}  // namespace fw
