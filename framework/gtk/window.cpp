// Making one native window: a GtkWindow holding a WebKitWebView, with the
// engine settings, scripts, look and signal connections the config asks for.
// The window's other jobs live in the window_*.cpp files beside this one.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "downloads.hpp"
#include "glib_util.hpp"
#include "media_permission.hpp"
#include "window_private.hpp"

namespace fw::gtk {

namespace {

// An alpha visual is only chosen before the window is realised: taken even
// without a compositor, so that one starting later can show through.
void use_alpha_visual(GtkWidget* win) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
}

// ---- see-through windows ----
// Only a compositor shows what lies under a window; without one its clear
// pixels are black. The page is told (the root attribute "data-desktop-opaque")
// so that it paints the whole window, square, instead of a rounded card on
// black corners.

bool shows_through(GtkWidget* win) {
    GdkVisual* v = gtk_widget_get_visual(win);
    return gdk_screen_is_composited(gtk_widget_get_screen(win)) && v && gdk_visual_get_depth(v) == 32;
}

std::string opaque_mark_script(bool opaque) {
    // At document start there is no root element yet: mark it as it comes.
    return fmt::format(
        "(() => {{ const mark = () => {{ const r = document.documentElement; if (!r) return false;"
        " r.toggleAttribute('data-desktop-opaque', {}); return true; }};"
        " if (!mark()) new MutationObserver((_, o) => {{ if (mark()) o.disconnect(); }})"
        ".observe(document, {{ childList: true }}); }})();",
        opaque ? "true" : "false");
}

void mark_opaque(WinState& st) {
    if (!st.see_through || st.destroyed) return;
    std::string js = opaque_mark_script(!shows_through(GTK_WIDGET(st.window)));
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(st.view);
    if (st.opaque_script) {
        webkit_user_content_manager_remove_script(ucm, st.opaque_script);
        webkit_user_script_unref(st.opaque_script);
    }
    st.opaque_script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, st.opaque_script);
    // The page already in the view learns it now.
    webkit_web_view_evaluate_javascript(st.view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void on_composited_changed(GdkScreen*, gpointer data) { mark_opaque(*state_of(data)); }

void paint_window_background(GtkWidget* win, const Color& c) {
    if (c.a < 255) use_alpha_visual(win);
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); background-image: none; }}", c.r,
                                  c.g, c.b, c.a / 255.0);
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(p),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(p);
}

}  // namespace

Result<std::unique_ptr<WindowBackend>> make_window(const WindowConfig& cfg, const WindowDeps& deps,
                                                   std::shared_ptr<WinState>& state_out) {
    if (!deps.context) return Error("no web context");
    auto st = std::make_shared<WinState>();
    st->label = cfg.label;
    st->process_group = cfg.process_group;
    st->app_page = cfg.is_app_page();
    st->host = deps.host;
    st->on_navigation = cfg.on_navigation;
    if (!st->app_page) st->trust = deps.trust;

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    if (std::getenv("IVLO_DEVTOOLS")) {
        webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    }
    compat::set_dom_timer_throttling(settings.get(), cfg.background_throttling);
    prepare_unseen_settings(settings.get(), cfg);

    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    FW_TRY(install_bridges(ucm.get(), st, cfg));
    for (const auto& s : cfg.init_scripts) add_script(ucm.get(), s, st->world);

    // A related view runs in its relative's web process (and context).
    GtkWidget* view =
        GTK_WIDGET(deps.related_view ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", deps.related_view, "settings",
                                                    settings.get(), "user-content-manager", ucm.get(), nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", deps.context, "settings",
                                                    settings.get(), "user-content-manager", ucm.get(), nullptr));
    settings.reset();
    ucm.reset();
    st->view = WEBKIT_WEB_VIEW(view);
    install_media_permission(st->view);
    if (!st->app_page) install_service_downloads(st->view);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = GTK_WINDOW(win);
    GtkWindow* w = st->window;

    if (cfg.background_color) {
        const Color& c = *cfg.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(st->view, &rgba);
        paint_window_background(win, c);
    }
    if (cfg.transparent) {
        use_alpha_visual(win);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(st->view, &clear);
    }
    st->see_through = st->app_page && (cfg.transparent || (cfg.background_color && cfg.background_color->a < 255));
    if (st->see_through) {
        mark_opaque(*st);
        GdkScreen* screen = gtk_widget_get_screen(win);
        st->composited_handler = connect(screen, "composited-changed", on_composited_changed, st);
    }
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_default_size(w, std::max(1, int(std::lround(cfg.width))), std::max(1, int(std::lround(cfg.height))));
    if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
        GdkGeometry g{};
        int hints = 0;
        if (cfg.min_width || cfg.min_height) {
            g.min_width = int(std::lround(cfg.min_width.value_or(0)));
            g.min_height = int(std::lround(cfg.min_height.value_or(0)));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (cfg.max_width || cfg.max_height) {
            g.max_width = int(std::lround(cfg.max_width.value_or(G_MAXSHORT)));
            g.max_height = int(std::lround(cfg.max_height.value_or(G_MAXSHORT)));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(hints));
    }
    if (cfg.x && cfg.y) gtk_window_move(w, int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
    else if (cfg.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, cfg.decorations);
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_keep_above(w, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, cfg.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, cfg.skip_taskbar);
    gtk_window_set_focus_on_map(w, cfg.focus);
    if (deps.icon) gtk_window_set_icon(w, deps.icon);
    if (cfg.maximized) gtk_window_maximize(w);
    if (cfg.fullscreen) gtk_window_fullscreen(w);

    GtkWidget* content = wrap_with_resize_edges(view);
    gtk_container_add(GTK_CONTAINER(win), content);
    gtk_widget_show(view);
    gtk_widget_show(content);
    update_resize_edges(w, GdkWindowState(0));
    if (!cfg.minimizable || !cfg.maximizable) {
        // The window manager reads the allowed functions from the Motif hints,
        // which need the native window.
        gtk_widget_realize(win);
        int f = GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (cfg.resizable ? GDK_FUNC_RESIZE : 0) |
                (cfg.minimizable ? GDK_FUNC_MINIMIZE : 0) | (cfg.maximizable ? GDK_FUNC_MAXIMIZE : 0);
        gdk_window_set_functions(gtk_widget_get_window(win), GdkWMFunction(f));
    }

    connect_window_signals(win, view, st);
    connect_page_signals(view, st);
    st->last_scale = gtk_widget_get_scale_factor(win);

    webkit_web_view_load_uri(st->view, (st->app_page ? app_url(cfg.url) : cfg.url).c_str());
    show_new_window(st, cfg);

    state_out = st;
    return make_window_backend(st);
}

}  // namespace fw::gtk
