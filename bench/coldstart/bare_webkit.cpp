// The limit for the host's cold start: one plain WebKitGTK window showing the
// main page from the same app:// scheme and the same embedded asset table, with
// nothing of the framework around it (no bridge, no splash, no reveal gate).
//
// BARE_GL_COMPOSITING=off turns the GL compositor off, as the host does for a
// window drawn before its reveal. BARE_SECOND_WINDOW=1 adds what the host makes
// 3 s after its reveal: a hidden window on floating.html, in a web process of
// its own.
//
// Folders come from XDG_DATA_HOME and XDG_CACHE_HOME, as the host's do. Load
// progress goes to standard error as "bare: load committed" and "bare: load
// finished" for the probe to stamp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/app_scheme.hpp"

namespace {

constexpr const char* kBackgroundCss = "window { background-color: #222222; background-image: none; }";

std::string xdg(const char* var, const char* under_home) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return std::string(g_get_home_dir()) + "/" + under_home;
}

bool g_second_window = false;

// Hidden, transparent, never shown: as the host's prewarmed capture window.
gboolean make_second_window(gpointer ctx) {
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 760, 300);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/floating.html");
    std::fprintf(stderr, "bare: second window made\n");
    return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
    if (ev == WEBKIT_LOAD_COMMITTED) std::fprintf(stderr, "bare: load committed\n");
    if (ev != WEBKIT_LOAD_FINISHED) return;
    std::fprintf(stderr, "bare: load finished\n");
    if (g_second_window) {
        g_second_window = false;
        g_timeout_add_seconds(3, make_second_window, webkit_web_view_get_context(view));
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (const char* second = std::getenv("BARE_SECOND_WINDOW")) g_second_window = std::string(second) == "1";
    std::string data = xdg("XDG_DATA_HOME", ".local/share") + "/bare/webdata";
    std::string cache = xdg("XDG_CACHE_HOME", ".cache") + "/bare/webcache";
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    bench::serve_app_scheme(ctx);

    WebKitSettings* settings = webkit_settings_new();
    // BARE_GL_COMPOSITING=off: the host main window's setting until its reveal.
    if (const char* gl = std::getenv("BARE_GL_COMPOSITING"); gl && std::string(gl) == "off")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    g_object_unref(settings);
    GdkRGBA bg{34 / 255.0, 34 / 255.0, 34 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The host's main window size: the work area, at most 1440 × 900.
    GdkRectangle area{0, 0, 1280, 800};
    if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default())) gdk_monitor_get_workarea(m, &area);
    else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0))
        gdk_monitor_get_workarea(first, &area);
    gtk_window_set_default_size(GTK_WINDOW(win), std::min(area.width, 1440), std::min(area.height, 900));
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_title(GTK_WINDOW(win), "bare");
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
