/*
 * Takes downloads away from the engine for marked web views and turns an inline image into a file
 * on disk. A context-wide handler picks out downloads of marked views, a second handler reads
 * address and suggested name and cancels the engine's download, and a worker then decodes, picks a
 * folder and creates the file. The outcome travels back to the main loop in one heap object, which
 * holds the view weakly because the view may be gone by then. Widgets are touched on the main loop
 * only.
 */
#include "downloads.hpp"

#include <glib.h>

#include <cctype>
#include <memory>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "glib_util.hpp"
#include "gtk_private.hpp"

namespace fw::gtk {

namespace {

constexpr const char* kServiceView = "fw-service-downloads";
constexpr const char* kHooked = "fw-service-downloads-hooked";
constexpr guint kConfirmSeconds = 6;
// In bytes, counted before numbered_name adds its suffix, so a saved name can be up to 6 longer,
// as with " (999)".
constexpr size_t kMaxName = 120;
constexpr int kMaxNumbered = 1000;

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// Over the page, at its top, for a few seconds.
void show_confirmation(WebKitWebView* view, const std::string& text) {
    // The parent is an overlay when the view was wrapped by wrap_with_resize_edges; under any
    // other parent no message appears. The box carries no "fw-resize-edge" mark, so
    // update_resize_edges leaves its visibility alone.
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
    if (!GTK_IS_OVERLAY(overlay)) return;
    GtkWidget* box = gtk_event_box_new();
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(box), label);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "* { background-color: #181818; color: #f5f5f5; padding: 8px 14px; border-radius: 8px; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A provider added to one style context does not reach child widgets, so the label needs it as
    // well as the box.
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Both style contexts hold their own reference by now.
    g_object_unref(css);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_top(box, 12);
    AtkObject* a11y = gtk_widget_get_accessible(box);
    atk_object_set_role(a11y, ATK_ROLE_NOTIFICATION);
    atk_object_set_name(a11y, text.c_str());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    gtk_widget_show_all(box);
    // The window may be closed before the timeout fires, so the timer holds the box weakly. The
    // GWeakRef lives on the heap because its address must stay the same until it is cleared.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, box);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kConfirmSeconds,
        +[](gpointer data) -> gboolean {
            // Yields a strong reference or null, so the box can't vanish between the test and the
            // destroy; that reference is dropped just below.
            if (GObject* w = static_cast<GObject*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
                gtk_widget_destroy(GTK_WIDGET(w));
                g_object_unref(w);
            }
            return G_SOURCE_REMOVE;
        },
        weak,
        +[](gpointer data) {
            // Runs when the source is removed, after the callback has returned, so the callback
            // never sees a freed reference.
            g_weak_ref_clear(static_cast<GWeakRef*>(data));
            delete static_cast<GWeakRef*>(data);
        });
}

// Carries the result from worker to main loop. The worker fills in text before queueing the idle
// call and doesn't touch the object afterwards, so no lock is needed. It can't be copied, since a
// GWeakRef is tied to its address.
struct Saved {
    GWeakRef view;
    std::string text;

    explicit Saved(WebKitWebView* v) { g_weak_ref_init(&view, v); }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    ~Saved() { g_weak_ref_clear(&view); }
};

void save_on_worker(WebKitWebView* view, std::string uri, std::string name) {
    // Made on the calling thread, while the view is certainly alive; the worker itself never uses
    // the view.
    auto* done = new Saved(view);
    spawn([done, uri = std::move(uri), name = std::move(name)] {
        auto bytes = inline_image_bytes(uri);
        auto dir = download_folder();
        if (!bytes) {
            done->text = "Couldn't save " + name + ": the image could not be read";
        } else if (!dir) {
            done->text = "Couldn't save " + name + ": no download folder";
        } else if (auto saved = save_new_file(*dir, name, *bytes); !saved) {
            FW_WARN(kLog, "download failed: {}", saved.error().text);
            done->text = "Couldn't save " + name + ": " + saved.error().text;
        } else {
            g_autofree gchar* folder = g_path_get_basename(dir->c_str());
            FW_INFO(kLog, "download saved as {}", *saved);
            done->text = "Saved " + *saved + " to " + folder;
        }
        // Ownership passes to the idle callable, so the object is deleted on the loop's thread
        // whether or not the view still exists.
        idle_once(
            [s = std::unique_ptr<Saved>(done)] {
                if (GObject* v = static_cast<GObject*>(g_weak_ref_get(&s->view))) {
                    show_confirmation(WEBKIT_WEB_VIEW(v), s->text);
                    g_object_unref(v);
                }
            },
            G_PRIORITY_DEFAULT_IDLE);
    });
}

// The name the page gave (its download attribute) is known only here.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    // Address, view and name are all taken from the download before it is cancelled; address and
    // name are copies the worker can own.
    WebKitURIRequest* req = webkit_download_get_request(download);
    std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    std::string name = download_file_name(suggested ? suggested : "");
    // The engine saves nothing itself.
    webkit_download_cancel(download);
    if (view) save_on_worker(view, std::move(uri), std::move(name));
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    // The signal comes from the context, which other views may share. Downloads without a view or
    // from an unmarked one are left to their usual handling.
    if (!view || !g_object_get_data(G_OBJECT(view), kServiceView)) return;
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // Only the first 11 characters, the length of "data:image/", are lowercased, so a long inline
    // image isn't copied for this test. A missing address gives an empty head and is refused.
    std::string head = uri ? lower(std::string_view(uri).substr(0, 11)) : "";
    if (head != "data:image/") {
        FW_INFO(kLog, "download refused in an outside page: not an inline image");
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

std::optional<std::string> inline_image_bytes(std::string_view uri) {
    if (lower(uri.substr(0, 5)) != "data:") return std::nullopt;
    size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view meta = uri.substr(5, comma - 5);
    std::string type = lower(trimmed(meta.substr(0, meta.find(';'))));
    // Size 6 means a bare "image/" with no subtype. Such an address passes the prefix test in
    // on_download_started and is turned down here.
    if (!type.starts_with("image/") || type.size() == 6) return std::nullopt;
    bool base64 = false;
    // Walks the parameters after the media type. For "image/png;base64" the first pass starts at
    // 9, finds no further semicolon, reads "base64" to the end, and the npos stored in at ends the
    // loop.
    for (size_t at = meta.find(';'); at != std::string_view::npos;) {
        size_t next = meta.find(';', at + 1);
        base64 |=
            lower(trimmed(meta.substr(at + 1, next == std::string_view::npos ? next : next - at - 1))) == "base64";
        at = next;
    }
    std::string data(uri.substr(comma + 1));
    if (base64) {
        // Percent-escapes are allowed in the base64 text of a data: address too.
        if (data.find('%') != std::string::npos) {
            GBytes* raw = g_uri_unescape_bytes(data.c_str(), gssize(data.size()), nullptr, nullptr);
            if (!raw) return std::nullopt;
            gsize n = 0;
            auto* p = static_cast<const char*>(g_bytes_get_data(raw, &n));
            // The data pointer may be null for empty content, hence the empty string in its place.
            data.assign(p ? p : "", n);
            g_bytes_unref(raw);
        }
        // g_base64_decode skips characters it doesn't know, so damaged text would decode to wrong
        // bytes without an error. This also rejects a NUL from "%00", at which the decoder would
        // stop early.
        for (char c : data)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == ' ' ||
                  c == '\n' || c == '\r' || c == '\t'))
                return std::nullopt;
        gsize n = 0;
        guchar* out = g_base64_decode(data.c_str(), &n);
        std::string bytes(reinterpret_cast<const char*>(out), n);
        g_free(out);
        return bytes;
    }
    // Without base64 the data is percent-encoded bytes; a malformed escape returns null and the
    // address counts as unreadable.
    GBytes* raw = g_uri_unescape_bytes(data.c_str(), gssize(data.size()), nullptr, nullptr);
    if (!raw) return std::nullopt;
    gsize n = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(raw, &n));
    std::string bytes(p ? p : "", n);
    g_bytes_unref(raw);
    return bytes;
}

// For example "a/b/..my?cat.png" loses its path, becomes "..my_cat.png", then "my_cat.png". Both
// slash kinds count as separators.
std::string download_file_name(std::string_view suggested) {
    size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string out;
    for (char c : suggested) {
        auto u = static_cast<unsigned char>(c);
        bool plain =
            std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '+' || c == '(' || c == ')' || c == ' ';
        out += plain ? c : '_';
    }
    size_t b = out.find_first_not_of(". ");
    out = b == std::string::npos ? "" : out.substr(b);
    // Cut first, then trim the end, because the cut can leave a space or dot last.
    if (out.size() > kMaxName) out.resize(kMaxName);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out.empty() ? "image" : out;
}

std::string numbered_name(const std::string& name, int n) {
    if (n == 0) return name;
    size_t dot = name.rfind('.');
    // Without a dot, or with only a leading one, the number goes at the end. Otherwise it goes
    // before the last dot: "a.tar.gz" with 1 gives "a.tar (1).gz".
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

Result<std::string> save_new_file(const std::string& dir, const std::string& name, std::string_view bytes) {
    if (auto made = fs::make_dirs(dir, 0755); !made) return made.error();
    // Tries to create each name instead of checking first whether it is free, so a file that
    // appears meanwhile just moves the search on. With "cat.png" and "cat (1).png" taken, n = 2
    // yields "cat (2).png".
    for (int n = 0; n < kMaxNumbered; ++n) {
        std::string candidate = numbered_name(name, n);
        auto created = fs::create_durable(dir + "/" + candidate, bytes, fs::with_umask(0666));
        if (created) return candidate;
        // Only a taken name is worth another try; any other error ends the search at once.
        if (!created.error().is(ErrorKind::Exists)) return created.error();
    }
    return Error(ErrorKind::Exists, "no free file name for " + name);
}

std::optional<std::string> download_folder() {
    // GLib returns null when no such folder is configured; that or a path that isn't absolute
    // falls through to the home folder.
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d == '/') return std::string(d);
    if (auto home = xdg::home()) return *home + "/Downloads";
    return std::nullopt;
}

void install_service_downloads(WebKitWebView* view) {
    g_object_set_data(G_OBJECT(view), kServiceView, GINT_TO_POINTER(1));
    WebKitWebContext* ctx = webkit_web_view_get_context(view);
    // Views can share a context, so the handler is connected once per context. A second connection
    // would run it twice for each download; later views need only their own mark.
    if (!ctx || g_object_get_data(G_OBJECT(ctx), kHooked)) return;
    g_object_set_data(G_OBJECT(ctx), kHooked, GINT_TO_POINTER(1));
    g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace fw::gtk
