// The application handle, its windows, the builder, and the core's window records and
// invoke routing; the built-in commands and the event hub have files of their own.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app_core.hpp"
#include "fw/log.hpp"

namespace fw {

using detail::AppCore;
using detail::WindowRecord;

namespace {
constexpr const char* kTarget = "fw";

// Shared by each failure path that finds no usable window: a handle without a record, a core that
// has gone, or a native window not there yet or already destroyed. Callers therefore can't tell
// these cases apart by the text.
Error window_gone() { return Error("window not found"); }
}  // namespace

// ---------------- Resolver ----------------

Resolver::Resolver(std::function<void(bool, Json)> send) {
    // An empty function is replaced by one that does nothing, so answer() can call send without
    // testing it first.
    if (send) s_ = std::make_shared<Held<std::function<void(bool, Json)>>>(std::move(send));
    else *this = of([](bool, Json) {});
}

// The atomic exchange lets exactly one caller through, even when two threads answer at once; the
// second is fatal, and so is answering a default-made resolver with no state. The flag is set
// before send runs, so answered() is already true inside it.
void Resolver::answer(bool ok, Json value) {
    if (!s_ || s_->used.exchange(true)) fatal("resolver consumed");
    s_->send(ok, std::move(value));
}

void Resolver::resolve(Json value) { answer(true, std::move(value)); }

void Resolver::reject(Json value) { answer(false, std::move(value)); }

bool Resolver::answered() const { return s_ && s_->used.load(); }

// ---------------- Facility ----------------

Status Facility::init(App&) { return ok(); }
bool Facility::handle(const std::string&, Invoke&) { return false; }
std::string Facility::page_script() const { return {}; }

// ---------------- Window ----------------

const std::string& Window::label() const {
    // The function returns a reference, so a handle with no record needs a string that outlives
    // the call.
    static const std::string empty;
    return rec_ ? rec_->label : empty;
}

bool Window::alive() const { return rec_ && rec_->alive.load(); }

// Common path of the window calls: f runs on the main thread, where impl may be touched, and its
// result comes back to the caller. The local `core` keeps the backend alive for the duration of
// the call, while the task holds the record, so the Window handle itself may go away meanwhile.
template <class T, class F>
Result<T> Window::on_main(F&& f) const {
    if (!rec_) return window_gone();
    auto core = rec_->core.lock();
    if (!core) return window_gone();
    auto rec = rec_;
    std::function<Result<T>()> task = [rec, f = std::forward<F>(f)]() -> Result<T> {
        // Tested again on the main thread, because the window can be destroyed between the call
        // and the task's turn. impl is also null while create_window() is still waiting for the
        // backend to build the native window.
        if (!rec->alive.load() || !rec->impl) return window_gone();
        return f(*rec->impl);
    };
    return detail::run_on_main<T>(*core->backend, std::move(task));
}

namespace {
// on_main() needs a value type to carry, so a successful Status becomes true; the value itself
// means nothing and the macros below drop it.
Result<bool> to_bool_result(Status s) {
    if (!s.ok()) return std::move(s).error();
    return true;
}
}  // namespace

// `name` is the whole method signature and `call` the backend expression, which uses the same
// parameter names. The [=] capture copies the arguments, strings included, so the task doesn't
// depend on the caller's references.
#define FW_WINDOW_OP(name, call)                                                          \
    Status Window::name {                                                                 \
        auto r = on_main<bool>([=](WindowBackend& w) { return to_bool_result(w.call); }); \
        if (!r.ok()) return std::move(r).error();                                         \
        return ok();                                                                      \
    }

FW_WINDOW_OP(show(), show())
FW_WINDOW_OP(hide(), hide())
FW_WINDOW_OP(set_focus(), set_focus())
FW_WINDOW_OP(minimize(), minimize())
FW_WINDOW_OP(unminimize(), unminimize())
FW_WINDOW_OP(maximize(), maximize())
FW_WINDOW_OP(unmaximize(), unmaximize())
FW_WINDOW_OP(set_fullscreen(bool on), set_fullscreen(on))
FW_WINDOW_OP(set_shadow(bool on), set_shadow(on))
FW_WINDOW_OP(set_skip_taskbar(bool on), set_skip_taskbar(on))
FW_WINDOW_OP(set_position(Position p), set_position(p))
FW_WINDOW_OP(set_size(Size s), set_size(s))
FW_WINDOW_OP(set_min_size(std::optional<Size> s), set_min_size(s))
FW_WINDOW_OP(center(), center())
FW_WINDOW_OP(start_dragging(), start_dragging())
FW_WINDOW_OP(set_zoom(double f), set_zoom(f))
FW_WINDOW_OP(navigate(const std::string& url), navigate(url))
FW_WINDOW_OP(reload(), reload())
FW_WINDOW_OP(eval(const std::string& js), evaluate_script(js))
#undef FW_WINDOW_OP

// Setters whose value the window commands read back: the record keeps what was set.
#define FW_WINDOW_SET(name, call, field)                               \
    Status Window::name {                                              \
        auto rec = rec_;                                               \
        auto r = on_main<bool>([=](WindowBackend& w) -> Result<bool> { \
            FW_TRY(w.call);                                            \
            rec->cfg.field;                                            \
            return true;                                               \
        });                                                            \
        if (!r.ok()) return std::move(r).error();                      \
        return ok();                                                   \
    }

FW_WINDOW_SET(set_decorations(bool on), set_decorations(on), decorations = on)
FW_WINDOW_SET(set_always_on_top(bool on), set_always_on_top(on), always_on_top = on)
FW_WINDOW_SET(set_resizable(bool on), set_resizable(on), resizable = on)
FW_WINDOW_SET(set_title(const std::string& title), set_title(title), title = title)
#undef FW_WINDOW_SET

Status Window::set_logical_position(double x, double y) {
    // The scale is read and the position set within one main-thread task, so both steps use the
    // same live window.
    auto r = on_main<bool>([x, y](WindowBackend& w) -> Result<bool> {
        auto s = w.scale_factor();
        // A failed query, or a scale that is zero, negative or NaN, falls back to 1.0, which
        // treats logical and physical pixels as equal.
        double scale = s.ok() && *s > 0 ? *s : 1.0;
        auto px = [scale](double v) {
            // With a scale of 1.5, a logical 100.5 gives 150.75 and rounds to 151.
            double p = std::round(v * scale);
            // Only NaN differs from itself. It would pass through clamp unchanged, and converting
            // it to an integer is undefined behaviour, so it becomes 0.
            if (!(p == p)) return int32_t{0};
            // Clamped while still a double, since converting an out-of-range double to int32_t is
            // undefined: 3e9 ends up as 2147483647, and infinities land on the limits.
            return static_cast<int32_t>(std::clamp(p, double(INT32_MIN), double(INT32_MAX)));
        };
        return to_bool_result(w.set_position(Position{px(x), px(y)}));
    });
    if (!r.ok()) return std::move(r).error();
    return ok();
}

Status Window::close() {
    if (!rec_) return window_gone();
    auto rec = rec_;
    // The event is dispatched synchronously inside the task, so the handlers have all had their
    // say before close_prevented() is read.
    auto r = on_main<bool>([rec](WindowBackend&) -> Result<bool> {
        auto core = rec->core.lock();
        if (!core) return window_gone();
        WindowEvent ev(WindowEventKind::CloseRequested);
        core->on_window_event(rec->label, ev);
        // A handler may have destroyed the window itself during the event, so alive and impl are
        // tested again before destroy().
        if (!ev.close_prevented() && rec->alive.load() && rec->impl) rec->impl->destroy();
        return true;
    });
    if (!r.ok()) return std::move(r).error();
    return ok();
}

void Window::on_event(WindowEventHandler handler) {
    if (!rec_) return;
    auto core = rec_->core.lock();
    if (!core) return;
    // The handler is appended on the main thread, where on_window_event() reads the list, which is
    // why the list needs no lock. A handle without a record or core ignores the request silently.
    auto rec = rec_;
    (void)detail::run_on_main<bool>(*core->backend, [rec, h = std::move(handler)]() mutable -> Result<bool> {
        rec->handlers.push_back(std::move(h));
        return true;
    });
}

// Goes straight to the native window without raising CloseRequested, so handlers get no chance to
// prevent it as they do in close().
Status Window::destroy() {
    auto r = on_main<bool>([](WindowBackend& w) -> Result<bool> {
        w.destroy();
        return true;
    });
    if (!r.ok()) return std::move(r).error();
    return ok();
}

Result<bool> Window::is_visible() const {
    return on_main<bool>([](WindowBackend& w) { return w.is_visible(); });
}
Result<bool> Window::is_focused() const {
    return on_main<bool>([](WindowBackend& w) { return w.is_focused(); });
}
Result<bool> Window::is_minimized() const {
    return on_main<bool>([](WindowBackend& w) { return w.is_minimized(); });
}
Result<bool> Window::is_maximized() const {
    return on_main<bool>([](WindowBackend& w) { return w.is_maximized(); });
}
Result<bool> Window::is_fullscreen() const {
    return on_main<bool>([](WindowBackend& w) { return w.is_fullscreen(); });
}
Result<Position> Window::outer_position() const {
    return on_main<Position>([](WindowBackend& w) { return w.outer_position(); });
}
Result<Size> Window::outer_size() const {
    return on_main<Size>([](WindowBackend& w) { return w.outer_size(); });
}
Result<Size> Window::inner_size() const {
    return on_main<Size>([](WindowBackend& w) { return w.inner_size(); });
}
Result<double> Window::scale_factor() const {
    return on_main<double>([](WindowBackend& w) { return w.scale_factor(); });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
    return on_main<std::optional<Monitor>>([](WindowBackend& w) { return w.current_monitor(); });
}
Result<std::string> Window::url() const {
    return on_main<std::string>([](WindowBackend& w) -> Result<std::string> { return w.url(); });
}

void* Window::native_handle() const {
    // Reads impl directly, with no hop through on_main(), so it must be called on the main thread.
    // The pointer belongs to the native window and is of no use after its destruction.
    if (!rec_ || !rec_->alive.load() || !rec_->impl) return nullptr;
    return rec_->impl->native_handle();
}

App Window::app() const {
    // The returned App holds no core when the record is missing or the core has gone. Most App
    // methods use core_ without testing it, so such a handle must not be used for calls.
    if (!rec_) return App();
    return App(rec_->core.lock());
}

// ---------------- App ----------------

int App::run() {
    // The callback holds its own reference to the core, so ready() has a live object even if this
    // handle is dropped.
    auto core = core_;
    return core_->backend->run_loop([core] { core->ready(); });
}

void App::exit(int code) { core_->backend->quit(code); }

std::vector<std::string> process_arguments() {
    // The kernel ends each argument with a NUL byte, so the arguments are split on those bytes. An
    // unreadable file gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            // Empty arguments are kept: the bytes a, NUL, NUL, b, NUL give "a", "" and "b". Text
            // after the last NUL would be dropped.
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

void App::restart() {
    std::vector<std::string> args = process_arguments();
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until execv. The
    // list ends with a null pointer, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FW_INFO(kTarget, "restarting");
    // Replaces the running program within the same process, so no destructors run. It returns only
    // on failure, which makes the next line the error path.
    execv("/proc/self/exe", argv.data());
    fatal(std::string("restart failed: ") + std::strerror(errno));
}

StateRegistry& App::states() const { return *core_->states; }
const Context& App::context() const { return core_->ctx; }
Backend& App::backend() const { return *core_->backend; }

Result<Window> App::create_window(const WindowConfig& cfg) const {
    auto core = core_;
    // The configuration is captured by value and the creation runs on the main thread, as the
    // backend call inside it needs.
    return detail::run_on_main<Window>(*core_->backend,
                                       [core, cfg]() -> Result<Window> { return core->create_window(cfg); });
}

std::optional<Window> App::get_window(const std::string& label) const {
    auto rec = core_->find(label);
    if (!rec) return std::nullopt;
    return Window(rec);
}

std::vector<Window> App::windows() const {
    std::vector<Window> out;
    for (auto& r : core_->all_windows()) out.push_back(Window(r));
    return out;
}

std::vector<Monitor> App::monitors() const {
    auto core = core_;
    auto r = detail::run_on_main<std::vector<Monitor>>(
        *core_->backend, [core]() -> Result<std::vector<Monitor>> { return core->backend->monitors(); });
    // A failed query looks the same as having no monitors, so monitor_at() and primary_monitor()
    // then return nothing.
    return r.ok() ? r.value() : std::vector<Monitor>{};
}

Result<Position> App::cursor_position() const {
    auto core = core_;
    return detail::run_on_main<Position>(*core_->backend, [core]() { return core->backend->cursor_position(); });
}

std::optional<Monitor> App::monitor_at(Position p) const {
    // The first monitor containing the point wins if several overlap, for instance when mirrored.
    for (auto& m : monitors())
        if (Rect{m.position, m.size}.contains(p)) return m;
    return std::nullopt;
}

std::optional<Monitor> App::primary_monitor() const {
    for (auto& m : monitors())
        if (m.primary) return m;
    return std::nullopt;
}

namespace {
// Where one clipboard read's waiter and the main thread's answer meet. The
// waiter may have given up by the time an answer comes: the answer then lands
// here and is dropped with it.
struct ClipboardRead {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    bool lost = false;  // the loop dropped the request unrun
    std::optional<std::string> text;

    // The first answer settles the read and later ones are ignored, so the waiter can take the
    // text without it changing underneath.
    void finish(std::optional<std::string> t, bool dropped) {
        std::lock_guard lk(mu);
        if (answered) return;
        answered = true;
        lost = dropped;
        text = std::move(t);
        cv.notify_all();
    }
};

// The request on its way to the main thread; a request the loop destroys unrun
// tells the waiter at once instead of letting it sit out its bound.
struct ClipboardAsk {
    std::shared_ptr<ClipboardRead> read;
    std::shared_ptr<AppCore> core;
    // Tells the destructor whether the task got its turn. Once it did, the answer is the backend's
    // to give, and destroying the request must not report a loss.
    bool ran = false;
    ~ClipboardAsk() {
        if (!ran) read->finish(std::nullopt, true);
    }
};
}  // namespace

void App::set_clipboard_text(std::string text) const {
    // The task owns copies of the core and the text, since off the main thread it runs after this
    // call may have returned.
    post([core = core_, text = std::move(text)] { core->backend->set_clipboard_text(text); });
}

Result<std::optional<std::string>> App::clipboard_text(Duration bound) const {
    // Waiting here on the main thread would block the very loop that has to run the request, so
    // the call refuses at once instead.
    if (on_main_thread()) return Error(ErrorKind::WouldBlock, "the clipboard is read off the main thread");
    auto read = std::make_shared<ClipboardRead>();
    auto ask = std::make_shared<ClipboardAsk>();
    ask->read = read;
    ask->core = core_;
    // The backend's callback holds only the shared read state, not the request. The request can
    // therefore be destroyed once the task ends, while the answer may arrive much later.
    post_later([ask] {
        ask->ran = true;
        ask->core->backend->request_clipboard_text(
            [read = ask->read](std::optional<std::string> text) { read->finish(std::move(text), false); });
    });
    // Leaves the task as the only owner of the request. If this reference stayed, a loop dropping
    // the task unrun wouldn't trigger the destructor, and the wait would last its full bound.
    ask.reset();
    std::unique_lock lk(read->mu);
    // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
    // A timeout is not an error: it returns an empty optional, the same as an answer without text.
    if (!read->cv.wait_for(lk, bound, [&] { return read->answered; })) {
        FW_DEBUG(kTarget, "the clipboard's owner did not answer within {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
        return std::optional<std::string>();
    }
    if (read->lost) return Error("failed to receive message");
    return std::move(read->text);
}

Status App::emit_to_all(const std::string& event, const Json& payload) const {
    return core_->emit(event, payload, std::nullopt);
}

Status App::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
    return core_->emit(event, payload, label);
}

uint64_t App::listen(const std::string& event, EventListener fn) const { return core_->listen(event, fn, false); }
uint64_t App::once(const std::string& event, EventListener fn) const { return core_->listen(event, fn, true); }
// The list narrows who is heard, whereas listen() and once() pass none and hear every sender. An
// empty list is still a list, and leaves only the host's own emissions.
uint64_t App::listen_from(const std::string& event, std::vector<std::string> pages, EventListener fn) const {
    return core_->listen(event, fn, false, std::move(pages));
}
void App::unlisten(uint64_t id) const { core_->unlisten(id); }

bool App::on_main_thread() const { return core_->backend->on_main_thread(); }

void App::post(std::function<void()> task) const {
    // On the main thread the task runs before post() returns, ahead of tasks already queued.
    // Callers that hold locks or need to finish first should use post_later().
    if (core_->backend->on_main_thread()) task();
    else core_->backend->post(std::move(task));
}

// Queues even on the main thread, so the task doesn't run inside the caller.
void App::post_later(std::function<void()> task) const { core_->backend->post(std::move(task)); }

// The pointer is borrowed: the core owns the facility. With duplicate names the first one
// registered is returned.
Facility* App::facility_by_name(const std::string& name) const {
    for (auto& f : core_->facilities)
        if (f->name() == name) return f.get();
    return nullptr;
}

Facility* App::facility_at(size_t i) const {
    // The index follows the order of the Builder's plugin() calls; one past the end gives null.
    return i < core_->facilities.size() ? core_->facilities[i].get() : nullptr;
}

// ---------------- Builder ----------------

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}
Builder& Builder::backend(std::shared_ptr<Backend> b) {
    backend_ = std::move(b);
    return *this;
}
Builder& Builder::plugin(std::shared_ptr<Facility> f) {
    facilities_.push_back(std::move(f));
    return *this;
}
Builder& Builder::setup(std::function<Status(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
    handler_ = std::move(h);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
    window_handler_ = std::move(h);
    return *this;
}

Result<App> Builder::build(Context ctx) {
    // Checked first, since both the core and the App methods use the backend without testing it.
    if (!backend_) return Error("no backend");
    auto core = std::make_shared<AppCore>();
    core->backend = backend_;
    core->ctx = std::move(ctx);
    core->states = states_;
    core->facilities = facilities_;
    core->setup = setup_;
    core->handler = handler_;
    core->window_handler = window_handler_;
    App app(core);
    // Facilities first: a second start meets the single-instance guard and
    // hands over before the display and the web engine are brought up.
    for (auto& f : core->facilities) {
        // Each facility gets an App whose core is already filled in, but the backend's own init
        // has not run yet. The first failure ends the build, and later facilities are not started.
        auto st = f->init(app);
        if (!st.ok()) return Error(fmt::format("{} facility: {}", f->name(), st.error().text));
    }
    FW_TRY(backend_->init(*core, core->ctx));
    return app;
}

// ---------------- AppCore ----------------

namespace detail {

void AppCore::ready() {
    for (const auto& cfg : ctx.config.windows) {
        // A window that fails is logged and the others are still created. Setup runs afterwards,
        // so its hook can look up the configured windows.
        auto r = create_window(cfg);
        if (!r.ok()) FW_ERROR(kTarget, "creating window {} failed: {}", cfg.label, r.error().text);
    }
    if (setup) {
        App app = handle();
        auto st = setup(app);
        if (!st.ok()) {
            FW_ERROR(kTarget, "setup failed: {}", st.error().text);
            backend->quit(1);
        }
    }
}

Result<Window> AppCore::create_window(const WindowConfig& cfg) {
    {
        std::lock_guard lk(windows_mu_);
        if (windows_.count(cfg.label)) return Error(fmt::format("a window with label `{}` already exists", cfg.label));
    }
    auto rec = std::make_shared<WindowRecord>();
    rec->label = cfg.label;
    rec->cfg = cfg;
    // Weak, because the core owns its records through windows_; a strong pointer back would keep
    // both alive for good.
    rec->core = weak_from_this();
    {
        // Registered before the native window exists, so early events find it.
        std::lock_guard lk(windows_mu_);
        windows_[cfg.label] = rec;
    }
    // Facilities' page scripts run in the application's own pages only.
    WindowConfig effective = cfg;
    // The scripts go into a copy, so the record keeps the configuration as it was given.
    if (cfg.is_app_page())
        for (const auto& f : facilities)
            if (auto script = f->page_script(); !script.empty()) effective.init_scripts.push_back(std::move(script));
    // No lock is held here: events raised during creation reach on_window_event() and find(),
    // which take windows_mu_, and locking it twice on one thread would deadlock.
    auto impl = backend->create_window(effective);
    if (!impl.ok()) {
        std::lock_guard lk(windows_mu_);
        // Undoes the early registration, so the label can be used again.
        windows_.erase(cfg.label);
        return std::move(impl).error();
    }
    rec->impl = std::move(impl).value();
    return Window(rec);
}

std::shared_ptr<WindowRecord> AppCore::find(const std::string& label) {
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(label);
    // A window already marked dead counts as missing, even if its entry is still in the map.
    if (it == windows_.end() || !it->second->alive.load()) return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<WindowRecord>> AppCore::all_windows() {
    std::lock_guard lk(windows_mu_);
    // The result is a snapshot of strong references, so callers can walk it without the lock while
    // windows come and go.
    std::vector<std::shared_ptr<WindowRecord>> out;
    for (auto& [_, r] : windows_)
        if (r->alive.load()) out.push_back(r);
    return out;
}

AssetResponse AppCore::serve_asset(const std::string& path) {
    if (!ctx.assets) return AssetResponse{404, "text/plain", "not found", {}};
    return ctx.assets->serve_shared(path);
}

void AppCore::on_title_changed(const std::string& label, const std::string& title) {
    // `rec` keeps the record alive through the callback, and find() has released the lock by then,
    // so the callback may call back into the core.
    auto rec = find(label);
    if (rec && rec->cfg.on_title_changed) rec->cfg.on_title_changed(title);
}

void AppCore::on_world_message(const std::string& label, const std::string& text, const std::string& committed_uri) {
    auto rec = find(label);
    if (rec && rec->cfg.on_world_message) rec->cfg.on_world_message(text, committed_uri);
}

void AppCore::on_page_load(const std::string& label, const PageLoad& load) {
    // A new load discards the old page along with its script handlers, so its listeners are
    // dropped before anyone is told of the load.
    if (load.stage == PageLoad::Stage::Started) forget_page_listeners(label);
    auto rec = find(label);
    if (rec && rec->cfg.on_page_load) rec->cfg.on_page_load(load);
}

// Order matters here: the application-wide handler runs first, then the window's own handlers,
// then the core's bookkeeping or the delivery to pages. Handlers of Destroyed therefore still see
// the window as alive and can find it by label.
void AppCore::on_window_event(const std::string& label, WindowEvent& ev) {
    std::shared_ptr<WindowRecord> rec;
    {
        std::lock_guard lk(windows_mu_);
        auto it = windows_.find(label);
        if (it != windows_.end()) rec = it->second;
    }
    if (!rec) return;
    if (window_handler) {
        Window w(rec);
        window_handler(w, ev);
    }
    // A copy: a handler may add another.
    auto handlers = rec->handlers;
    for (auto& h : handlers) {
        Window w(rec);
        h(w, ev);
    }
    // Handlers may capture Window handles, which hold this record; clearing them breaks that cycle
    // so the record can be freed.
    if (ev.kind == WindowEventKind::Destroyed) rec->handlers.clear();
    switch (ev.kind) {
        case WindowEventKind::Destroyed: {
            // Handles kept elsewhere still share this record, and this flag is how they learn that
            // the window has gone.
            rec->alive = false;
            forget_page_listeners(label);
            std::lock_guard lk(windows_mu_);
            auto it = windows_.find(label);
            // Compares the record as well as the label, so only this window's entry is erased and
            // never another one under the same name.
            if (it != windows_.end() && it->second == rec) windows_.erase(it);
            break;
        }
        case WindowEventKind::Focused:
            // One event kind covers both directions; the flag picks the name that pages hear.
            deliver_window_event(label, ev.focused ? "desktop://focus" : "desktop://blur", nullptr);
            break;
        case WindowEventKind::Resized:
            deliver_window_event(label, "desktop://resize", {{"width", ev.size.width}, {"height", ev.size.height}});
            break;
        case WindowEventKind::Moved:
            deliver_window_event(label, "desktop://move", {{"x", ev.position.x}, {"y", ev.position.y}});
            break;
        case WindowEventKind::ScaleFactorChanged:
            deliver_window_event(label, "desktop://scale-change", {{"scaleFactor", ev.scale_factor}});
            break;
        // Pages get no event for this; the decision lies with the handlers above, through
        // close_prevented().
        case WindowEventKind::CloseRequested: break;
    }
}

void AppCore::on_invoke(const std::string& label, IncomingInvoke msg) {
    auto rec = find(label);
    if (!rec) {
        if (msg.reply) msg.reply(false, Json("window not found"));
        return;
    }
    // The origin is the engine's committed URI, never what the page claims.
    if (!rec->cfg.is_app_page() || !is_app_origin(msg.page_uri)) {
        FW_WARN(kTarget, "refused command {} from a page outside the app origin", msg.command);
        if (msg.reply) msg.reply(false, Json("command not allowed from this page"));
        return;
    }
    Invoke inv;
    inv.command = std::move(msg.command);
    // Commands without arguments get an empty object, so handlers can look up keys without
    // handling null.
    if (msg.payload.is_null()) inv.args = Json(Json::value_t::object);
    else inv.args = std::move(msg.payload);
    inv.window = Window(rec);
    inv.webview_label = label;
    inv.app = handle();
    // Weak, so a command that takes long to answer doesn't keep a closed window's record alive.
    // The backend is held strongly, because the answer may come from another thread and needs it
    // for posting.
    auto weak_rec = std::weak_ptr<WindowRecord>(rec);
    auto be = backend;
    inv.resolver = Resolver::of([weak_rec, be, reply = std::move(msg.reply)](bool ok, Json value) {
        if (!reply) return;
        auto deliver = [](const std::weak_ptr<WindowRecord>& weak, const std::function<void(bool, const Json&)>& send,
                          bool good, const Json& v) {
            // Checked at delivery rather than when the answer is given, since the window can close
            // while the answer waits in the queue.
            auto r = weak.lock();
            if (!r || !r->alive.load()) return;  // the page has gone: drop the answer
            send(good, v);
        };
        // In place on the main thread: the value is written out from where it lies.
        if (be->on_main_thread()) {
            deliver(weak_rec, reply, ok, value);
            let_go(value);
            return;
        }
        // The task owns the value and a copy of the reply function, as the resolver's call may be
        // over before it runs. It is mutable because let_go() takes the value after it has been
        // sent.
        be->post([deliver, weak_rec, reply, ok, value = std::move(value)]() mutable {
            deliver(weak_rec, reply, ok, value);
            let_go(value);
        });
    });
    // A prefix test: "plugin:x" matches and "my-plugin:x" doesn't. These commands go to
    // handle_plugin() and are not offered to the application's handler.
    if (inv.command.rfind("plugin:", 0) == 0) {
        handle_plugin(inv);
        return;
    }
    bool handled = handler && handler(inv);
    // A handler may answer and still return false; rejecting then would be a second answer, which
    // is fatal. One that returns true may answer later through a copy of the resolver.
    if (!handled && !inv.resolver.answered()) inv.resolver.reject(fmt::format("Command {} not found", inv.command));
    let_go(inv.args);  // what the command left of its arguments
}

}  // namespace detail
}  // namespace fw
