// The application: builder, handle, windows, invokes, events and facilities.
//
// Threading: the thread that builds the application is the main thread. Window
// methods may be called from any thread: on the main thread they run in place,
// elsewhere they are posted there and the caller waits for the answer. The main
// thread itself never waits on anything slower than memory: what needs an
// answer from outside the process (the clipboard's owner) is asked for
// asynchronously there and waited for by a worker.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "fw/backend.hpp"
#include "fw/result.hpp"
#include "fw/runtime.hpp"
#include "fw/state.hpp"
#include "fw/types.hpp"

namespace fw {

namespace detail {
class AppCore;
struct WindowRecord;
}  // namespace detail

class App;
class Window;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class Window {
  public:
    Window() = default;
    const std::string& label() const;
    bool valid() const { return rec_ != nullptr; }
    // False once the native window is gone.
    bool alive() const;

    Status show();
    Status hide();
    Status set_focus();
    Status minimize();
    Status unminimize();
    Status maximize();
    Status unmaximize();
    Status set_fullscreen(bool on);
    Status set_decorations(bool on);
    Status set_shadow(bool on);
    Status set_always_on_top(bool on);
    Status set_skip_taskbar(bool on);
    Status set_resizable(bool on);
    Status set_title(const std::string& title);
    Status set_position(Position p);
    // A logical point, converted with the window's own scale factor.
    Status set_logical_position(double x, double y);
    Status set_size(Size inner);
    Status set_min_size(std::optional<Size> inner);
    Status center();
    Status start_dragging();
    Status set_zoom(double factor);
    // Raises a close request that the window-event handler may prevent.
    Status close();
    // Ends the window without a close request.
    Status destroy();

    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<Position> outer_position() const;
    Result<Size> outer_size() const;
    Result<Size> inner_size() const;
    Result<double> scale_factor() const;
    Result<std::optional<Monitor>> current_monitor() const;

    // Adds a handler for this window's events, run on the main thread after
    // the application-wide one; it lives as long as the window.
    void on_event(WindowEventHandler handler);

    Status navigate(const std::string& url);
    Status reload();
    Status eval(const std::string& js);
    Result<std::string> url() const;
    // Main thread only: the native toplevel, see WindowBackend::native_handle.
    void* native_handle() const;

    App app() const;

  private:
    friend class detail::AppCore;
    friend class App;
    explicit Window(std::shared_ptr<detail::WindowRecord> r) : rec_(std::move(r)) {}
    template <class T, class F>
    Result<T> on_main(F&& f) const;
    std::shared_ptr<detail::WindowRecord> rec_;
};

// One-shot answer channel to the page that sent an invoke. May be answered from
// any thread; a second answer is a programming error; an answer for a page that
// has gone is dropped.
class Resolver {
  public:
    Resolver() = default;
    explicit Resolver(std::function<void(bool, Json)> send);
    // The same from any callable, held with the channel in one allocation.
    template <class F>
    static Resolver of(F&& send) {
        Resolver r;
        r.s_ = std::make_shared<Held<std::decay_t<F>>>(std::forward<F>(send));
        return r;
    }
    void resolve(Json value);
    void reject(Json value);
    void reject(const std::string& text) { reject(Json(text)); }
    void reject(const char* text) { reject(Json(std::string(text))); }
    // Resolves with the value (null for a Status), or rejects with the error's text.
    template <class T>
    void settle(Result<T> r);
    // The same with the value written out by `to_json`.
    template <class T, class F>
    void settle(Result<T> r, F&& to_json);
    bool answered() const;

  private:
    struct Shared {
        std::atomic<bool> used{false};
        virtual ~Shared() = default;
        // Called once; what the callable holds is let go when it returns.
        virtual void send(bool ok, Json value) = 0;
    };
    template <class F>
    struct Held final : Shared {
        explicit Held(F f) : fn(std::move(f)) {}
        std::optional<F> fn;
        void send(bool ok, Json value) override {
            if (!fn) return;
            F f = std::move(*fn);
            fn.reset();
            f(ok, std::move(value));
        }
    };
    void answer(bool ok, Json value);
    std::shared_ptr<Shared> s_;
};

class Invoke;

using InvokeHandler = std::function<bool(Invoke&)>;
using EventListener = std::function<void(const std::string& payload_json)>;

// A facility adds framework commands ("plugin:<name>|<command>") and start-up work.
class Facility {
  public:
    virtual ~Facility() = default;
    virtual std::string name() const = 0;
    // Runs when the application is built, in registration order, before any window.
    virtual Status init(App& app);
    // Handles "plugin:<name>|<command>"; false when the command is unknown.
    virtual bool handle(const std::string& command, Invoke& inv);
    // A script run at the start of every document of the application's own
    // pages (after the bridge); empty for none.
    virtual std::string page_script() const;
};

// The arguments this process was started with, program name first.
std::vector<std::string> process_arguments();

class App {
  public:
    App() = default;
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    bool valid() const { return core_ != nullptr; }
    int run();
    void exit(int code);
    // Starts the program again with the same arguments, then ends this process.
    [[noreturn]] void restart();

    StateRegistry& states() const;
    template <class T>
    T& state() const {
        return states().get<T>();
    }
    template <class T, class... A>
    T& manage(A&&... a) const {
        return states().manage<T>(std::forward<A>(a)...);
    }

    const Context& context() const;
    Backend& backend() const;

    Result<Window> create_window(const WindowConfig& cfg) const;
    std::optional<Window> get_window(const std::string& label) const;
    std::vector<Window> windows() const;
    std::vector<Monitor> monitors() const;
    Result<Position> cursor_position() const;
    // The monitor whose bounds hold the physical point, if any.
    std::optional<Monitor> monitor_at(Position p) const;
    std::optional<Monitor> primary_monitor() const;
    // The clipboard's text, none when it holds none or its owner did not answer within `bound`.
    // Off the main thread only: asks on the main thread without waiting there (an asynchronous
    // request) and waits on the calling thread at most `bound`. On the main thread it answers
    // Error(ErrorKind::WouldBlock, "the clipboard is read off the main thread") at once.
    Result<std::optional<std::string>> clipboard_text(Duration bound) const;
    // Puts `text` on the clipboard, from any thread (done on the main thread, without waiting).
    void set_clipboard_text(std::string text) const;

    // Events. Names: ASCII letters, digits, '-', '/', ':', '_'.
    Status emit_to_all(const std::string& event, const Json& payload) const;
    Status emit_to(const std::string& label, const std::string& event, const Json& payload) const;
    uint64_t listen(const std::string& event, EventListener fn) const;
    uint64_t once(const std::string& event, EventListener fn) const;
    // Hears the host's own emissions and those of the pages of the web views in `pages`;
    // an emission of any other page changes nothing.
    uint64_t listen_from(const std::string& event, std::vector<std::string> pages, EventListener fn) const;
    void unlisten(uint64_t id) const;

    // Main thread.
    bool on_main_thread() const;
    // Run now or queue: runs `task` in place when called on the main thread,
    // else queues it for the main thread.
    void post(std::function<void()> task) const;
    // Always queues, even on the main thread: `task` runs after the current
    // main-thread task has returned.
    void post_later(std::function<void()> task) const;
    // A worker's blocking wait for the main thread's answer; on the main thread
    // `task` runs in place. "failed to receive message" when the loop is gone.
    template <class T>
    Result<T> post_and_wait(std::function<Result<T>()> task) const;

    template <class F>
    F* facility() const;
    Facility* facility_by_name(const std::string& name) const;
    Facility* facility_at(size_t i) const;

    detail::AppCore& core() const { return *core_; }

  private:
    std::shared_ptr<detail::AppCore> core_;
};

class Invoke {
  public:
    std::string command;
    Json args;  // always an object
    Window window;
    std::string webview_label;
    App app;
    Resolver resolver;
};

class Builder {
  public:
    Builder();
    Builder& backend(std::shared_ptr<Backend> b);
    Builder& plugin(std::shared_ptr<Facility> f);
    template <class T, class... A>
    Builder& manage(A&&... a) {
        states_->manage<T>(std::forward<A>(a)...);
        return *this;
    }
    Builder& setup(std::function<Status(App&)> hook);
    Builder& invoke_handler(InvokeHandler h);
    Builder& on_window_event(WindowEventHandler h);
    // Initialises the backend and the facilities in order. The configured
    // windows are created hidden when the loop is ready, then the setup hook runs.
    Result<App> build(Context ctx);

  private:
    std::shared_ptr<Backend> backend_;
    std::vector<std::shared_ptr<Facility>> facilities_;
    std::shared_ptr<StateRegistry> states_;
    std::function<Status(App&)> setup_;
    InvokeHandler handler_;
    WindowEventHandler window_handler_;
};

// ---- templates ----

namespace detail {
// Calls `fn` on the main thread and returns its result; when the task cannot
// run (loop gone) the caller gets "failed to receive message".
template <class T>
Result<T> run_on_main(Backend& b, std::function<Result<T>()> fn) {
    if (b.on_main_thread()) return fn();
    struct Call {
        std::promise<Result<T>> p;
        std::function<Result<T>()> fn;
        bool done = false;
        ~Call() {
            if (!done) p.set_value(Error("failed to receive message"));
        }
    };
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    auto fut = call->p.get_future();
    b.post([call]() mutable {
        call->done = true;
        call->p.set_value(call->fn());
    });
    call.reset();
    return fut.get();
}
}  // namespace detail

template <class T>
void Resolver::settle(Result<T> r) {
    if (!r.ok()) return reject(std::move(r).error().text);
    if constexpr (std::is_void_v<T>) resolve(nullptr);
    else resolve(Json(std::move(r).value()));
}

template <class T, class F>
void Resolver::settle(Result<T> r, F&& to_json) {
    if (!r.ok()) return reject(std::move(r).error().text);
    resolve(Json(to_json(std::move(r).value())));
}

template <class T>
Result<T> App::post_and_wait(std::function<Result<T>()> task) const {
    return detail::run_on_main<T>(backend(), std::move(task));
}

template <class F>
F* App::facility() const {
    // Facilities are few; a linear scan keeps the core free of templates.
    for (size_t i = 0;; ++i) {
        Facility* f = facility_at(i);
        if (!f) return nullptr;
        if (auto* t = dynamic_cast<F*>(f)) return t;
    }
}

}  // namespace fw
