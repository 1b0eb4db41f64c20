// The host's start installs its desktop entry and the badge signal names that
// entry, on a real session bus (with_bus.sh: a private bus, a throwaway home).
// The entry is read back with the desktop's own parser (GIO), as docks and
// the URL handler lookup read it.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "fw/session.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
namespace fs = std::filesystem;

template <class T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The app URIs of the launcher-entry signals seen on the bus.
struct LauncherSignals {
    Ref<GDBusConnection> bus;
    guint sub = 0;
    std::mutex mu;
    std::vector<std::string> uris;

    LauncherSignals() {
        GError* err = nullptr;
        bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
        if (!bus) throw std::runtime_error(err ? err->message : "no session bus");
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        sub = g_dbus_connection_signal_subscribe(
            bus.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                const gchar* uri = nullptr;
                g_variant_get_child(params, 0, "&s", &uri);
                auto* self = static_cast<LauncherSignals*>(data);
                std::lock_guard lk(self->mu);
                self->uris.emplace_back(uri);
            },
            this, nullptr);
    }
    ~LauncherSignals() { g_dbus_connection_signal_unsubscribe(bus.get(), sub); }

    // The subscription delivers on this thread's default main context.
    std::optional<std::string> next(size_t seen_before) {
        for (int i = 0; i < 1000; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            {
                std::lock_guard lk(mu);
                if (uris.size() > seen_before) return uris[seen_before];
            }
            g_usleep(10000);
        }
        return std::nullopt;
    }
};

std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

TEST(WithSessionBus, TheBadgeNamesTheInstalledEntryThatHandlesTheScheme) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(data_home && config_home) << "run under with_bus.sh";
    LauncherSignals seen;

    // The host's own start, with the deep-link facility: its setup installs the entry on a worker.
    Harness h(true,
              [](fw::Builder& b) { b.plugin(std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"})); });
    fs::path mimeapps = fs::path(config_home) / "mimeapps.list";
    ASSERT_TRUE(h.driver.pump_until([&] { return fs::exists(mimeapps); }, std::chrono::seconds(30)));

    auto a = h.call("set_badge_count", fw::Json{{"count", 3}});
    ASSERT_TRUE(a->ok) << a->value.dump();
    auto uri = seen.next(0);
    ASSERT_TRUE(uri) << "no launcher-entry signal";
    const std::string prefix = "application://";
    ASSERT_EQ(uri->rfind(prefix, 0), 0u) << *uri;
    const std::string id = uri->substr(prefix.size());
    fs::path entry = fs::path(data_home) / "applications" / id;
    ASSERT_TRUE(fs::is_regular_file(entry)) << "the badge names " << id << ", which is not installed";

    Ref<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
    ASSERT_TRUE(info) << "the desktop cannot read " << entry;
    GAppInfo* app = G_APP_INFO(info.get());
    // The program is the first word, unquoted as a launch does.
    int argc = 0;
    char** argv = nullptr;
    GError* err = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(app), &argc, &argv, &err)) << err->message;
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    EXPECT_EQ(args, (std::vector<std::string>{self_exe(), "%u"}));
    std::vector<std::string> types;
    for (const char* const* t = g_app_info_get_supported_types(app); t && *t; ++t) types.emplace_back(*t);
    EXPECT_NE(std::find(types.begin(), types.end(), "x-scheme-handler/ivlo"), types.end());
    EXPECT_TRUE(g_app_info_should_show(app)) << "a launcher hidden from the menus";
    GIcon* icon = g_app_info_get_icon(app);
    ASSERT_TRUE(icon && G_IS_FILE_ICON(icon));
    std::unique_ptr<char, decltype(&g_free)> icon_path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))),
                                                       g_free);
    EXPECT_TRUE(fs::is_regular_file(icon_path.get()));

    // The scheme's handler, as the desktop resolves it from the user's list, is that same entry.
    Ref<GAppInfo> handler(g_app_info_get_default_for_uri_scheme("ivlo"));
    ASSERT_TRUE(handler) << "no handler of ivlo: links";
    EXPECT_EQ(std::string(g_app_info_get_id(handler.get())), id);
}

}  // namespace
}  // namespace ivlo
