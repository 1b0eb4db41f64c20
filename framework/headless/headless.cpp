/*
 * Simulates a window system in memory, so an application can run and be driven without a display.
 * The application reaches it through HeadlessBackend and HeadlessWindow, which record requests in
 * a WindowState; Driver plays the user, the page and the clipboard's owner, and reads the state
 * back. Both sides share one Driver::Impl, whose mutex guards the task queue and window map.
 * Window changes made through the backend queue their events for the main thread's next pump,
 * while closes, page loads and invokes from Driver call the host directly. Backend init must come
 * first, since it supplies that host.
 */
#include "fw/headless.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace fw::headless {

// Held through shared_ptr by the Driver, its backends and their windows, so it can outlive the
// Driver. Inheriting enable_shared_from_this lets event() give a queued task its own reference.
struct Driver::Impl : std::enable_shared_from_this<Driver::Impl> {
    // Not recursive: code holding it must not call get(), post() or event(), which lock it again.
    // Tasks and host callbacks run with it released, because they may come back through those
    // methods.
    mutable std::mutex mu;
    std::deque<std::function<void()>> queue;
    std::thread::id main_id;
    // Borrowed, and null until the backend's init has run, so it is tested before the host is
    // called.
    BackendHost* host = nullptr;
    // An entry stays after its window is destroyed, with the destroyed flag set. Creating a window
    // with the same label replaces it.
    std::map<std::string, std::shared_ptr<WindowState>> windows;
    std::set<std::string> create_fails;
    std::vector<Monitor> monitors{Monitor{"HL-1", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0, true}};
    Position cursor{100, 100};
    std::optional<std::string> clipboard;
    bool clipboard_stalled = false;
    size_t clipboard_requests = 0;
    std::vector<std::function<void(std::optional<std::string>)>> clipboard_waiting;
    bool gone = false;  // the driver has ended: posted tasks can no longer run
    std::optional<int> exit_code;
    bool running = false;

    bool on_main() const { return std::this_thread::get_id() == main_id; }

    // Runs tasks until the queue is empty, including those added by running tasks, and returns how
    // many ran. Off the main thread it runs nothing and returns 0, just as for an empty queue.
    size_t pump() {
        if (!on_main()) return 0;
        size_t n = 0;
        for (;;) {
            std::function<void()> task;
            {
                // The task is moved out and the lock released before it runs, since a task may
                // post more work or change a window, and both need the mutex.
                std::lock_guard lk(mu);
                if (queue.empty()) break;
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();
            ++n;
        }
        return n;
    }

    void post(std::function<void()> t) {
        {
            std::lock_guard lk(mu);
            // Tested under the lock that ~Driver holds while setting it, so a task is either
            // queued in time to be dropped with the queue or refused here.
            if (!gone) {
                queue.push_back(std::move(t));
                return;
            }
        }
        t = nullptr;  // dropped outside the lock: its destructor may wake a waiter
    }

    std::shared_ptr<WindowState> get(const std::string& label) const {
        std::lock_guard lk(mu);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }

    void event(const std::string& label, WindowEvent ev) {
        // The queued task keeps Impl alive while Impl owns the queue. This cycle ends when the
        // task runs or ~Driver empties the queue.
        auto self = shared_from_this();
        post([self, label, ev]() mutable {
            if (self->host) self->host->on_window_event(label, ev);
        });
    }
};

namespace {

class HeadlessWindow : public WindowBackend {
  public:
    HeadlessWindow(std::shared_ptr<Driver::Impl> d, std::shared_ptr<WindowState> s)
        : d_(std::move(d)), s_(std::move(s)) {}

    Status show() override {
        return set(
            [&] {
                s_->visible = true;
                s_->minimized = false;
            },
            "show");
    }
    Status hide() override {
        return set(
            [&] {
                s_->visible = false;
                s_->focused = false;
            },
            "hide");
    }
    Status set_focus() override {
        auto st = check("set_focus");
        if (!st.ok()) return st;
        // Focusing a hidden window succeeds but changes nothing and queues no event.
        if (!s_->visible) return ok();
        focus_only_this();
        return ok();
    }
    Status minimize() override {
        return set(
            [&] {
                s_->minimized = true;
                s_->focused = false;
            },
            "minimize");
    }
    Status unminimize() override {
        return set([&] { s_->minimized = false; }, "unminimize");
    }
    Status maximize() override {
        return set([&] { s_->maximized = true; }, "maximize");
    }
    Status unmaximize() override {
        return set([&] { s_->maximized = false; }, "unmaximize");
    }
    Status set_fullscreen(bool on) override {
        return set([&] { s_->fullscreen = on; }, "set_fullscreen");
    }
    Status set_decorations(bool on) override {
        return set([&] { s_->decorations = on; }, "set_decorations");
    }
    Status set_shadow(bool on) override {
        return set([&] { s_->shadow = on; }, "set_shadow");
    }
    Status set_always_on_top(bool on) override {
        return set([&] { s_->always_on_top = on; }, "set_always_on_top");
    }
    Status set_skip_taskbar(bool on) override {
        return set([&] { s_->skip_taskbar = on; }, "set_skip_taskbar");
    }
    Status set_resizable(bool on) override {
        return set([&] { s_->resizable = on; }, "set_resizable");
    }
    Status set_title(const std::string& t) override {
        return set([&] { s_->title = t; }, "set_title");
    }
    Status set_position(Position p) override {
        // The event is queued after set() returns, because event() takes the mutex that set()
        // holds. A refused call sends no Moved event; setting the same position again does send
        // one.
        auto st = set([&] { s_->position = p; }, "set_position");
        if (st.ok()) {
            WindowEvent ev(WindowEventKind::Moved);
            ev.position = p;
            d_->event(s_->label, ev);
        }
        return st;
    }
    Status set_size(Size sz) override {
        auto st = set([&] { s_->size = sz; }, "set_size");
        if (st.ok()) {
            WindowEvent ev(WindowEventKind::Resized);
            ev.size = sz;
            d_->event(s_->label, ev);
        }
        return st;
    }
    Status set_min_size(std::optional<Size> sz) override {
        return set([&] { s_->min_size = sz; }, "set_min_size");
    }
    // Uses the first monitor's full bounds: an 800 by 600 window on a 1920 by 1080 monitor at 0,0
    // lands at (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240. With no monitors the position
    // stays and the call still succeeds. Unlike set_position, it queues no Moved event.
    Status center() override {
        return set(
            [&] {
                if (d_->monitors.empty()) return;
                const auto& m = d_->monitors.front();
                // Sizes become signed before the subtraction, so a 2000 wide window on a 1920 wide
                // monitor gets an offset of -40; unsigned values would wrap to a huge number.
                s_->position = {
                    m.position.x + (static_cast<int32_t>(m.size.width) - static_cast<int32_t>(s_->size.width)) / 2,
                    m.position.y + (static_cast<int32_t>(m.size.height) - static_cast<int32_t>(s_->size.height)) / 2};
            },
            "center");
    }
    Status start_dragging() override { return check("start_dragging"); }
    Status set_zoom(double f) override {
        return set([&] { s_->zoom = f; }, "set_zoom");
    }
    void destroy() override {
        // Makes a repeated call harmless: Destroyed is not queued again. The state itself stays
        // readable through Driver::window.
        if (s_->destroyed) return;
        s_->destroyed = true;
        s_->visible = false;
        d_->event(s_->label, WindowEvent(WindowEventKind::Destroyed));
    }

    Result<bool> is_visible() override { return get("is_visible", s_->visible); }
    Result<bool> is_focused() override { return get("is_focused", s_->focused); }
    Result<bool> is_minimized() override { return get("is_minimized", s_->minimized); }
    Result<bool> is_maximized() override { return get("is_maximized", s_->maximized); }
    Result<bool> is_fullscreen() override { return get("is_fullscreen", s_->fullscreen); }
    Result<Position> outer_position() override { return get("outer_position", s_->position); }
    Result<Size> outer_size() override { return get("outer_size", s_->size); }
    Result<Size> inner_size() override { return get("inner_size", s_->size); }
    Result<double> scale_factor() override { return get("scale_factor", s_->scale); }
    Result<std::optional<Monitor>> current_monitor() override {
        auto st = check("current_monitor");
        if (!st.ok()) return std::move(st).error();
        // The window's position alone picks the monitor, not how much of it overlaps. A position
        // outside all monitors gives success with an empty optional.
        for (const auto& m : d_->monitors)
            if (Rect{m.position, m.size}.contains(s_->position)) return std::optional<Monitor>(m);
        return std::optional<Monitor>();
    }

    Status navigate(const std::string& url) override {
        auto st = check("navigate");
        // Only the address is recorded here; load notifications come from Driver::page_load.
        if (st.ok()) s_->url = url;
        return st;
    }
    Status reload() override {
        return set([&] { ++s_->reloads; }, "reload");
    }
    Status evaluate_script(const std::string& js) override {
        // To make this call fail, fail_call needs the name "eval", not the method's name.
        return set([&] { s_->scripts.push_back(js); }, "eval");
    }
    Status deliver_event(uint64_t handler, const std::string& msg) override {
        // Parsed on arrival so that Driver::deliveries can filter on the "event" field.
        return set([&] { s_->deliveries.push_back(Delivered{handler, Json::parse(msg)}); }, "deliver_event");
    }
    std::string url() override { return s_->url; }

  private:
    // Decides whether a call may go ahead. A destroyed window answers "window not found" before
    // the names given to fail_call are searched. The mutex is released on return, which lets set()
    // lock it again.
    Status check(const char* call) {
        if (s_->destroyed) return Error("window not found");
        std::lock_guard lk(d_->mu);
        if (std::find(s_->failing.begin(), s_->failing.end(), call) != s_->failing.end())
            return Error(std::string(call) + " failed");
        return ok();
    }
    // Applies f under the mutex once check() has passed. f must not queue events or call check(),
    // as either would lock the mutex a second time.
    template <class F>
    Status set(F&& f, const char* call) {
        auto st = check(call);
        if (!st.ok()) return st;
        std::lock_guard lk(d_->mu);
        f();
        return ok();
    }
    template <class T>
    Result<T> get(const char* call, T v) {
        auto st = check(call);
        if (!st.ok()) return std::move(st).error();
        return v;
    }
    // Takes focus from the other windows and gives it to this one in a single locked step,
    // collecting the labels that lost it. Events follow after unlocking, with the losses queued
    // ahead of the gain.
    void focus_only_this() {
        std::vector<std::string> blurred;
        {
            std::lock_guard lk(d_->mu);
            for (auto& [label, w] : d_->windows)
                if (w != s_ && w->focused) {
                    w->focused = false;
                    blurred.push_back(label);
                }
            bool was = s_->focused;
            s_->focused = true;
            // A window that already had focus gets no repeated Focused event.
            if (was) return;
        }
        for (auto& b : blurred) {
            WindowEvent ev(WindowEventKind::Focused);
            ev.focused = false;
            d_->event(b, ev);
        }
        WindowEvent ev(WindowEventKind::Focused);
        ev.focused = true;
        d_->event(s_->label, ev);
    }

    std::shared_ptr<Driver::Impl> d_;
    std::shared_ptr<WindowState> s_;
};

class HeadlessBackend : public Backend {
  public:
    explicit HeadlessBackend(std::shared_ptr<Driver::Impl> d) : d_(std::move(d)) {}
    std::string name() const override { return "headless"; }
    Status init(BackendHost& host, const Context&) override {
        d_->host = &host;
        // The thread calling init becomes the main thread, replacing the one noted by Driver's
        // constructor.
        d_->main_id = std::this_thread::get_id();
        // Weak, so the installed hook does not keep Impl alive; once Impl is gone the hook does
        // nothing.
        auto weak = std::weak_ptr<Driver::Impl>(d_);
        detail::set_idle_pump([weak] {
            if (auto d = weak.lock()) d->pump();
        });
        return ok();
    }
    // Returns as soon as the queue is empty, instead of waiting for more work, and gives 0 if
    // quit() was not called. Tasks posted later need another pump, and running stays true until
    // quit().
    int run_loop(std::function<void()> ready) override {
        d_->running = true;
        post(std::move(ready));
        d_->pump();
        return d_->exit_code.value_or(0);
    }
    void quit(int code) override {
        std::lock_guard lk(d_->mu);
        // The first code wins: quit(3) followed by quit(0) leaves 3. Queued tasks still run,
        // because pump() does not look at running.
        if (!d_->exit_code) d_->exit_code = code;
        d_->running = false;
    }
    void post(std::function<void()> task) override { d_->post(std::move(task)); }
    bool on_main_thread() const override { return d_->on_main(); }
    Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& cfg) override {
        auto s = std::make_shared<WindowState>();
        s->label = cfg.label;
        s->cfg = cfg;
        s->title = cfg.title;
        s->url = cfg.is_app_page() ? app_url(cfg.url) : cfg.url;
        // Kept for post_message, which passes it to accept_bridge_message along with the page's
        // text.
        if (cfg.is_app_page()) s->secret = random_secret();
        s->size = {static_cast<uint32_t>(cfg.width), static_cast<uint32_t>(cfg.height)};
        // A minimum needs both dimensions, and a position below needs both x and y; a lone value
        // is ignored.
        if (cfg.min_width && cfg.min_height)
            s->min_size = Size{static_cast<uint32_t>(*cfg.min_width), static_cast<uint32_t>(*cfg.min_height)};
        if (cfg.x && cfg.y) s->position = {static_cast<int32_t>(*cfg.x), static_cast<int32_t>(*cfg.y)};
        s->visible = cfg.visible;
        s->decorations = cfg.decorations;
        s->shadow = cfg.shadow;
        s->always_on_top = cfg.always_on_top;
        s->skip_taskbar = cfg.skip_taskbar;
        s->resizable = cfg.resizable;
        s->maximized = cfg.maximized;
        s->fullscreen = cfg.fullscreen;
        {
            std::lock_guard lk(d_->mu);
            // Tested before the insert, so a refused creation leaves an existing window with this
            // label in place.
            if (d_->create_fails.count(cfg.label)) return Error("window creation failed");
            d_->windows[cfg.label] = s;
        }
        auto w = std::make_unique<HeadlessWindow>(d_, s);
        // Needs the size stored above, and replaces a configured x and y when there is a monitor.
        if (cfg.center) (void)w->center();
        if (cfg.visible && cfg.focus) (void)w->set_focus();
        return std::unique_ptr<WindowBackend>(std::move(w));
    }
    std::vector<Monitor> monitors() override {
        std::lock_guard lk(d_->mu);
        return d_->monitors;
    }
    Result<Position> cursor_position() override {
        std::lock_guard lk(d_->mu);
        return d_->cursor;
    }
    void set_clipboard_text(const std::string& text) override {
        std::lock_guard lk(d_->mu);
        d_->clipboard = text;
    }
    void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> text;
        {
            std::lock_guard lk(d_->mu);
            // Counted before the stall test, so requests left waiting are included.
            ++d_->clipboard_requests;
            if (d_->clipboard_stalled) {
                d_->clipboard_waiting.push_back(std::move(done));
                return;
            }
            // Copied at request time: a later clipboard change does not alter this answer, unlike
            // one held back by a stall.
            text = d_->clipboard;
        }
        // As a real owner does: the answer comes in a later main-thread task.
        d_->post([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
    }

  private:
    std::shared_ptr<Driver::Impl> d_;
};

}  // namespace

Driver::Driver() : impl_(std::make_shared<Impl>()) { impl_->main_id = std::this_thread::get_id(); }
Driver::~Driver() {
    detail::set_idle_pump(nullptr);
    // Declared before the lock so that it is destroyed after the mutex is released, since a
    // dropped task's destructor may wake a waiter or post again. A worker blocked in
    // detail::run_on_main then gets "failed to receive message" instead of waiting forever.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(impl_->mu);
    impl_->gone = true;
    dropped.swap(impl_->queue);
}

// Backends from separate calls share one Impl, and so the same windows, queue and clipboard.
std::shared_ptr<Backend> Driver::backend() { return std::make_shared<HeadlessBackend>(impl_); }

size_t Driver::pump() { return impl_->pump(); }

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout. The deadline is not looked at during a pump, so a long task can overrun it.
bool Driver::pump_until(const std::function<bool()>& pred, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // When nothing ran, a short sleep gives workers time instead of spinning. Off the main
        // thread pump() returns 0 each time, which makes this a plain poll.
        if (impl_->pump() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool Driver::settle(Duration timeout) {
    bool quiet = wait_idle(timeout);
    // Runs what is still queued after the wait, even if it timed out; the result tells of the wait
    // alone.
    impl_->pump();
    return quiet;
}

// Sends an invoke as if from a page and returns an Answer that may be filled later, once the main
// thread is pumped. An unknown label still reaches the host, with an empty page address unless uri
// is given. Before init there is no host, and the answer stays unfilled.
std::shared_ptr<Answer> Driver::invoke(const std::string& label, const std::string& command, Json args,
                                       std::optional<std::string> uri) {
    auto answer = std::make_shared<Answer>();
    auto s = impl_->get(label);
    IncomingInvoke msg;
    msg.command = command;
    msg.payload = std::move(args);
    const std::string page = uri ? *uri : (s ? s->url : std::string());
    msg.page_uri = page;
    auto d = impl_;
    msg.reply = [answer, d](bool ok, const Json& v) {
        // The core promises answers on the main thread only.
        if (!d->on_main()) std::abort();
        answer->ok = ok;
        answer->value = v;
        // Raised last, so a thread that sees the new count also sees ok and value. Being a count,
        // it also shows a second answer.
        answer->count.fetch_add(1);
    };
    if (impl_->host) impl_->host->on_invoke(label, std::move(msg));
    return answer;
}

std::shared_ptr<Answer> Driver::post_message(const std::string& label, std::string_view text) {
    auto s = impl_->get(label);
    BridgeMessage m;
    auto accepted = accept_bridge_message(text.data(), text.size(), s ? s->secret : std::string(), m);
    // A refused message does not reach the host; its error text comes back in an Answer already
    // counted as given.
    if (!accepted.ok()) {
        auto answer = std::make_shared<Answer>();
        answer->value = accepted.error().text;
        answer->count.fetch_add(1);
        return answer;
    }
    return invoke(label, *m.command, std::move(m.payload));
}

uint64_t Driver::listen(const std::string& label, const std::string& event, uint64_t handler) {
    auto a =
        invoke(label, "plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    // The reply arrives on the main thread, so this pumps until it is there. A rejected listen
    // returns 0.
    pump_until([&] { return a->done(); });
    return a->ok ? a->value.get<uint64_t>() : 0;
}

std::vector<Delivered> Driver::deliveries(const std::string& label, const std::string& event) const {
    // Must come before the lock below, because get() takes the same mutex.
    auto s = impl_->get(label);
    if (!s) return {};
    std::lock_guard lk(impl_->mu);
    std::vector<Delivered> out;
    // An empty event name selects all deliveries. A message without an "event" field counts as
    // having an empty one, so asking for a name leaves it out.
    for (const auto& d : s->deliveries)
        if (event.empty() || d.message.value("event", "") == event) out.push_back(d);
    return out;
}

void Driver::clear_deliveries(const std::string& label) {
    if (auto s = impl_->get(label)) {
        std::lock_guard lk(impl_->mu);
        s->deliveries.clear();
    }
}

void Driver::user_close(const std::string& label) {
    auto s = impl_->get(label);
    if (!s || s->destroyed || !impl_->host) return;
    WindowEvent ev(WindowEventKind::CloseRequested);
    // Called in place, not queued, because the handler's decision is read from ev on return.
    impl_->host->on_window_event(label, ev);
    // The handler may have destroyed the window itself, and destroy() then queued its own
    // Destroyed event; the second test avoids sending another.
    if (!ev.close_prevented() && !s->destroyed) {
        s->destroyed = true;
        s->visible = false;
        WindowEvent destroyed(WindowEventKind::Destroyed);
        impl_->host->on_window_event(label, destroyed);
    }
}

void Driver::page_load(const std::string& label, const std::string& url) {
    auto s = impl_->get(label);
    if (!s || !impl_->host) return;
    {
        // The address changes before Started is reported, so a handler that asks for the URL gets
        // the new one. The lock ends before the host is called, as handlers may use the window.
        std::lock_guard lk(impl_->mu);
        s->url = url;
    }
    impl_->host->on_page_load(label, PageLoad{PageLoad::Stage::Started, url});
    impl_->host->on_page_load(label, PageLoad{PageLoad::Stage::Finished, url});
}

void Driver::page_title(const std::string& label, const std::string& title) {
    // Only the host hears of it; the title in WindowState stays as it was.
    if (impl_->host) impl_->host->on_title_changed(label, title);
}

void Driver::world_message(const std::string& label, const std::string& text, std::optional<std::string> uri) {
    auto s = impl_->get(label);
    if (!s || !impl_->host) return;
    std::string at;
    {
        std::lock_guard lk(impl_->mu);
        // A given uri replaces the window's own address, for a message that should seem to come
        // from elsewhere.
        at = uri.value_or(s->url);
    }
    impl_->host->on_world_message(label, text, at);
}

void Driver::user_focus(const std::string& label) {
    auto s = impl_->get(label);
    if (!s) return;
    // Uses the application's own path, so the same events follow, a hidden window stays unfocused
    // and a fail_call for "set_focus" applies here too.
    HeadlessWindow(impl_, s).set_focus().ok();
}

void Driver::user_move(const std::string& label, Position p) {
    // Also goes through the backend's method: a Moved event is queued, unless fail_call has named
    // "set_position".
    if (auto s = impl_->get(label)) (void)HeadlessWindow(impl_, s).set_position(p);
}

void Driver::user_resize(const std::string& label, Size sz) {
    if (auto s = impl_->get(label)) (void)HeadlessWindow(impl_, s).set_size(sz);
}

// Returns a copy taken under the lock, which later changes do not touch. Destroyed windows are
// still found; exists() tells them apart.
std::optional<WindowState> Driver::window(const std::string& label) const {
    auto s = impl_->get(label);
    if (!s) return std::nullopt;
    std::lock_guard lk(impl_->mu);
    return *s;
}

bool Driver::exists(const std::string& label) const {
    auto s = impl_->get(label);
    return s && !s->destroyed;
}

// The name must match the string the window method passes to check(). It stays in force for this
// window's state, and an unknown label is ignored.
void Driver::fail_call(const std::string& label, const std::string& call) {
    if (auto s = impl_->get(label)) {
        std::lock_guard lk(impl_->mu);
        s->failing.push_back(call);
    }
}

void Driver::set_create_fails(const std::string& label, bool fails) {
    std::lock_guard lk(impl_->mu);
    if (fails) impl_->create_fails.insert(label);
    else impl_->create_fails.erase(label);
}

void Driver::set_monitors(std::vector<Monitor> m) {
    std::lock_guard lk(impl_->mu);
    impl_->monitors = std::move(m);
}

// Changes what scale_factor() reports, without queueing an event.
void Driver::set_scale(const std::string& label, double scale) {
    if (auto s = impl_->get(label)) {
        std::lock_guard lk(impl_->mu);
        s->scale = scale;
    }
}

void Driver::set_cursor(Position p) {
    std::lock_guard lk(impl_->mu);
    impl_->cursor = p;
}

void Driver::set_clipboard(std::optional<std::string> text) {
    std::lock_guard lk(impl_->mu);
    impl_->clipboard = std::move(text);
}

std::optional<std::string> Driver::clipboard() const {
    std::lock_guard lk(impl_->mu);
    return impl_->clipboard;
}

// Ending a stall answers the waiting requests with the text held now: with "a" on the clipboard, a
// stalled request, then set_clipboard("b"), the answer is "b". Starting one leaves earlier waiting
// requests where they are.
void Driver::set_clipboard_stalled(bool stalled) {
    std::vector<std::function<void(std::optional<std::string>)>> late;
    std::optional<std::string> text;
    {
        std::lock_guard lk(impl_->mu);
        impl_->clipboard_stalled = stalled;
        if (stalled) return;
        late.swap(impl_->clipboard_waiting);
        text = impl_->clipboard;
    }
    // Posted after unlocking, since post() takes the mutex; the callbacks run as main-thread
    // tasks.
    for (auto& done : late) impl_->post([done = std::move(done), text]() mutable { done(std::move(text)); });
}

size_t Driver::clipboard_requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->clipboard_requests;
}

std::optional<int> Driver::exit_code() const {
    std::lock_guard lk(impl_->mu);
    return impl_->exit_code;
}

// True from the start of run_loop until quit(), even after run_loop has returned.
bool Driver::running() const { return impl_->running; }

}  // namespace fw::headless
