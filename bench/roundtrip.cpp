// Round trip of a small command page -> host -> page on the GTK backend, beside
// a bare WebKit script-message round trip with no framework around it.
//
// Latency: the page awaits one call after another; the host stamps each call's
// arrival with the steady clock, so the gap between two arrivals is one whole
// round trip (the page's timer is too coarse for this). Throughput: the page
// puts 10,000 calls in flight at once and times until the last answer.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/gtk.hpp"
#include "fw/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 300;
constexpr int kSequential = 3000;
constexpr int kInFlight = 10000;

struct Figures {
    double median_ms = 0, p90_ms = 0, p99_ms = 0, mean_ms = 0;
    double in_flight_ms = 0;
    bool ok = false;
};

// Collects arrivals of the sequential phase and the page's timing of the burst.
struct Recorder {
    bool recording = false;
    std::vector<Clock::time_point> arrivals;
    double in_flight_ms = 0;
    bool done = false;

    void mark(const std::string& phase) {
        recording = phase == "seq";
        if (recording) arrivals.reserve(kSequential + 1);
    }
    void ping() {
        if (recording) arrivals.push_back(Clock::now());
    }
    Figures figures() const {
        Figures f;
        std::vector<double> gaps;
        for (size_t i = 1; i < arrivals.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
        if (gaps.empty()) return f;
        std::sort(gaps.begin(), gaps.end());
        auto pct = [&](double p) { return gaps[std::min(gaps.size() - 1, size_t(p * double(gaps.size())))]; };
        f.median_ms = pct(0.5);
        f.p90_ms = pct(0.9);
        f.p99_ms = pct(0.99);
        double sum = 0;
        for (double g : gaps) sum += g;
        f.mean_ms = sum / double(gaps.size());
        f.in_flight_ms = in_flight_ms;
        f.ok = done;
        return f;
    }
};

// The same page logic for both variants; `call(cmd, payload)` returns a promise.
std::string page_script(const std::string& call_definition) {
    return call_definition + R"JS(
(async () => {
  for (let i = 0; i < )JS" + std::to_string(kWarmup) + R"JS(; i++) await call("ping", {i, text: "hello"});
  await call("mark", {phase: "seq"});
  for (let i = 0; i < )JS" + std::to_string(kSequential) + R"JS(; i++) await call("ping", {i, text: "hello"});
  await call("mark", {phase: "burst"});
  const t0 = performance.now();
  const calls = [];
  for (let i = 0; i < )JS" + std::to_string(kInFlight) + R"JS(; i++) calls.push(call("ping", {i, text: "hello"}));
  await Promise.all(calls);
  const t1 = performance.now();
  await call("done", {ms: t1 - t0});
})();
)JS";
}

// ---- through the framework ----

class PageAssets : public fw::AssetProvider {
public:
    fw::AssetResponse serve(const std::string& path) override {
        if (path != "/index.html") return {404, "text/plain", "not found", {}};
        std::string html = "<!doctype html><body><script>" +
                           page_script("const call = (cmd, args) => window.__DESKTOP_INTERNALS__.invoke(cmd, args);") +
                           "</script>";
        return {200, "text/html", html, {}};
    }
};

Figures run_framework() {
    Recorder rec;
    fw::Context ctx;
    ctx.assets = std::make_shared<PageAssets>();
    auto backend = fw::gtk::make_backend();
    auto built = fw::Builder()
                     .backend(backend)
                     .invoke_handler([&](fw::Invoke& inv) {
                         if (inv.command == "ping") {
                             rec.ping();
                             inv.resolver.resolve(inv.args);
                         } else if (inv.command == "mark") {
                             rec.mark(inv.args.value("phase", std::string()));
                             inv.resolver.resolve(nullptr);
                         } else if (inv.command == "done") {
                             rec.in_flight_ms = inv.args.value("ms", 0.0);
                             rec.done = true;
                             inv.resolver.resolve(nullptr);
                             inv.app.exit(0);
                         } else {
                             return false;
                         }
                         return true;
                     })
                     .setup([](fw::App& app) -> fw::Status {
                         auto w = app.create_window(fw::WindowConfig{.label = "bench", .url = "index.html"});
                         if (!w.ok()) return w.error();
                         return fw::ok();
                     })
                     .build(ctx);
    if (!built.ok()) {
        std::fprintf(stderr, "building the app failed: %s\n", built.error().text.c_str());
        return {};
    }
    fw::App app = built.value();
    auto watchdog = fw::spawn_after(std::chrono::seconds(120), [weak = std::weak_ptr<fw::Backend>(backend)] {
        if (auto b = weak.lock()) b->quit(1);
    });
    app.run();
    watchdog.cancel();
    for (auto& w : app.windows()) (void)w.destroy();
    return rec.figures();
}

// ---- bare WebKit ----

gboolean on_raw(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* rec = static_cast<Recorder*>(data);
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    char* c = jsc_value_to_string(cmd);
    if (std::strcmp(c, "ping") == 0) {
        rec->ping();
    } else if (std::strcmp(c, "mark") == 0) {
        JSCValue* payload = jsc_value_object_get_property(value, "payload");
        JSCValue* phase = jsc_value_object_get_property(payload, "phase");
        char* p = jsc_value_to_string(phase);
        rec->mark(p);
        g_free(p);
        g_object_unref(phase);
        g_object_unref(payload);
    } else if (std::strcmp(c, "done") == 0) {
        JSCValue* payload = jsc_value_object_get_property(value, "payload");
        JSCValue* ms = jsc_value_object_get_property(payload, "ms");
        rec->in_flight_ms = jsc_value_to_double(ms);
        rec->done = true;
        g_object_unref(ms);
        g_object_unref(payload);
    }
    g_free(c);
    g_object_unref(cmd);
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

Figures run_bare() {
    Recorder rec;
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::raw", G_CALLBACK(on_raw), &rec);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    std::string html = "<!doctype html><body><script>" +
                       page_script("const h = window.webkit.messageHandlers.raw;"
                                   "const call = (cmd, payload) => h.postMessage({s: '" + std::string(64, 'a') +
                                   "', cmd, payload});") +
                       "</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "https://bench.invalid/");
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!rec.done && Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    gtk_widget_destroy(win);
    g_object_unref(ucm);
    g_object_unref(ctx);
    return rec.figures();
}

void print(const char* name, const Figures& f) {
    if (!f.ok) {
        std::printf("%-22s did not finish\n", name);
        return;
    }
    std::printf("%-22s %9.3f %9.3f %9.3f %9.3f %12.1f %12.0f\n", name, f.median_ms, f.p90_ms, f.p99_ms, f.mean_ms,
                f.in_flight_ms, kInFlight / (f.in_flight_ms / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    // Fresh web data for every run, and never the user's own.
    char tmpl[] = "/tmp/fw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_DATA_HOME", tmpl, 1);
    setenv("XDG_CACHE_HOME", tmpl, 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display (run through bench/run-roundtrip)\n");
        return 1;
    }
    std::printf("command round trip page -> host -> page: %d sequential calls (after %d warm-up), %d in flight\n",
                kSequential, kWarmup, kInFlight);
    std::printf("%-22s %9s %9s %9s %9s %12s %12s\n", "", "median ms", "p90 ms", "p99 ms", "mean ms", "burst ms",
                "calls/s");
    for (int r = 0; r < rounds; ++r) {
        print("fw::gtk bridge", run_framework());
        print("bare WebKit message", run_bare());
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
