// The GTK backend: display, event loop, main-thread queue, the two shared web
// contexts and the app:// scheme.
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "fw/display.hpp"
#include "fw/fs.hpp"
#include "fw/gtk.hpp"
#include "fw/log.hpp"
#include "gtk_private.hpp"

namespace fw::gtk {

// With no session bus named, GLib looks for the user's bus and, failing that,
// starts a bus of its own with dbus-launch. That run sometimes never returns
// (every later bus user then waits on GLib's lock for good), and the bus it
// starts is ours alone: activation starts a keyring daemon on it which, having
// no keyring, asks for a new password in a prompt that holds the keyboard, so
// no key press reaches our global shortcuts, and the daemons outlive us. So the
// address is settled once here, before any window: the one named, else the
// user's bus in the runtime folder, else none ("disabled:" fails at once
// instead of starting one).
namespace session_bus {

void settle_address() {
    const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (set && *set) return;
    std::string address;
    if (auto dir = fw::xdg::runtime_dir()) {
        const std::string socket = *dir + "/bus";
        struct stat st {};
        if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            address = std::string("unix:path=") + escaped;
            g_free(escaped);
        }
    }
    if (address.empty()) FW_WARN("fw::gtk", "no session bus named or in the runtime folder; going on without one");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.empty() ? "disabled:" : address.c_str(), 1);
}
}  // namespace session_bus

namespace {

std::atomic<std::thread::id> g_gtk_thread{};

// By type name: GDK's Wayland header is not needed for one check.
bool is_wayland(GdkDisplay* d) {
    GType t = g_type_from_name("GdkWaylandDisplay");
    return d && t && g_type_is_a(G_OBJECT_TYPE(d), t);
}

WebKitWebContext* new_context(const std::string& data_dir, const std::string& cache_dir) {
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                    "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    return ctx;
}

class GtkBackend;

// Web contexts live for the process: a second one on the same data directory
// would fight the first over its databases. The scheme handler therefore goes
// to whichever backend is the live one.
struct Engine {
    WebKitWebContext* app = nullptr;
    // The outside pages' context is made with the first outside page: until
    // then its network process and the sources it adds to the main loop,
    // which every turn of the loop would check, cost the app's pages.
    WebKitWebContext* service = nullptr;
    // Made with the service context, from the first start's settings.
    ServiceTrust* service_trust = nullptr;
    struct ServiceSettings {
        std::string data, cache, proxy, test_ca;
    };
    std::optional<ServiceSettings> service_settings;
    std::atomic<GtkBackend*> active{nullptr};

    WebKitWebContext* service_context() {
        if (!service && service_settings) {
            const ServiceSettings& s = *service_settings;
            service = new_context(s.data, s.cache);
            service_trust = configure_service_context(service, s.data, s.proxy, s.test_ca);
        }
        return service;
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer);

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// Shared bodies are handed over as they are, the response keeping a reference
// until the engine lets go of the stream; no copy, no fresh pages to fault in.
GBytes* body_bytes(AssetResponse& r) {
    if (r.shared_body) {
        using Shared = std::shared_ptr<const std::string>;
        auto* held = new Shared(std::move(r.shared_body));
        return g_bytes_new_with_free_func((*held)->data(), (*held)->size(),
                                          [](gpointer p) { delete static_cast<Shared*>(p); }, held);
    }
    auto* body = new std::string(std::move(r.body));
    return g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
}

void respond(WebKitURISchemeRequest* request, AssetResponse r) {
    GBytes* bytes = body_bytes(r);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), soup_status_get_phrase(r.status));
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    // The content type alone sets only the engine's MIME type; scripts reading
    // the response's headers need the field itself.
    if (!soup_message_headers_get_one(h, "Content-Type"))
        soup_message_headers_replace(h, "Content-Type", r.mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    // After the headers: setting them replaces whatever was there.
    webkit_uri_scheme_response_set_content_type(resp, r.mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

class GtkBackend final : public Backend {
  public:
    ~GtkBackend() override {
        GtkBackend* self = this;
        engine().active.compare_exchange_strong(self, nullptr);
        for (auto& w : windows_) {
            auto st = w.lock();
            if (!st) continue;
            st->host = nullptr;
            if (on_gtk_thread()) detach_window(st);
        }
        queue_->close();
        if (icon_) g_object_unref(icon_);
    }

    std::string name() const override { return "gtk"; }

    Status init(BackendHost& host, const Context& ctx) override {
        session_bus::settle_address();
        if (!ctx.config.identifier.empty() && !g_get_prgname()) g_set_prgname(ctx.config.identifier.c_str());
        const display::BackendChoice choice = display::choose_backend(display::session_env());
        // Process-wide and only before the display opens; unlike GDK_BACKEND it
        // does not pass on to the programs the host starts.
        if (!choice.allowed.empty()) gdk_set_allowed_backends(choice.allowed.c_str());
        static std::once_flag told_choice;
        std::call_once(told_choice, [&] { FW_INFO("fw::gtk", "display backend: {}", choice.reason); });
        if (!gtk_init_check(nullptr, nullptr)) {
            if (choice.allowed == "wayland") {
                const char* w = std::getenv("WAYLAND_DISPLAY");
                return Error(fmt::format("failed to initialize GTK: cannot open Wayland display '{}'", w ? w : ""));
            }
            const char* d = std::getenv("DISPLAY");
            return Error(fmt::format("failed to initialize GTK: cannot open display '{}'", d ? d : ""));
        }
        if (is_wayland(gdk_display_get_default())) {
            static std::once_flag told_limits;
            std::call_once(told_limits, [] { FW_WARN("fw::gtk", "{}", display::kWaylandLimits); });
        }
        static bool named = false;  // GLib allows one application name per process
        if (!named && !ctx.config.product_name.empty()) {
            g_set_application_name(ctx.config.product_name.c_str());
            named = true;
        }
        main_ = std::this_thread::get_id();
        g_gtk_thread = main_;
        host_ = &host;

        Engine& e = engine();
        if (!e.app) {
            auto data_home = xdg::data_home();
            auto cache_home = xdg::cache_home();
            if (!data_home || !cache_home) return Error("no folder for the web engine's data: no home folder is known");
            const std::string& folder =
                ctx.config.data_folder_name.empty() ? ctx.config.identifier : ctx.config.data_folder_name;
            std::string data = *data_home + "/" + folder + "/";
            std::string cache = *cache_home + "/" + folder + "/";
            e.app = new_context(data + "webdata", cache + "webcache");
            webkit_web_context_register_uri_scheme(e.app, "app", on_app_scheme, nullptr, nullptr);
            WebKitSecurityManager* sm = webkit_web_context_get_security_manager(e.app);
            // Secure: storage and crypto.subtle work; CORS-enabled: fetch and
            // modules from the own origin behave as over https.
            webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
            e.service_settings = Engine::ServiceSettings{data + "service-webdata", cache + "service-webcache",
                                                         ctx.service_proxy, ctx.service_test_ca};
        }
        e.active = this;

        if (ctx.default_window_icon && ctx.default_window_icon->width > 0 &&
            ctx.default_window_icon->rgba.size() >=
                size_t(ctx.default_window_icon->width) * ctx.default_window_icon->height * 4) {
            const Image& img = *ctx.default_window_icon;
            GBytes* b = g_bytes_new(img.rgba.data(), img.rgba.size());
            icon_ = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                              int(img.width) * 4);
            g_bytes_unref(b);
        }
        return ok();
    }

    int run_loop(std::function<void()> ready) override {
        queue_->open();
        if (ready) queue_->push(std::move(ready), /*front=*/true);
        // A plain iteration loop instead of GMainLoop: a quit that comes before
        // the loop spins cannot be lost, and the flag is safe from any thread.
        while (!quit_.load()) g_main_context_iteration(nullptr, TRUE);
        quit_ = false;
        queue_->close();
        return exit_code_.load();
    }

    void quit(int code) override {
        exit_code_ = code;
        quit_ = true;
        // Tasks still queued belong to a loop that is ending.
        queue_->halt();
        g_main_context_wakeup(nullptr);
    }

    void post(std::function<void()> task) override { queue_->push(std::move(task)); }

    bool on_main_thread() const override { return host_ && std::this_thread::get_id() == main_; }

    Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& cfg) override {
        if (!host_) return Error("the backend is not initialised");
        if (!on_main_thread()) fatal("create_window called off the main thread");
        WindowDeps deps;
        deps.host = host_;
        deps.context = cfg.is_app_page() ? engine().app : engine().service_context();
        deps.icon = icon_;
        if (!cfg.is_app_page()) deps.trust = engine().service_trust;
        // One web process for pages that ask for it: a second page costs a
        // view, not a process. Only within one context (its storage and scheme).
        std::shared_ptr<WinState> relative;
        auto joins = [&](const std::shared_ptr<WinState>& other) {
            return other && !other->destroyed && other->view &&
                   webkit_web_view_get_context(other->view) == deps.context;
        };
        if (!cfg.process_group.empty())
            for (const auto& w : windows_)
                if (auto other = w.lock(); joins(other) && other->process_group == cfg.process_group) {
                    relative = other;
                    break;
                }
        if (relative) deps.related_view = relative->view;
        std::shared_ptr<WinState> st;
        auto r = make_window(cfg, deps, st);
        if (r.ok()) {
            st->relative = relative;
            std::erase_if(windows_, [](const std::weak_ptr<WinState>& w) { return w.expired(); });
            windows_.push_back(st);
        }
        return r;
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return out;
        int n = gdk_display_get_n_monitors(d);
        for (int i = 0; i < n; ++i) out.push_back(describe_monitor(gdk_display_get_monitor(d, i), i));
        return out;
    }

    Result<Position> cursor_position() override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return Error("no display");
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return Error("no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
        return Position{to_physical(x, scale), to_physical(y, scale)};
    }

    void set_clipboard_text(const std::string& text) override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return;
        gtk_clipboard_set_text(gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD), text.data(),
                               gint(text.size()));
    }
    void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) {
            done(std::nullopt);
            return;
        }
        // Asynchronous: the owner's answer (or GTK giving up on it) comes back
        // as a later main-loop event; nothing waits here.
        using Done = std::function<void(std::optional<std::string>)>;
        gtk_clipboard_request_text(
            gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                std::unique_ptr<Done> fn(static_cast<Done*>(p));
                (*fn)(text ? std::optional<std::string>(text) : std::nullopt);
            },
            new Done(std::move(done)));
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only app://localhost is the application; any other host of the
        // scheme would be a second origin with the same files.
        if (!uri || !is_app_origin(uri)) {
            finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse r;
        try {
            r = host_->serve_asset(path && *path ? path : "/");
        } catch (const std::exception& e) {
            FW_ERROR(kLog, "serving {} failed: {}", uri, e.what());
            r = AssetResponse{500, "text/plain", "internal error", {}};
        }
        respond(request, std::move(r));
    }

  private:
    BackendHost* host_ = nullptr;
    std::thread::id main_;
    std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
    std::atomic<bool> quit_{false};
    std::atomic<int> exit_code_{0};
    GdkPixbuf* icon_ = nullptr;
    std::vector<std::weak_ptr<WinState>> windows_;
};

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    GtkBackend* be = engine().active;
    if (!be) {
        finish_with_error(request, G_IO_ERROR_CLOSED, "the application is not running");
        return;
    }
    be->serve(request);
}

}  // namespace

bool on_gtk_thread() { return std::this_thread::get_id() == g_gtk_thread.load(); }

int to_logical(double physical, int scale) { return static_cast<int>(std::lround(physical / (scale > 0 ? scale : 1))); }

Monitor describe_monitor(GdkMonitor* m, int index) {
    Monitor out;
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.name = model && *model ? model : fmt::format("monitor-{}", index);
    out.position = {to_physical(g.x, s), to_physical(g.y, s)};
    out.size = {uint32_t(to_physical(g.width, s)), uint32_t(to_physical(g.height, s))};
    out.work_area = Rect{{to_physical(wa.x, s), to_physical(wa.y, s)},
                         {uint32_t(to_physical(wa.width, s)), uint32_t(to_physical(wa.height, s))}};
    out.scale_factor = s;
    out.primary = gdk_monitor_is_primary(m);
    return out;
}

// ---- TaskQueue ----

void TaskQueue::push(std::function<void()> task, bool front) {
    bool schedule = false;
    {
        std::lock_guard lk(mu_);
        if (!closed_) {
            if (front) q_.push_front(std::move(task));
            else q_.push_back(std::move(task));
            if (!scheduled_) scheduled_ = schedule = true;
        }
    }
    // A refused task dies here, outside the lock: its destructor may wake a
    // waiter that posts again.
    task = nullptr;
    if (schedule) {
        auto* self = new std::shared_ptr<TaskQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &TaskQueue::drain, self,
                        [](gpointer p) { delete static_cast<std::shared_ptr<TaskQueue>*>(p); });
    }
}

void TaskQueue::open() {
    std::lock_guard lk(mu_);
    closed_ = false;
    halted_ = false;
}

void TaskQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        dropped.swap(q_);
    }
}

bool TaskQueue::run_one() {
    std::function<void()> task;
    {
        std::lock_guard lk(mu_);
        if (q_.empty() || halted_) {
            scheduled_ = false;
            return false;
        }
        task = std::move(q_.front());
        q_.pop_front();
    }
    try {
        task();
    } catch (const std::exception& e) { FW_ERROR(kLog, "a main-thread task threw: {}", e.what()); } catch (...) {
        FW_ERROR(kLog, "a main-thread task threw");
    }
    return true;
}

gboolean TaskQueue::drain(gpointer p) {
    auto self = *static_cast<std::shared_ptr<TaskQueue>*>(p);
    // A bounded batch per dispatch keeps input and redraws flowing under a flood.
    for (int i = 0; i < 256; ++i)
        if (!self->run_one()) return G_SOURCE_REMOVE;
    std::lock_guard lk(self->mu_);
    if (self->q_.empty() || self->halted_) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

std::shared_ptr<fw::Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace fw::gtk
