// In-process backend for unit tests: no display and no JS engine. Windows are
// records; the test plays the page (sends invokes, reads delivered events and
// evaluated scripts) and drives the main thread by pumping its queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/backend.hpp"
#include "fw/runtime.hpp"

namespace fw::headless {

struct Delivered {
    uint64_t handler;
    Json message;  // {"event","id","payload"}
};

// What a page got back for one invoke.
struct Answer {
    std::atomic<int> count{0};
    bool ok = false;
    Json value;
    bool done() const { return count.load() > 0; }
};

struct WindowState {
    std::string label;
    WindowConfig cfg;
    bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
    bool decorations = true, shadow = true, always_on_top = false, skip_taskbar = false, resizable = true;
    bool destroyed = false;
    std::string title, url;
    std::string secret;  // an app page's bridge secret
    Position position;
    Size size;
    std::optional<Size> min_size;
    double zoom = 1.0;
    double scale = 1.0;
    int reloads = 0;
    std::vector<std::string> scripts;
    std::vector<Delivered> deliveries;
    // Faults a test can switch on: every call of that name fails.
    std::vector<std::string> failing;
};

class Driver {
  public:
    Driver();
    ~Driver();
    std::shared_ptr<Backend> backend();

    // Main-thread queue.
    size_t pump();
    bool pump_until(const std::function<bool()>& pred, Duration timeout = std::chrono::seconds(5));
    // Pumps while waiting for the worker pool to go quiet.
    bool settle(Duration timeout = std::chrono::seconds(5));

    // Page side. `uri` defaults to the window's current URL.
    std::shared_ptr<Answer> invoke(const std::string& label, const std::string& command, Json args = Json::object(),
                                   std::optional<std::string> uri = std::nullopt);
    // The page's bridge message as text ({"s":secret,"cmd":…,"payload":…}), read
    // and checked as the real backend does; a refused one is answered at once.
    std::shared_ptr<Answer> post_message(const std::string& label, std::string_view text);
    // Emulates the page's listen call and returns the listener id.
    uint64_t listen(const std::string& label, const std::string& event, uint64_t handler = 1);
    std::vector<Delivered> deliveries(const std::string& label, const std::string& event = "") const;
    void clear_deliveries(const std::string& label);

    // User and engine actions.
    void user_close(const std::string& label);
    void page_load(const std::string& label, const std::string& url);
    void page_title(const std::string& label, const std::string& title);
    // A message of the window's script world, sent while `uri` (default: the
    // window's current URL) is the committed address.
    void world_message(const std::string& label, const std::string& text,
                       std::optional<std::string> uri = std::nullopt);
    void user_focus(const std::string& label);
    void user_move(const std::string& label, Position p);
    void user_resize(const std::string& label, Size s);

    // Window records (copies) and faults.
    std::optional<WindowState> window(const std::string& label) const;
    bool exists(const std::string& label) const;
    void fail_call(const std::string& label, const std::string& call);
    void set_create_fails(const std::string& label, bool fails);
    void set_monitors(std::vector<Monitor> m);
    void set_scale(const std::string& label, double scale);
    void set_cursor(Position p);
    // None: the clipboard holds no text.
    void set_clipboard(std::optional<std::string> text);
    // What the clipboard holds now (none: no text).
    std::optional<std::string> clipboard() const;
    // A stalled clipboard's owner never answers: requests wait unanswered.
    // Unstalling answers the waiting requests late, with the clipboard's text
    // then, on the main thread at the next pump.
    void set_clipboard_stalled(bool stalled);
    // Clipboard requests the backend has been asked (answered or not).
    size_t clipboard_requests() const;

    std::optional<int> exit_code() const;
    bool running() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fw::headless
