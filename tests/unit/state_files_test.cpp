// The state folder, the file layer and the exact text form.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "capture_state.hpp"
#include "fw/log.hpp"
#include "state.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
namespace fs = std::filesystem;

const fw::App kNoApp;

DesktopState full_state() {
    DesktopState st;
    st.refresh_token = "tok\"en\\";
    st.capture_shortcut = "Alt+Shift+K";
    st.capture_link_shortcut = "Mod+Shift+P";
    st.chat_shortcut = "Ctrl+Alt+C";
    st.document_shortcut = "\xC3\xA9\x01\n";
    st.focus_main_shortcut = "";
    st.api_base_url = "https://api.example.test/v1";
    st.scheduling_server_url = "https://sched.example.test";
    st.autostart_initialized = true;
    st.window_width = 1200;
    st.window_height = 812.5;
    st.window_fullscreen = false;
    st.window_maximized = true;
    st.update_relaunch_version = "1.3.0";
    st.update_relaunch_at = UINT64_MAX;
    st.floating_bounds = std::map<std::string, FloatingBounds>{{"chat", {-20, 0.1, 640, 720}},
                                                               {"document-popout", {1e21, 5e-324, 560, 760}}};
    st.substack_reconnect_lanes = std::vector<std::string>{"session", "bookmarks"};
    return st;
}

TEST(StateText, WritesTheGoldenPrettyFormAndReadsItBack) {
    struct Case {
        const char* golden;
        DesktopState st;
    };
    DesktopState empty_members;
    empty_members.floating_bounds.emplace();
    empty_members.substack_reconnect_lanes.emplace();
    const Case cases[] = {{"desktop-full.json", full_state()}, {"desktop-empty.json", {}},
                          {"desktop-empty-members.json", empty_members}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        auto text = desktop_state_to_pretty(c.st);
        ASSERT_TRUE(text.ok()) << text.error().text;
        EXPECT_EQ(*text, golden(c.golden));
        auto back = parse_desktop_state(*text);
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(*back, c.st);
    }

    CaptureConfig minimal{std::nullopt, std::nullopt, "", "link"};
    CaptureConfig full{"t", "https://api.example.test", "line one\nline \"two\"", "text"};
    for (const auto& [name, c] : {std::pair{"capture-minimal.json", minimal}, std::pair{"capture-full.json", full}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(*capture_config_to_pretty(c), golden(name));
        EXPECT_EQ(*parse_capture_config(golden(name)), c);
    }
}

TEST(StateText, FloatsReadBackExactlyAndAlwaysShowAFraction) {
    for (double d : {1200.0, -0.0, 0.1, 1.0 / 3.0, 2.5e-8, 123456789012345678.0, 1.7976931348623157e308,
                     4.9406564584124654e-324, -812.25}) {
        std::string s = json_float(d);
        EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
        auto back = parse_json_value(s);
        ASSERT_TRUE(back.ok()) << s;
        EXPECT_EQ(back->get<double>(), d) << s;
        EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(d)) << s;
    }
    EXPECT_EQ(json_float(1200), "1200.0");
}

TEST(StateText, BoundsThatAreNotFiniteAreRefusedInsteadOfWrittenAsNull) {
    // null in a bounds member would make the whole file read as corrupt.
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        DesktopState st;
        st.floating_bounds = std::map<std::string, FloatingBounds>{{"chat", {0, 0, bad, 10}}};
        auto text = desktop_state_to_pretty(st);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().text, "floatingBounds.chat is not a finite number");
        DesktopState w;
        w.window_height = bad;
        EXPECT_EQ(desktop_state_to_pretty(w).error().text, "windowHeight is not a finite number");
    }
}

TEST(StateFolder, TheFirstLoadCreatesAPrivateFolderAndReturnsDefaults) {
    ASSERT_FALSE(fs::exists(std::getenv("XDG_CONFIG_HOME")));
    auto st = load_desktop_state(kNoApp);
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(*st, DesktopState{});
    EXPECT_TRUE(fs::is_directory(state_dir()));
    EXPECT_EQ(mode_of(state_dir()), 0700u);
    EXPECT_EQ(mode_of(std::getenv("XDG_CONFIG_HOME")), 0700u);
    EXPECT_TRUE(fs::is_empty(state_dir()));
}

TEST(StateFolder, AFileInThePlaceOfTheFolderIsAnIoError) {
    put(state_dir(), "not a folder");
    auto st = load_desktop_state(kNoApp);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "Not a directory");
    EXPECT_EQ(save_desktop_state(kNoApp, {}).error().text, "Not a directory");
    EXPECT_EQ(*slurp(state_dir()), "not a folder");
}

// Runs `body` in a child process as a user without a home or a password entry.
int as_stranger(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateFolder, NoHomeAtAllIsNoAppDataDir) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    int rc = as_stranger([] {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        auto st = load_desktop_state(kNoApp);
        if (st.ok() || st.error().text != kNoAppDataDir) return 1;
        if (save_desktop_state(kNoApp, {}).error().text != kNoAppDataDir) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(StateFiles, OnlyAMissingFileReadsAsAbsent) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* error;  // nullptr: reads as absent
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, nullptr},
        {"empty", [](const std::string& p) { put(p, ""); }, nullptr},
        {"a folder", [](const std::string& p) { fs::create_directories(p); }, "Is a directory"},
        {"a symbolic link loop", [](const std::string& p) { fs::create_symlink(p, p); },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        c.make(state_path(kDesktopStateFile));
        auto bytes = read_state_file(kNoApp, kDesktopStateFile);
        if (!c.error) {
            ASSERT_TRUE(bytes.ok());
            EXPECT_FALSE(bytes->has_value());
            continue;
        }
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().text, c.error);
        // A state that cannot be read is never replaced by defaults plus a change.
        EXPECT_EQ(persist_main_window_size(kNoApp, 800, 600).error().text, c.error);
        EXPECT_EQ(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).error().text, c.error);
        EXPECT_EQ(persist_substack_reconnect_lanes(kNoApp, {"session"}).error().text, c.error);
        EXPECT_EQ(load_window_bounds(kNoApp, "chat"), std::nullopt);
        EXPECT_FALSE(fs::exists(state_path("desktop-state.json.tmp")));
    }
}

TEST(StateFiles, AFileThisUserMayNotReadIsAnErrorAndIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
    // Root makes a state only root may read, in a folder anyone may write.
    fs::create_directories(state_dir());
    put(state_path(kDesktopStateFile), R"({"chatShortcut":"Alt+Shift+C","windowWidth":900})");
    chmod(state_path(kDesktopStateFile).c_str(), 0600);
    auto config = fs::path(std::getenv("XDG_CONFIG_HOME"));
    chmod(config.parent_path().c_str(), 0711);
    chmod(config.c_str(), 0711);
    chmod(state_dir().c_str(), 0777);
    int rc = as_stranger([] {
        auto st = load_desktop_state(kNoApp);
        if (st.ok() || st.error().text != "Permission denied") return 1;
        if (persist_main_window_size(kNoApp, 10, 10).error().text != "Permission denied") return 2;
        if (persist_main_window_fullscreen(kNoApp, true).ok()) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), R"({"chatShortcut":"Alt+Shift+C","windowWidth":900})");
}

TEST(StateFiles, ASaveReplacesThroughItsPrivateTemporaryFile) {
    fs::create_directories(state_dir());
    // Left by an interrupted save: ignored by loads, truncated by the next save.
    put(state_path("desktop-state.json.tmp"), "{\"chatShortcut\":\"half");
    chmod(state_path("desktop-state.json.tmp").c_str(), 0644);
    EXPECT_EQ(*load_desktop_state(kNoApp), DesktopState{});
    DesktopState st;
    st.window_width = 1200;
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), "{\n  \"windowWidth\": 1200.0\n}");
    EXPECT_EQ(mode_of(state_path(kDesktopStateFile)), 0600u);
    EXPECT_FALSE(fs::exists(state_path("desktop-state.json.tmp")));
    EXPECT_EQ(load_desktop_state(kNoApp)->window_width, std::optional<double>(1200.0));

    ASSERT_TRUE(save_capture_config(kNoApp, {}).ok());
    EXPECT_EQ(mode_of(state_path(kCaptureStateFile)), 0600u);
    EXPECT_FALSE(fs::exists(state_path("capture-state.json.tmp")));
}

TEST(StateFiles, AFailedSaveLeavesThePreviousFileWhole) {
    DesktopState before;
    before.chat_shortcut = "Alt+Shift+C";
    ASSERT_TRUE(save_desktop_state(kNoApp, before).ok());
    std::string old = *slurp(state_path(kDesktopStateFile));

    // The temporary file cannot be written.
    fs::create_directories(state_path("desktop-state.json.tmp"));
    DesktopState after;
    after.chat_shortcut = "Alt+Shift+X";
    EXPECT_EQ(save_desktop_state(kNoApp, after).error().text, "Is a directory");
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), old);
    fs::remove_all(state_path("desktop-state.json.tmp"));

    // The file may grow no further than a few bytes: the write fails part-way.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto failed = save_desktop_state(kNoApp, after);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed.error().text, "File too large");
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), old);
    EXPECT_EQ(load_desktop_state(kNoApp)->chat_shortcut, std::optional<std::string>("Alt+Shift+C"));
}

TEST(StateToken, IsSealedInTheFilesAndPlainWhenRead) {
    fw::log::CaptureSink sink;
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.refresh-token-value";
    DesktopState st;
    st.refresh_token = token;
    st.api_base_url = "https://api.example.test";
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {token, "https://api.example.test", "", "text"}).ok());

    for (const char* name : {kDesktopStateFile, kCaptureStateFile}) {
        std::string text = *slurp(state_path(name));
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_NE(text.find("\"refreshToken\": \"ivlo-sealed:v1:"), std::string::npos) << text;
    }
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, std::optional<std::string>(token));
    EXPECT_EQ(load_capture_config(kNoApp)->refresh_token, std::optional<std::string>(token));

    // No Secret Service answers in unit tests: the key sits in a private file.
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(fs::path(key_file()).parent_path()), 0700u);
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
}

TEST(StateToken, APlainTokenFromAnOlderFileIsReadAndSealedAtTheNextSave) {
    fs::create_directories(state_dir());
    put(state_path(kDesktopStateFile), R"({"refreshToken":"plain-token","windowWidth":900})");
    put(state_path(kCaptureStateFile), R"({"refreshToken":"plain-token","initialValue":"x","mode":"text"})");
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, std::optional<std::string>("plain-token"));
    EXPECT_EQ(load_capture_config(kNoApp)->refresh_token, std::optional<std::string>("plain-token"));

    ASSERT_TRUE(persist_main_window_maximized(kNoApp).ok());
    auto c = load_capture_config(kNoApp);
    ASSERT_TRUE(save_capture_config(kNoApp, *c).ok());
    for (const char* name : {kDesktopStateFile, kCaptureStateFile}) {
        std::string text = *slurp(state_path(name));
        EXPECT_EQ(text.find("plain-token"), std::string::npos) << text;
        EXPECT_TRUE(is_protected_token(parse_json_value(text)->at("refreshToken").get<std::string>()));
    }
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, std::optional<std::string>("plain-token"));
    EXPECT_EQ(load_capture_config(kNoApp)->refresh_token, std::optional<std::string>("plain-token"));
}

TEST(StateToken, ASealedTokenThatNoLongerOpensIsLeftOutAndTheRestKept) {
    DesktopState st;
    st.refresh_token = "secret-one";
    st.chat_shortcut = "Alt+Shift+C";
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    // Another key, as under another account or after the key was lost.
    fs::remove(key_file());
    fw::log::CaptureSink sink;
    auto loaded = load_desktop_state(kNoApp);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->refresh_token, std::nullopt);
    EXPECT_EQ(loaded->chat_shortcut, std::optional<std::string>("Alt+Shift+C"));
    EXPECT_TRUE(sink.contains_text("the stored sign-in token cannot be unprotected"));
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find("secret-one"), std::string::npos);

    // Tampering is detected the same way.
    put(state_path(kDesktopStateFile), R"({"refreshToken":"ivlo-sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, std::nullopt);
}

}  // namespace
}  // namespace ivlo
