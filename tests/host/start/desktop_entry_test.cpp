// The real host's desktop entry against its real windows: a dock ties the
// windows to the launcher by their class, and the launcher starts this program.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "host.hpp"

namespace hosttest {

std::optional<std::string> wm_class_of(unsigned long xid);

namespace {

namespace fs = std::filesystem;

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// A string key of the entry's group, unescaped as desktop-entry readers do.
std::optional<std::string> entry_string(GKeyFile* kf, const char* key) {
    char* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
    if (!v) return std::nullopt;
    std::string s = v;
    g_free(v);
    return s;
}

TEST(HostEntry, TheLauncherStartsThisProgramAndNamesTheWindowsClass) {
    ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
    Screen screen;
    ASSERT_TRUE(screen.ok()) << "no X display";
    Sandbox box;
    HostProcess host(box);
    fs::path entry = fs::path(box.data) / "applications/io.ivlo.desktop.desktop";
    std::optional<TopWindow> main;
    ASSERT_TRUE(eventually(
        [&] {
            main = mapped_main(screen.windows_of(host.pid()));
            return main && fs::exists(entry);
        },
        30s))
        << "no main window or no entry\n"
        << host.log();

    std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
    GError* err = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(kf.get(), entry.c_str(), G_KEY_FILE_NONE, &err)) << err->message;

    auto wm_class = wm_class_of(main->xid);
    ASSERT_TRUE(wm_class) << "the main window has no WM_CLASS";
    EXPECT_EQ(entry_string(kf.get(), "StartupWMClass"), *wm_class);

    auto exec = entry_string(kf.get(), "Exec");
    ASSERT_TRUE(exec);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec->c_str(), &argc, &argv, &err)) << err->message;
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    EXPECT_EQ(args, (std::vector<std::string>{fs::canonical(host_binary()).string(), "%u"}));

    auto icon = entry_string(kf.get(), "Icon");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(fs::is_regular_file(*icon)) << *icon;
}

}  // namespace
}  // namespace hosttest
