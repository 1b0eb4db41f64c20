// Whether a view made with the GL compositor off takes it on later, and what it
// is worth: one WebKitGTK window scrolling a page with a large canvas.
//
//   bench_compositing never|default|switch|switch-resize [seconds]
//
// never: the compositor off throughout; default: the engine's own policy from
// the start; switch: off until the page has painted, then the engine's own
// policy, as a window drawn out of sight and then revealed would do;
// switch-resize: the same, and the window is then resized by a pixel, which
// lays the page out again as a reveal at another size does.
//
// Whether the view is composited by GL shows in its web process: only then does
// it run the engine's compositor threads ("…Compositor"), looked for once the
// page has painted and again before the scrolling. Prints one line:
//   mode=… default_policy=… painted_ms=… compositor_before=… compositor_after=… fps=…
// painted_ms: from the load's start to the page's second animation frame, when
// a window drawn out of sight would be revealed.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/procs.hpp"

namespace {

const char kPage[] = R"(<!doctype html><html><head><style>
body { margin: 0; background: #202020; }
canvas { display: block; width: 100%; }
</style></head><body><canvas id="c" width="1280" height="12000"></canvas><script>
const c = document.getElementById('c'), g = c.getContext('2d');
for (let y = 0; y < c.height; y += 40) {
  const grad = g.createLinearGradient(0, y, c.width, y + 40);
  grad.addColorStop(0, `hsl(${y % 360}, 70%, 45%)`);
  grad.addColorStop(1, `hsl(${(y + 180) % 360}, 70%, 55%)`);
  g.fillStyle = grad; g.fillRect(0, y, c.width, 40);
  g.fillStyle = '#fff'; g.font = '20px sans-serif'; g.fillText('row ' + y, 20, y + 26);
}
</script></body></html>)";

const char kTwoFrames[] =
    "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r('painted'))));";

// Scrolls 12 px a frame, a second untimed first, and counts the frames.
const char kScroll[] = R"(return await new Promise((r) => {
  let frames = 0, start = 0, dir = 12;
  const step = (t) => {
    const max = document.documentElement.scrollHeight - innerHeight;
    if (scrollY + dir > max || scrollY + dir < 0) dir = -dir;
    scrollBy(0, dir);
    if (!start) start = t + 1000;
    else if (t >= start) frames++;
    if (t - start < seconds * 1000) requestAnimationFrame(step);
    else r(String(frames / ((t - start) / 1000)));
  };
  requestAnimationFrame(step);
});)";

struct Run {
    std::string mode;
    double seconds = 5;
    WebKitWebView* view = nullptr;
    GtkWindow* window = nullptr;
    std::string compositor_before, compositor_after, fps;
    bool started = false;
    gint64 load_at = 0, painted_at = 0;
};

using Then = void (*)(Run*, std::string);

struct Call {
    Run* run;
    Then then;
};

void call(Run* run, const char* body, GVariant* args, Then then) {
    webkit_web_view_call_async_javascript_function(
        run->view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* err = nullptr;
            std::string out = "error";
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err)) {
                char* s = jsc_value_to_string(v);
                out = s;
                g_free(s);
                g_object_unref(v);
            }
            if (err) {
                std::fprintf(stderr, "bench_compositing: %s\n", err->message);
                g_error_free(err);
            }
            c->then(c->run, out);
            delete c;
        },
        new Call{run, then});
}

const char* policy_name(WebKitHardwareAccelerationPolicy p) {
    switch (p) {
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
        default: return "on-demand";
    }
}

WebKitHardwareAccelerationPolicy engine_default() {
    WebKitSettings* s = webkit_settings_new();
    auto p = webkit_settings_get_hardware_acceleration_policy(s);
    g_object_unref(s);
    return p;
}

void finish(Run* run, std::string fps) {
    run->fps = fps;
    std::printf("mode=%s default_policy=%s painted_ms=%.0f compositor_before=%s compositor_after=%s fps=%s\n",
                run->mode.c_str(), policy_name(engine_default()), double(run->painted_at - run->load_at) / 1000,
                run->compositor_before.c_str(), run->compositor_after.c_str(), fps.c_str());
    std::fflush(stdout);
    gtk_main_quit();
}

void measure(Run* run) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "seconds", "d", run->seconds);
    call(run, kScroll, g_variant_dict_end(&d), finish);
}

std::string compositor_threads() {
    int n = 0;
    for (pid_t p : bench::web_processes(getpid())) n += bench::threads_named(p, "Compositor");
    return n ? "yes" : "no";
}

void after_switch(Run* run, std::string) {
    run->compositor_after = compositor_threads();
    measure(run);
}

void painted(Run* run, std::string) {
    run->painted_at = g_get_monotonic_time();
    run->compositor_before = compositor_threads();
    if (run->mode.rfind("switch", 0) == 0) {
        WebKitSettings* s = webkit_web_view_get_settings(run->view);
        webkit_settings_set_hardware_acceleration_policy(s, engine_default());
    }
    if (run->mode == "switch-resize") gtk_window_resize(run->window, 1280, 801);
    // The change is the web process's to apply: looked for every 100 ms for up
    // to 10 s (a second at least, with a few frames drawn after it).
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
            auto* run = static_cast<Run*>(p);
            const gint64 since = g_get_monotonic_time() - run->painted_at;
            if (since < 1000000 || (compositor_threads() == "no" && since < 10000000)) return G_SOURCE_CONTINUE;
            call(run, kTwoFrames, nullptr, after_switch);
            return G_SOURCE_REMOVE;
        },
        run);
}

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    auto* run = static_cast<Run*>(p);
    if (ev != WEBKIT_LOAD_FINISHED || run->started) return;
    run->started = true;
    call(run, kTwoFrames, nullptr, painted);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Run run;
    run.mode = argc > 1 ? argv[1] : "default";
    if (run.mode != "never" && run.mode != "default" && run.mode != "switch" && run.mode != "switch-resize") {
        std::fprintf(stderr, "usage: bench_compositing never|default|switch|switch-resize [seconds]\n");
        return 2;
    }
    if (argc > 2) run.seconds = std::atof(argv[2]);

    WebKitSettings* settings = webkit_settings_new();
    if (run.mode != "default")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    run.window = GTK_WINDOW(win);
    gtk_window_set_title(GTK_WINDOW(win), "compositing");
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(run.view));
    g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load), &run);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    run.load_at = g_get_monotonic_time();
    webkit_web_view_load_html(run.view, kPage, "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
