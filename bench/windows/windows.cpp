// Memory of main and N further windows on floating.html, the pages from the
// application's own asset table: through the framework as the host makes them
// (the further windows in one shared web process), or as plain WebKitGTK views
// in the same arrangement (main in a process of its own, the others made as
// views related to the first of them). Once every page has loaded and a settle
// time has passed, prints one line of this process's and its web processes'
// PSS and RSS. Usage: bench_windows host|bare N [settle-ms]
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/app_scheme.hpp"
#include "common/procs.hpp"
#include "context/asset_table.hpp"
#include "context/serve.hpp"
#include "fw/app.hpp"
#include "fw/gtk.hpp"
#include "fw/runtime.hpp"

namespace {

std::shared_ptr<ivlo::AssetServer> assets() {
    static auto s = std::make_shared<ivlo::AssetServer>(ivlo::embedded_assets());
    return s;
}

using bench::kb_of;

// The figures arrive in kB and are printed in MiB. PSS splits each shared page among the processes
// that map it, so the UI and web values can be added to a total; RSS counts such pages in full in
// every process, so its two sums are printed without one. The window count is extra plus main.
void report(const char* engine, int extra) {
    double pss_web = 0, rss_web = 0;
    auto web = bench::web_processes(getpid());
    for (pid_t p : web) {
        pss_web += kb_of(p, "smaps_rollup", "Pss:");
        rss_web += kb_of(p, "status", "VmRSS:");
    }
    const double pss_ui = kb_of(getpid(), "smaps_rollup", "Pss:"), rss_ui = kb_of(getpid(), "status", "VmRSS:");
    std::printf("%s windows=%d web_processes=%zu pss_ui=%.1f pss_web=%.1f pss_total=%.1f rss_ui=%.1f rss_web=%.1f\n",
                engine, extra + 1, web.size(), pss_ui / 1024, pss_web / 1024, (pss_ui + pss_web) / 1024, rss_ui / 1024,
                rss_web / 1024);
    std::fflush(stdout);
}

int run_host(int extra, int settle_ms) {
    fw::Context ctx;
    ctx.assets = assets();
    ctx.config.data_folder_name = "bench-windows";
    auto backend = fw::gtk::make_backend();
    // Each window gets its own copy of on_load, and the pointer lets the copies share one count.
    // An int captured by value would count per window and never reach the total.
    auto loaded = std::make_shared<int>(0);
    auto built = fw::Builder()
                     .backend(backend)
                     .setup([extra, settle_ms, loaded](fw::App& app) -> fw::Status {
                         auto on_load = [app, extra, settle_ms, loaded](const fw::PageLoad& l) {
                             // The count goes up only for finished loads, and only the one that
                             // reaches extra + 1 goes on: with two further windows, the third.
                             // Later loads push the count past the total, so the report is made
                             // once.
                             if (l.stage != fw::PageLoad::Stage::Finished || ++*loaded != extra + 1) return;
                             fw::spawn_after(std::chrono::milliseconds(settle_ms), [app]() mutable {
                                 app.post([app]() mutable {
                                     report("host", int(app.windows().size()) - 1);
                                     app.exit(0);
                                 });
                             });
                         };
                         fw::WindowConfig main{.label = "main", .url = "index.html", .title = "main"};
                         main.width = 800;
                         main.height = 600;
                         main.on_page_load = on_load;
                         if (auto w = app.create_window(main); !w.ok()) return w.error();
                         for (int i = 0; i < extra; ++i) {
                             fw::WindowConfig w{
                                 .label = "window-" + std::to_string(i), .url = "floating.html", .title = "window"};
                             w.width = 400;
                             w.height = 300;
                             // The further windows name the same group, which puts them in one web
                             // process; main is left without a group.
                             w.process_group = "floating";
                             w.on_page_load = on_load;
                             if (auto made = app.create_window(w); !made.ok()) return made.error();
                         }
                         return fw::ok();
                     })
                     .build(ctx);
    if (!built.ok()) {
        std::fprintf(stderr, "building the app failed: %s\n", built.error().text.c_str());
        return 1;
    }
    fw::App app = built.value();
    // Ends the run with code 1 if the report has not come within 180 seconds. The time runs from
    // before app.run and includes the settle time, so a settle time close to that would be cut
    // short. The weak pointer keeps the timer from holding the backend alive.
    auto watchdog = fw::spawn_after(std::chrono::seconds(180), [weak = std::weak_ptr<fw::Backend>(backend)] {
        if (auto b = weak.lock()) b->quit(1);
    });
    int code = app.run();
    watchdog.cancel();
    return code;
}

// ---- bare WebKitGTK ----

struct Bare {
    // Lives on the stack of run_bare while the signal handlers and the timer hold plain pointers
    // to it. That holds because those callbacks run inside gtk_main, before the function returns.
    int extra = 0, settle_ms = 0, loaded = 0;
};

void on_bare_load(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* b = static_cast<Bare*>(data);
    // WebKit also reports a load that ended in an error as finished, so a page that fails still
    // counts towards the total.
    if (ev != WEBKIT_LOAD_FINISHED || ++b->loaded != b->extra + 1) return;
    g_timeout_add(
        guint(b->settle_ms),
        [](gpointer data) -> gboolean {
            report("bare", static_cast<Bare*>(data)->extra);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        b);
}

int run_bare(int extra, int settle_ms) {
    Bare b{extra, settle_ms};
    const char* home = g_get_user_data_dir();
    std::string data = std::string(home) + "/bench-windows-bare",
                cache = std::string(g_get_user_cache_dir()) + "/bench-windows-bare";
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    // The context holds its own reference to the manager, so the one from creation can be dropped.
    g_object_unref(mgr);
    bench::serve_app_scheme(ctx);
    WebKitWebView* first_extra = nullptr;
    for (int i = 0; i <= extra; ++i) {
        // Views 0 and 1 are made from the context alone and get separate web processes. From view
        // 2 on, each is related to view 1 and joins its process: with N = 3, views 1, 2 and 3
        // share one. A related view takes its context from the other view, so none is given.
        GtkWidget* view = i <= 1 ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr))
                                 : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_extra, nullptr));
        if (i == 1) first_extra = WEBKIT_WEB_VIEW(view);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), &b);
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(win), i ? 400 : 800, i ? 300 : 600);
        gtk_container_add(GTK_CONTAINER(win), view);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                                 i ? "app://localhost/floating.html" : "app://localhost/index.html");
        gtk_widget_show_all(win);
    }
    g_timeout_add_seconds(
        180, [](gpointer) -> gboolean { std::exit(1); }, nullptr);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_windows host|bare N [settle-ms]\n");
        return 2;
    }
    const std::string engine = argv[1];
    // Text that is not a number reads as 0 and negative values are raised to 0, so either one
    // measures the main window alone.
    const int extra = std::max(0, std::atoi(argv[2]));
    const int settle = argc > 3 ? std::atoi(argv[3]) : 5000;
    // Any word other than host ends up in the bare run, which needs gtk_init before it makes a
    // widget.
    if (engine == "host") return run_host(extra, settle);
    gtk_init(&argc, &argv);
    return run_bare(extra, settle);
}
