// The general window and state commands and saving a downloaded file, as the
// pages call them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <thread>

#include "capture_state.hpp"
#include "fw/dialogs.hpp"
#include "fw/fs.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
using fw::Json;
namespace fs = std::filesystem;

// The user at the save dialog, played by the test.
struct FakeDialogs : fw::Dialogs {
    // Guards the list of shown dialogs but not the answer function, which tests replace only while
    // no dialog is open.
    std::mutex mu;
    std::vector<fw::SaveDialog> shown;
    // By default the user cancels: a successful result holding an empty optional. An error result
    // is a different outcome, namely that the dialog itself failed, so a test that sets nothing
    // here gets null as the command's answer.
    std::function<fw::Result<std::optional<std::string>>(const fw::SaveDialog&)> user = [](const fw::SaveDialog&) {
        return fw::Result<std::optional<std::string>>(std::optional<std::string>());
    };
    fw::Result<std::optional<std::string>> save_file(const fw::SaveDialog& d) override {
        {
            std::lock_guard lk(mu);
            shown.push_back(d);
        }
        // Called after the lock is released, so an answer that blocks stops neither count() nor
        // the next dialog from being recorded. The test with sixteen waiting dialogs depends on
        // this.
        return user(d);
    }
    size_t count() {
        std::lock_guard lk(mu);
        return shown.size();
    }
    // Swaps the answer without taking the lock, so call it between saves, never while a dialog
    // waits. The path is captured by value and stays valid after the caller's string is gone.
    void choose(std::string path) {
        user = [path](const fw::SaveDialog&) {
            return fw::Result<std::optional<std::string>>(std::optional<std::string>(path));
        };
    }
};

// The dialogs must stay declared before the harness. Members are initialised in declaration order,
// and the builder callback given to the harness reads the pointer to register the plugin.
struct Host {
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    Harness h;
    explicit Host(std::optional<fw::Context> ctx = std::nullopt)
        : h(
              true, [this](fw::Builder& b) { b.plugin(dialogs); }, std::move(ctx)) {}

    // The ASSERT inside returns from this helper only. The calling test goes on after a failed
    // creation, so later failures about the same label may merely follow from this one.
    void open(const std::string& label) {
        fw::WindowConfig cfg;
        cfg.label = label;
        cfg.url = "floating.html";
        auto w = h.app.create_window(cfg);
        ASSERT_TRUE(w.ok()) << w.error().text;
        h.driver.settle();
    }
    // Goes through the command by name with the argument keys the page uses, so argument parsing
    // is covered too. The caller must name an existing window: tests without a main window pass
    // "chat".
    std::shared_ptr<fw::headless::Answer> save(const std::string& name, const std::string& b64,
                                               const std::string& caller = "main") {
        return h.call("save_downloaded_file", Json{{"defaultName", name}, {"contentsBase64", b64}}, caller);
    }
};

// The usual generated context with its window list emptied, so the app starts without "main".
// Tests use it for the branches a command takes when that window cannot be found.
fw::Context without_windows() {
    fw::Context ctx = generated_context();
    ctx.config.windows.clear();
    return ctx;
}

// Gives a path in a "downloads" folder beside the data home, so saved files never mix with the
// state files. The folder is created, the file is not. XDG_DATA_HOME must already be set, because
// a null pointer cannot become a path.
std::string scratch(const std::string& name) {
    auto dir = fs::path(std::getenv("XDG_DATA_HOME")).parent_path() / "downloads";
    fs::create_directories(dir);
    return (dir / name).string();
}

// ---- desktop state commands ----

TEST(DesktopStateCommands, WhatIsSetIsWhatIsGotWithTheTokenPlainOnlyOutsideTheFile) {
    Host host;
    Json args = {{"refreshToken", "tok-123"},         {"captureShortcut", "Alt+Shift+K"},
                 {"captureLinkShortcut", "Ctrl+P"},   {"apiBaseUrl", "https://api.example.test"},
                 {"chatShortcut", nullptr},           {"documentShortcut", ""},
                 {"focusMainShortcut", "Alt+Shift+E"}};
    auto set = host.h.call("set_desktop_state", args);
    ASSERT_TRUE(set->ok) << set->value.dump();
    EXPECT_EQ(set->value, Json(nullptr));
    auto got = host.h.call("get_desktop_state");
    ASSERT_TRUE(got->ok) << got->value.dump();
    Json want = args;
    // A null shortcut counts as absent and is missing from the answer, while the empty
    // documentShortcut is a value of its own and comes back as "".
    want.erase("chatShortcut");
    EXPECT_EQ(got->value, want);
    // The answer above holds the plain token, so this looks at the raw file text to show that the
    // token is not readable there.
    EXPECT_EQ(slurp(state_path(kDesktopStateFile))->find("tok-123"), std::string::npos);
}

TEST(DesktopStateCommands, SettingReplacesTheSevenKeysAndKeepsTheRest) {
    Host host;  // its start-up would clear the post-update marker written before it
    put(state_path(kDesktopStateFile), R"({"captureShortcut":"A","captureLinkShortcut":"B","chatShortcut":"C",
        "documentShortcut":"D","focusMainShortcut":"E","apiBaseUrl":"https://x","schedulingServerUrl":"https://s",
        "autostartInitialized":true,"windowWidth":900,"windowHeight":700,"windowMaximized":true,
        "updateRelaunchVersion":"1.3.0","updateRelaunchAt":5,"substackReconnectLanes":["session"],
        "floatingBounds":{"chat":{"x":1,"y":2,"width":3,"height":4}}})");
    auto set = host.h.call("set_desktop_state", Json{{"refreshToken", "only-this"}});
    ASSERT_TRUE(set->ok) << set->value.dump();
    auto st = load_desktop_state(host.h.app);
    ASSERT_TRUE(st.ok());
    DesktopState want;
    ASSERT_TRUE(st->refresh_token && open_token(host.h.app, *st->refresh_token).value_or("") == "only-this");
    // The sealed text cannot be written down in advance, so the line above checks it by opening
    // it, and it is then copied into the expected state. The comparison at the end can thus cover
    // the whole struct, including the six fields left unset.
    want.refresh_token = st->refresh_token;
    want.scheduling_server_url = "https://s";
    want.autostart_initialized = true;
    want.window_width = 900;
    want.window_height = 700;
    want.window_maximized = true;
    want.update_relaunch_version = "1.3.0";
    want.update_relaunch_at = 5;
    want.substack_reconnect_lanes = std::vector<std::string>{"session"};
    want.floating_bounds = std::map<std::string, FloatingBounds>{{"chat", {1, 2, 3, 4}}};
    EXPECT_EQ(*st, want);
}

TEST(DesktopStateCommands, AStateThatCannotBeReadIsReportedAndNeverOverwritten) {
    Host host;
    // A directory under the file's name makes the read fail with an error that is neither
    // "missing" nor "corrupt". Those two cases fall back to defaults; this one must be reported,
    // since writing over an unreadable state could lose it.
    fs::create_directories(state_path(kDesktopStateFile));
    fs::create_directories(state_path(kCaptureStateFile));
    for (const char* cmd : {"set_desktop_state", "get_desktop_state", "get_capture_config"}) {
        SCOPED_TRACE(cmd);
        auto a = host.h.call(cmd, Json{{"refreshToken", "t"}});
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, Json("Is a directory"));
    }
    EXPECT_TRUE(fs::is_directory(state_path(kDesktopStateFile)));
    // The write must not even have begun: no temporary file may lie beside the state.
    EXPECT_FALSE(fs::exists(state_path("desktop-state.json.tmp")));
}

TEST(DesktopStateCommands, CorruptFilesAnswerTheDefaults) {
    Host host;
    put(state_path(kDesktopStateFile), "{\"windowWidth\":\"wide\"}");
    put(state_path(kCaptureStateFile), "{\"initialValue\":null}");
    fw::log::CaptureSink sink;
    // One field of the wrong type discards the whole file, not just that field. The column in the
    // warning is where the bad value ends: the brace is column 1, the quoted key takes 2 to 14,
    // the colon 15 and "wide" with its quotes 16 to 21.
    EXPECT_EQ(host.h.call("get_desktop_state")->value, Json::object());
    EXPECT_TRUE(sink.contains(fw::log::Level::Warn, "ombrel_desktop_lib::state",
                              "desktop-state.json is corrupt (invalid type: string \"wide\", expected f64 at line 1 "
                              "column 21); using defaults"));
    // Cleared so that the emptiness check below sees only what reading the capture file logs. A
    // corrupt capture file yields its defaults without a warning, unlike the desktop state.
    sink.clear();
    EXPECT_EQ(host.h.call("get_capture_config")->value, (Json{{"initialValue", ""}, {"mode", ""}}));
    EXPECT_TRUE(sink.records().empty());
    // Reading writes nothing.
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), "{\"windowWidth\":\"wide\"}");
}

TEST(DesktopStateCommands, CaptureConfigComesBackWithThePlainToken) {
    Host host;
    ASSERT_TRUE(save_capture_config(host.h.app, {StoredToken{"tok"}, "https://a", "clip", "link"}).ok());
    EXPECT_EQ(host.h.call("get_capture_config")->value,
              (Json{{"refreshToken", "tok"}, {"apiBaseUrl", "https://a"}, {"initialValue", "clip"}, {"mode", "link"}}));
}

TEST(DesktopStateCommands, TheWaitingCommandsAnswerFromAWorkerAfterTheMainThreadStep) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        Json answer;
    };
    // The order matters: the second case reads back the shortcut that the first one stored in the
    // same host.
    const Case cases[] = {
        {"set_desktop_state", {{"chatShortcut", "Alt+Shift+C"}}, true, nullptr},
        {"get_desktop_state", Json::object(), true, {{"chatShortcut", "Alt+Shift+C"}}},
        {"get_capture_config", Json::object(), true, {{"initialValue", ""}, {"mode", ""}}},
        // The sandbox's session bus answers nothing.
        {"set_badge_count", {{"count", 2}}, false, "Could not connect: No such file or directory"},
    };
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // invoke returns once the main-thread step is over, without waiting for the answer. The
        // answer must still be open at that point, then arrive exactly once after the workers have
        // gone idle.
        auto a = host.h.driver.invoke("main", c.command, c.args);
        EXPECT_FALSE(a->done()) << "answered inside the main-thread step";
        ASSERT_TRUE(fw::wait_idle());
        ASSERT_TRUE(a->done());
        EXPECT_EQ(a->count.load(), 1);
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->value, c.answer);
    }
}

TEST(DesktopStateCommands, AWriteWaitingForTheFileHoldsAWorkerNotTheMainThread) {
    Host host;
    // Another process is in the middle of its read-modify-write: it holds the file's lock.
    std::string path = state_path(kDesktopStateFile);
    // The lock file sits beside the state file, so its folder has to exist before the lock can be
    // taken.
    fs::create_directories(fs::path(path).parent_path());
    auto held = fw::fs::FileLock::acquire(path + ".lock");
    ASSERT_TRUE(held.ok()) << held.error().text;
    // Held in an optional so that reset() can release the lock in the middle of the test instead
    // of at the end of the scope.
    std::optional<fw::fs::FileLock> lock(std::move(held).value());

    // This write cannot finish while the test holds the lock. The second command is sent behind it
    // and must be answered at once, which would be impossible if the first were waiting on the
    // main thread.
    auto a = host.h.driver.invoke("main", "set_desktop_state", Json{{"chatShortcut", "X"}});
    auto other = host.h.driver.invoke("main", "get_splash_status");
    EXPECT_TRUE(other->done()) << "the main thread did not go on serving";
    EXPECT_FALSE(a->done());

    lock.reset();
    ASSERT_TRUE(host.h.driver.pump_until([&] { return a->done(); }));
    EXPECT_EQ(a->value, Json(nullptr));
    EXPECT_EQ(load_desktop_state(host.h.app)->chat_shortcut, std::optional<std::string>("X"));
}

// The token's text as "desktop-state.json" holds it.
std::optional<std::string> stored_token(const fw::App& app) {
    auto st = load_desktop_state(app);
    // A state that fails to load and a state without a token both give nullopt, so a test that
    // expects nullopt should also check that the state loads.
    if (!st.ok() || !st->refresh_token) return std::nullopt;
    return st->refresh_token->text;
}

TEST(DesktopStateCommands, TheSameTokenSetAgainKeepsItsSealedTextAnotherIsSealedAnew) {
    Host host;
    // An ASSERT in this lambda leaves only the lambda, so the checks after a failed set still run.
    auto set = [&](Json token, const char* chat) {
        auto a = host.h.call("set_desktop_state", Json{{"refreshToken", token}, {"chatShortcut", chat}});
        ASSERT_TRUE(a->ok) << a->value.dump();
    };
    set("tok-1", "A");
    auto first = stored_token(host.h.app);
    ASSERT_TRUE(first && is_protected_token(*first));
    set("tok-1", "B");
    // The shortcut changed from "A" to "B", so the file was rewritten, yet the token's sealed text
    // is the same as before. Comparing the text itself shows this; opening it would give "tok-1"
    // either way.
    EXPECT_EQ(stored_token(host.h.app), first);
    EXPECT_EQ(load_desktop_state(host.h.app)->chat_shortcut, std::optional<std::string>("B"));

    set("tok-2", "B");
    auto second = stored_token(host.h.app);
    ASSERT_TRUE(second && is_protected_token(*second));
    EXPECT_NE(second, first);
    EXPECT_EQ(open_token(host.h.app, StoredToken{*second}).value_or(""), "tok-2");

    // A plain token from an older file is sealed even when it is the one given.
    put(state_path(kDesktopStateFile), R"({"refreshToken":"tok-3"})");
    set("tok-3", "C");
    auto sealed = stored_token(host.h.app);
    ASSERT_TRUE(sealed && is_protected_token(*sealed));
    EXPECT_EQ(open_token(host.h.app, StoredToken{*sealed}).value_or(""), "tok-3");

    set(nullptr, "C");
    // Looks at the parsed file because the key must be gone altogether; a stored null would load
    // as no token as well.
    EXPECT_FALSE(parse_json_value(*slurp(state_path(kDesktopStateFile)))->contains("refreshToken"));
}

TEST(DesktopStateCommands, ATokenThatDoesNotOpenIsLeftOutOfAnswersAndKeptInTheFile) {
    struct Case {
        const char* name;
        bool key_usable;      // false: the key file cannot be read, so nothing can be sealed either
        std::string foreign;  // sealed, but not with this user's key
    };
    // Both texts carry the sealed prefix, so they are taken for protected tokens and not for plain
    // ones from an older file, but neither can be opened here.
    const Case cases[] = {{"sealed under a key that is gone", true, "ivlo-sealed:v1:" + std::string(64, 'A')},
                          {"no key can be had", false, "ivlo-sealed:v1:" + std::string(64, 'B')}};
    // Read once before the loop, which overwrites the variable. Reading it inside would nest the
    // second case's folder in the first one's.
    const std::string data_home = std::getenv("XDG_DATA_HOME");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is looked up once per process and key file: each case has a key file of its own,
        // made unreadable before the host starts.
        setenv("XDG_DATA_HOME", (data_home + "/" + c.name).c_str(), 1);
        // A directory in place of the key file makes reading the key fail, and creating a new one
        // under that name is impossible too.
        if (!c.key_usable) fs::create_directories(key_file());
        Host host;
        put(state_path(kDesktopStateFile), Json{{"refreshToken", c.foreign}, {"chatShortcut", "A"}}.dump());
        put(state_path(kCaptureStateFile),
            Json{{"refreshToken", c.foreign}, {"apiBaseUrl", "https://a"}, {"initialValue", ""}, {"mode", "text"}}
                .dump());
        auto desktop_bytes = slurp(state_path(kDesktopStateFile));
        auto capture_bytes = slurp(state_path(kCaptureStateFile));

        fw::log::CaptureSink sink;
        // Together with the capture read below, the same token fails to open three times, while
        // only one warning may be logged.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(host.h.call("get_desktop_state")->value, (Json{{"chatShortcut", "A"}}));
        EXPECT_EQ(host.h.call("get_capture_config")->value,
                  (Json{{"apiBaseUrl", "https://a"}, {"initialValue", ""}, {"mode", "text"}}));
        size_t warned = 0;
        // The reason between the parentheses differs between the two cases, so only the fixed text
        // on either side of it is matched.
        for (const auto& r : sink.records())
            warned += r.level == fw::log::Level::Warn &&
                      r.message.find("the stored sign-in token cannot be unprotected (") == 0 &&
                      r.message.find("); it is left out") != std::string::npos;
        EXPECT_EQ(warned, 1u) << "said once for the same token failing the same way";
        EXPECT_EQ(slurp(state_path(kDesktopStateFile)), desktop_bytes);
        EXPECT_EQ(slurp(state_path(kCaptureStateFile)), capture_bytes);

        // The page gives a token back: that is a token write, which needs the key.
        auto set = [&](Json token, const char* chat) {
            return host.h.call("set_desktop_state", Json{{"refreshToken", token}, {"chatShortcut", chat}});
        };
        auto again = set("tok", "B");
        if (c.key_usable) {
            ASSERT_TRUE(again->ok) << again->value.dump();
            auto now = stored_token(host.h.app);
            ASSERT_TRUE(now && is_protected_token(*now));
            EXPECT_EQ(open_token(host.h.app, StoredToken{*now}).value_or(""), "tok");
        } else {
            EXPECT_FALSE(again->ok);
            EXPECT_EQ(again->value.get<std::string>().rfind("protecting the sign-in token failed: ", 0), 0u)
                << again->value.dump();
            // The refusal covers the whole command: the shortcut "B" sent along with the token is
            // not stored either, and the file keeps its bytes.
            EXPECT_EQ(slurp(state_path(kDesktopStateFile)), desktop_bytes);
        }
        // No token needs no key: it is removed.
        ASSERT_TRUE(set(nullptr, "C")->ok);
        EXPECT_EQ(stored_token(host.h.app), std::nullopt);
        EXPECT_EQ(load_desktop_state(host.h.app)->chat_shortcut, std::optional<std::string>("C"));
    }
}

// ---- window commands ----

TEST(WindowCommands, HideClosesPopOutsHidesFloatingWindowsAndLeavesMainAlone) {
    struct Case {
        const char* label;
        bool closed;
    };
    // The prefix with its hyphen decides: "chat-" is closed even with nothing after it, while
    // "chat" and "chatty" are only hidden. A hyphen alone is not enough, as "product-abc" shows.
    const Case cases[] = {{"chat-42", true},   {"document-7", true}, {"chat-", true},        {"chat", false},
                          {"document", false}, {"capture", false},   {"product-abc", false}, {"chatty", false}};
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host.open(c.label);
        // The command takes no label argument. It acts on the window that calls it, so the label
        // is passed as the caller.
        auto a = host.h.call("hide_window", Json::object(), c.label);
        ASSERT_TRUE(a->ok) << a->value.dump();
        EXPECT_EQ(a->value, Json(nullptr));
        EXPECT_EQ(!host.h.driver.exists(c.label), c.closed);
        if (!c.closed) { EXPECT_FALSE(host.h.driver.window(c.label)->visible); }
    }
    // For main the command succeeds without doing anything, so the visibility before and after is
    // compared instead of assuming a start value.
    auto main_before = host.h.driver.window("main")->visible;
    EXPECT_EQ(host.h.call("hide_window")->value, Json(nullptr));
    EXPECT_EQ(host.h.driver.window("main")->visible, main_before);
}

TEST(WindowCommands, CloseCaptureWindowOnlyEverHides) {
    Host host;
    host.open("chat-42");
    // The same kind of label that hide_window closes. Here the window must survive and only become
    // invisible.
    EXPECT_EQ(host.h.call("close_capture_window", Json::object(), "chat-42")->value, Json(nullptr));
    ASSERT_TRUE(host.h.driver.exists("chat-42"));
    EXPECT_FALSE(host.h.driver.window("chat-42")->visible);
    EXPECT_TRUE(host.h.call("close_capture_window")->ok);
    EXPECT_TRUE(host.h.driver.exists("main"));
}

TEST(WindowCommands, AFailedWindowOperationRejectsWithItsText) {
    Host host;
    host.open("capture");
    host.open("chat-1");
    host.h.driver.fail_call("capture", "hide");
    // The failing pop-out is exercised through close_capture_window, since hide_window would close
    // a "chat-" window and never reach the failing hide.
    host.h.driver.fail_call("chat-1", "hide");
    EXPECT_EQ(host.h.call("hide_window", Json::object(), "capture")->value, Json("hide failed"));
    EXPECT_EQ(host.h.call("close_capture_window", Json::object(), "chat-1")->value, Json("hide failed"));
}

TEST(WindowCommands, FocusMainBringsItUpAndTurnsTheLinkIntoADeepLinkEvent) {
    struct Case {
        Json path;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"/settings", "ivlo://settings"},
        {"//a/b", "ivlo://a/b"},
        {"x?y=1", "ivlo://x?y=1"},
        {" /x", "ivlo:// /x"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"\xE2\x80\x83", std::nullopt},
    };
    Host host;
    host.open("chat");
    host.h.driver.listen("main", "deep-link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.dump());
        // Each round puts main back to minimized and hidden and the caller back on top, and drops
        // earlier events. Otherwise a later case could pass on what the first one left behind.
        ASSERT_TRUE(host.h.app.get_window("main")->minimize().ok());
        ASSERT_TRUE(host.h.app.get_window("main")->hide().ok());
        ASSERT_TRUE(host.h.app.get_window("chat")->set_always_on_top(true).ok());
        host.h.driver.clear_deliveries("main");
        auto a = host.h.call("focus_main_window", Json{{"path", c.path}}, "chat");
        ASSERT_TRUE(a->ok) << a->value.dump();
        auto main = host.h.driver.window("main");
        EXPECT_TRUE(main->visible && main->focused && !main->minimized);
        // The calling window gives up its always-on-top state, which could otherwise keep it above
        // the main window just brought up.
        EXPECT_FALSE(host.h.driver.window("chat")->always_on_top);
        auto got = host.h.driver.deliveries("main", "deep-link");
        if (!c.link) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message["payload"], Json(*c.link));
    }
}

TEST(WindowCommands, FocusMainFromMainKeepsItsAlwaysOnTopAndWithoutMainRejects) {
    {
        // In a block of its own so that this host is gone before the second one starts.
        Host host;
        ASSERT_TRUE(host.h.app.get_window("main")->set_always_on_top(true).ok());
        EXPECT_TRUE(host.h.call("focus_main_window", Json{{"path", nullptr}})->ok);
        EXPECT_TRUE(host.h.driver.window("main")->always_on_top);
    }
    Host host(without_windows());
    host.open("chat");
    auto a = host.h.call("focus_main_window", Json{{"path", "/x"}}, "chat");
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json("main window missing"));
}

TEST(WindowCommands, TheBadgeNeedsMainAndReportsWhyItCouldNotBeShown) {
    {
        Host host(without_windows());
        host.open("chat");
        // Without main the answer is null even for a count of 5, whereas the host below, which has
        // main, gets the connection error.
        for (int count : {0, 5})
            EXPECT_EQ(host.h.call("set_badge_count", Json{{"count", count}}, "chat")->value, Json(nullptr));
    }
    // The sandbox's session bus answers nothing; the real signal is tested on a real bus.
    Host host;
    auto a = host.h.call("set_badge_count", Json{{"count", 3}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json("Could not connect: No such file or directory"));
}

// ---- saving a downloaded file ----

TEST(SaveDownloadedFile, RefusesBase64ThatIsNotCanonicalBeforeAnyDialog) {
    struct Case {
        const char* in;
        const char* error;
    };
    // Offsets count from 0 and symbols are byte values, so 10 is a newline. The last two cases
    // have the right length but leftover bits that are not zero: in "QR==" the R is 17, binary
    // 010001, and its low four bits belong to no byte. "QQ==" leaves four zeros there and is the
    // accepted form of "A".
    const Case cases[] = {
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
        {"QUJDREVG\n", "Invalid symbol 10, offset 8."},
        {"QUJD QUJD", "Invalid symbol 32, offset 4."},
        {"-_==", "Invalid symbol 45, offset 0."},
        {"QQ*=", "Invalid symbol 42, offset 2."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"QQ===", "Invalid symbol 61, offset 2."},
        {"QUJD=", "Invalid symbol 61, offset 4."},
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
    };
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = host.save("x.bin", c.in);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, Json(c.error));
    }
    // Decoding comes first, so the user is never asked for a place for content that cannot be
    // saved.
    EXPECT_EQ(host.dialogs->count(), 0u);
}

TEST(SaveDownloadedFile, WritesTheDecodedBytesAtTheChosenPath) {
    struct Case {
        const char* in;
        std::string bytes;
    };
    // The lengths cover no padding, one and two padding characters, and empty input, which still
    // creates a file. The byte string has its length given because it starts with a NUL, where a
    // plain literal would end.
    const Case cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"/w==", "\xFF"},
        {"AAECAwQFBgcICQoLDA0ODw==", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)},
        {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
    };
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string path = scratch("out.bin");
        // Removed so that bytes left by the previous case cannot satisfy the check.
        fs::remove(path);
        host.dialogs->choose(path);
        auto a = host.save("out.bin", c.in);
        ASSERT_TRUE(a->ok) << a->value.dump();
        EXPECT_EQ(a->value, Json(path));
        EXPECT_EQ(*slurp(path), c.bytes);
    }
}

TEST(SaveDownloadedFile, ProposesACleanNameAndParentsTheDialogToMain) {
    struct Case {
        const char* given;
        const char* proposed;
    };
    // Both kinds of slash become hyphens and outer whitespace is trimmed. What is then empty
    // becomes "download", but "/" has already turned into "-" and stays. Characters such as ':'
    // and '*' are kept.
    const Case cases[] = {
        {"a/b\\c.pdf", "a-b-c.pdf"},         {"   ", "download"},         {"/", "-"}, {"", "download"},
        {" report 1.pdf\n", "report 1.pdf"}, {"bad:*?.txt", "bad:*?.txt"}};
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto a = host.save(c.given, "");
        EXPECT_EQ(a->value, Json(nullptr));
        // Released at the end of each round, which matters because the next save locks the same
        // mutex to record its dialog.
        std::lock_guard lk(host.dialogs->mu);
        EXPECT_EQ(host.dialogs->shown.back().default_name, c.proposed);
        ASSERT_TRUE(host.dialogs->shown.back().parent);
        EXPECT_EQ(host.dialogs->shown.back().parent->label(), "main");
    }
    Host lone(without_windows());
    lone.open("chat");
    EXPECT_EQ(lone.save("x", "QQ==", "chat")->value, Json(nullptr));
    EXPECT_FALSE(lone.dialogs->shown.back().parent);
}

TEST(SaveDownloadedFile, CancellingWritesNothing) {
    Host host;
    // Asking for a path creates the folder but not the file, so the folder exists and must still
    // be empty after the save.
    auto before = fs::path(scratch("x")).parent_path();
    auto a = host.save("x.bin", "QUJD");
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, Json(nullptr));
    EXPECT_TRUE(fs::is_empty(before));
}

TEST(SaveDownloadedFile, ReplacingAFileKeepsItsPermissionsAndFollowsALink) {
    Host host;
    std::string path = scratch("report.pdf");
    put(path, "an older and much longer content");
    chmod(path.c_str(), 0640);
    host.dialogs->choose(path);
    // "ABC" is far shorter than the old content, so a write that failed to cut the file would
    // leave a tail behind.
    EXPECT_EQ(host.save("report.pdf", "QUJD")->value, Json(path));
    EXPECT_EQ(*slurp(path), "ABC");
    EXPECT_EQ(mode_of(path), 0640u);

    std::string link = scratch("link.pdf");
    fs::create_symlink(path, link);
    host.dialogs->choose(link);
    // The answer is the path the user chose, not the link's target. The bytes go to the target,
    // and the link must remain a link.
    EXPECT_EQ(host.save("link.pdf", "QQ==")->value, Json(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*slurp(path), "A");
}

TEST(SaveDownloadedFile, ANewFileGetsTheModeTheUmaskLeaves) {
    Host host;
    std::string path = scratch("new.bin");
    host.dialogs->choose(path);
    for (mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(mask);
        // A replaced file keeps its own mode, so without this removal the later masks would have
        // no effect. The expected modes are 0644, 0600 and 0664.
        fs::remove(path);
        mode_t before = umask(mask);
        auto a = host.save("new.bin", "QUJD");
        // The umask belongs to the whole process, so it is put back before the ASSERT below can
        // leave the test.
        umask(before);
        ASSERT_TRUE(a->ok) << a->value.dump();
        EXPECT_EQ(mode_of(path), 0666u & ~mask);
    }
}

TEST(SaveDownloadedFile, AFailedWriteLeavesTheReplacedFileAsItWas) {
    Host host;
    std::string path = scratch("keep.txt");
    put(path, "precious");
    host.dialogs->choose(path);
    std::string big(4096, 'x');
    std::string b64;
    {
        // 4096 'x' bytes: "eHh4" repeated.
        for (size_t i = 0; i < big.size() / 3; ++i) b64 += "eHh4";
        // The loop adds 4096 / 3 = 1365 groups, which is 4095 bytes; this last group holds the one
        // remaining 'x'.
        b64 += "eA==";
    }
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, whose text
    // is the one expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    tiny.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto a = host.save("keep.txt", b64);
    // Restored before any check, since the limit applies to every file this process writes, not
    // just the one being saved.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json("File too large"));
    EXPECT_EQ(*slurp(path), "precious");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
}

TEST(SaveDownloadedFile, ErrorsOfTheLocationReachThePage) {
    Host host;
    struct Case {
        std::string chosen;
        const char* error;
    };
    std::string dir = scratch("a-folder");
    // The folder has content so that the check after the loop can tell an untouched folder from
    // one that was removed and made anew.
    fs::create_directories(dir + "/inside");
    const Case cases[] = {{scratch("missing/x.bin"), "No such file or directory"}, {dir, "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        host.dialogs->choose(c.chosen);
        auto a = host.save("x.bin", "QUJD");
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, Json(c.error));
    }
    EXPECT_TRUE(fs::is_directory(dir + "/inside"));
    // Here the dialog itself fails instead of being cancelled, and its error text has to reach the
    // page rather than null.
    host.dialogs->user = [](const fw::SaveDialog&) {
        return fw::Result<std::optional<std::string>>(fw::Error("the chosen location is not a file-system path"));
    };
    EXPECT_EQ(host.save("x.bin", "QUJD")->value, Json("the chosen location is not a file-system path"));
}

TEST(SaveDownloadedFile, APathThatIsNotUnicodeComesBackReadable) {
    Host host;
    std::string path = scratch("caf\xE9.txt");  // Latin-1, as some old folders are
    host.dialogs->choose(path);
    auto a = host.save("cafe.txt", "QUJD");
    ASSERT_TRUE(a->ok) << a->value.dump();
    // JSON text must be valid UTF-8, so the lone byte E9 comes back as U+FFFD. Only the answer is
    // changed: the file is created under its original bytes, as the next check shows by reading
    // that path.
    EXPECT_EQ(a->value, Json(scratch("caf\xEF\xBF\xBD.txt")));
    EXPECT_EQ(*slurp(path), "ABC");
}

TEST(SaveDownloadedFile, WaitingDialogsHoldNoWorkerThatTimersNeed) {
    Host host;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Holds each dialog open until the test sets the flag. The predicate covers spurious wake-ups
    // as well as a dialog that arrives after the flag is set.
    host.dialogs->user = [&](const fw::SaveDialog&) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return released; });
        return fw::Result<std::optional<std::string>>(std::optional<std::string>());
    };
    // More open dialogs than the pool starts with and than this machine has cores.
    std::vector<std::shared_ptr<fw::headless::Answer>> answers;
    for (int i = 0; i < 16; ++i)
        answers.push_back(
            host.h.driver.invoke("main", "save_downloaded_file", Json{{"defaultName", "x"}, {"contentsBase64", ""}}));
    // Sixteen recorded dialogs mean that all the commands have got as far as the dialog, so none
    // is still queued when the timer starts.
    ASSERT_TRUE(host.h.driver.pump_until([&] { return host.dialogs->count() == 16; }));
    std::atomic<int> ticks{0};
    auto timer = fw::spawn_every(std::chrono::milliseconds(5), std::chrono::milliseconds(5), [&] { ++ticks; });
    // The ticks can only come through if the sixteen blocked dialogs leave a thread free to run
    // the timer.
    EXPECT_TRUE(host.h.driver.pump_until([&] { return ticks.load() >= 3; }));
    timer.cancel();
    {
        // The flag is set under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep for good.
        std::lock_guard lk(mu);
        released = true;
    }
    cv.notify_all();
    // Every answer is awaited before the test returns, because the waiting dialogs use the local
    // mutex and condition variable, which are destroyed before the host.
    for (auto& a : answers) {
        ASSERT_TRUE(host.h.driver.pump_until([&] { return a->done(); }));
        EXPECT_EQ(a->value, Json(nullptr));
    }
}

}  // namespace
}  // namespace ivlo
