// The opener on GIO: URLs go to the default handler of their scheme
// (x-scheme-handler/<scheme> in the user's and the system's mimeapps.list);
// files are shown by the file manager's FileManager1 D-Bus interface, and
// when none answers, their folder is opened with its default handler.
#include <gio/gio.h>

#include <filesystem>

#include "fw/log.hpp"
#include "fw/opener.hpp"

namespace fw {
namespace {

constexpr const char* kLog = "fw::opener";

// Takes ownership of err and frees it, so a caller must not touch it afterwards; null is accepted
// and gives "unknown error".
std::string take_error(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

Status launch(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return Error(take_error(err));
    return ok();
}

std::string file_uri(const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri;
    g_free(uri);
    g_object_unref(f);
    return out;
}

class GioOpener final : public Opener {
  public:
    Status open_url(const std::string& url) override {
        GError* err = nullptr;
        // Parsed only as a check, then dropped; the original text is what gets launched. A scheme
        // is required, so "example.org/x" fails here.
        GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
        if (!parsed) return Error("not a URL: " + take_error(err));
        g_uri_unref(parsed);
        auto st = launch(url);
        if (st.ok()) FW_INFO(kLog, "opened {} with the system handler", url);
        return st;
    }

    // Needs at least one path, since the fallback reads paths.front(); reveal_paths refuses an
    // empty list. It blocks on D-Bus, so handle runs it through spawn.
    Status reveal_items(const std::vector<std::string>& paths) override {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (bus) {
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
            // The call consumes the floating tuple, and with it the builder's contents, so neither
            // is freed here. The wait for a reply ends after 5000 ms.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return ok();
            }
        }
        // Reached with err set either by the failed bus connection or by the failed call.
        FW_DEBUG(kLog, "no file manager showed the items ({}); opening the folder", take_error(err));
        std::filesystem::path first(paths.front());
        // Only the first path counts: "/a/docs", if a directory, opens itself, while the file
        // "/a/x.txt" opens "/a".
        std::string folder = std::filesystem::is_directory(first) ? first.string() : first.parent_path().string();
        return launch(file_uri(folder));
    }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace fw
