// The floating chat window of the real host under Xvfb: the chat shortcut
// opens it on the chat the workspace remembers in page storage, a message
// typed into it gets the fake AI server's streamed reply, a reply stopped half
// way stays stopped, a chat reopened while its reply runs picks it up, and a
// file picked in the engine's file chooser reaches the AI server.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture_fakes_process.hpp"
#include "host.hpp"
#include "token_back.hpp"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page-storage database of the app origin under the sandbox's data folder:
// the one that holds the floating windows' sign-in record.
std::string app_storage(const Sandbox& box) {
    for (const auto& e : fs::recursive_directory_iterator(box.data)) {
        if (e.path().filename() != "app_localhost_0.localstorage") continue;
        std::string q = run_shell("sqlite3 '" + e.path().string() +
                                  "' \"select count(*) from ItemTable where key = 'ivlo.floating.auth.v1'\"");
        if (q.find('1') != std::string::npos) return e.path().string();
    }
    return "";
}

// Page storage keeps its values as UTF-16 text: the hex of a blob of `text` (ASCII).
std::string utf16_hex(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += "00";
    }
    return out;
}

class ChatHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
        if (const char* shots = std::getenv("IVLO_TEST_SHOTS")) fs::create_directories(shots);
        json pieces = json::array();
        for (const char* w : {"One ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight ", "nine ", "ten."})
            pieces.push_back(w);
        // Long enough to outlast a restart of the host.
        json long_pieces = json::array();
        for (int i = 1; i <= 80; ++i) long_pieces.push_back(std::to_string(i) + " ");
        fakes = std::make_unique<Fakes>(
            box.root, json{{"pieceDelayMs", 700},
                           {"replies",
                            {{"Count to ten", {{"pieces", pieces}}}, {"Count to eighty", {{"pieces", long_pieces}}}}}});
        ASSERT_FALSE(fakes->api().empty()) << "the fakes did not start";
        fs::create_directories(state.parent_path());
        std::ofstream(state) << json{{"refreshToken", "fake-token"}, {"apiBaseUrl", fakes->api()}}.dump(2);
        if (std::getenv("IVLO_DEVTOOLS")) box.set_env("IVLO_DEVTOOLS", "1");
        start_host();
    }

    void start_host() {
        host = std::make_unique<HostProcess>(box);
        ASSERT_TRUE(eventually([&] { return mapped_main(screen.windows_of(host->pid())).has_value(); }, 60s))
            << host->log();
        hand_token_back(state, *host);
    }

    void stop_host() {
        host->signal(SIGTERM);
        ASSERT_TRUE(host->wait_exit(30s).has_value()) << host->log();
        host.reset();
    }

    std::optional<TopWindow> chat_window() {
        for (const auto& w : screen.windows_of(host->pid()))
            if (w.title == "Ivlo Chat") return w;
        return std::nullopt;
    }

    size_t chat_requests(const std::string& method, const std::string& path) {
        return fakes->requests("chat", method, path).size();
    }

    // The chat shortcut, then the window's page asking for the workspace's chats.
    TopWindow open_chat() {
        size_t lists = chat_requests("GET", "/workspaces/ws-1/chats");
        run_shell("xdotool key --clearmodifiers alt+shift+c");
        std::optional<TopWindow> w;
        EXPECT_TRUE(eventually([&] { return (w = chat_window()) && w->mapped; }, 20s)) << host->log();
        EXPECT_TRUE(eventually([&] { return chat_requests("GET", "/workspaces/ws-1/chats") > lists; }, 30s))
            << fakes->log() << host->log();
        // No window manager runs: the test gives the window the input focus.
        if (w) run_shell("xdotool windowfocus --sync " + std::to_string(w->xid));
        return w.value_or(TopWindow{});
    }

    // Makes the workspace remember `chat` as the main window's chat would: written into the
    // page storage on disk while the host is stopped, after a first opening made that storage.
    void remember_chat(const std::string& chat) {
        open_chat();
        std::this_thread::sleep_for(2s);
        stop_host();
        std::string db = app_storage(box);
        ASSERT_FALSE(db.empty()) << "no page storage of the app origin under " << box.data;
        run_shell("sqlite3 '" + db +
                  "' \"insert or replace into ItemTable values ('website.workspace.ombrel-ai.chat.ws-1', X'" +
                  utf16_hex(chat) + "')\"");
        start_host();
    }

    // The composer's right-hand button (send, or stop while a reply streams) of the 640 × 700 window.
    void click_send_or_stop(const TopWindow& w) {
        run_shell("xdotool mousemove --sync " + std::to_string(w.x + 606) + " " + std::to_string(w.y + 666) +
                  " click 1");
    }

    size_t stopped_runs() {
        size_t n = 0;
        for (const auto& e : fakes->entries()) n += e.value("event", "") == "stopped";
        return n;
    }

    Sandbox box;
    Screen screen;
    fs::path state = fs::path(box.config) / "Ombrel" / "desktop-state.json";
    std::unique_ptr<Fakes> fakes;
    std::unique_ptr<HostProcess> host;
};

TEST_F(ChatHost, TheShortcutOpensTheRememberedChatAndAMessageGetsItsStreamedReply) {
    // A first opening starts on a new conversation and leaves the page's storage on disk.
    open_chat();
    EXPECT_EQ(fakes->requests("chat", "GET", "/chats/chat-plan").size(), 0u);
    std::this_thread::sleep_for(2s);
    stop_host();
    // The main window's chat remembers a chat for the workspace.
    std::string db = app_storage(box);
    ASSERT_FALSE(db.empty()) << "no page storage of the app origin under " << box.data
                             << run_shell("find '" + box.data + "' -type f | head -50");
    run_shell("sqlite3 '" + db +
              "' \"insert or replace into ItemTable values ('website.workspace.ombrel-ai.chat.ws-1', X'" +
              utf16_hex("chat-plan") + "')\"");
    start_host();

    TopWindow w = open_chat();
    EXPECT_EQ(w.width, 640);
    EXPECT_EQ(w.height, 700);
    ASSERT_TRUE(eventually([&] { return chat_requests("GET", "/chats/chat-plan") > 0; }, 20s)) << fakes->log();
    std::this_thread::sleep_for(1s);
    screen.screenshot("chat-host-remembered");

    run_shell("xdotool type --delay 20 'What is next?' && xdotool key Return");
    std::vector<json> sent;
    ASSERT_TRUE(
        eventually([&] { return !(sent = fakes->requests("chat", "POST", "/chats/chat-plan/messages")).empty(); }, 20s))
        << fakes->log() << host->log();
    EXPECT_EQ(sent[0].value("auth", ""), "Bearer fake-token");
    EXPECT_EQ(sent[0]["body"].value("content", ""), "What is next?");
    EXPECT_EQ(sent[0]["body"].value("mode", ""), "regular");
    // Four pieces 0.7 s apart: half way through, part of the reply is on screen.
    std::this_thread::sleep_for(1800ms);
    screen.screenshot("chat-host-streaming");
    std::this_thread::sleep_for(3s);
    screen.screenshot("chat-host-replied");
    // The floating window never wrote the remembered chat.
    stop_host();
    EXPECT_NE(run_shell("sqlite3 '" + db +
                        "' \"select hex(value) from ItemTable where key = "
                        "'website.workspace.ombrel-ai.chat.ws-1'\"")
                  .find(utf16_hex("chat-plan")),
              std::string::npos);
}

TEST_F(ChatHost, AReplyStoppedHalfWayStaysStoppedAndAChatReopenedWhileItsReplyRunsPicksItUp) {
    remember_chat("chat-plan");
    TopWindow w = open_chat();
    ASSERT_TRUE(eventually([&] { return chat_requests("GET", "/chats/chat-plan") > 0; }, 20s)) << fakes->log();
    std::this_thread::sleep_for(1s);

    run_shell("xdotool type --delay 20 'Count to ten' && xdotool key Return");
    ASSERT_TRUE(eventually([&] { return chat_requests("POST", "/chats/chat-plan/messages") == 1; }, 20s))
        << fakes->log();
    // Ten pieces 0.7 s apart: the stop lands about half way.
    std::this_thread::sleep_for(3s);
    screen.screenshot("chat-host-before-stop");
    click_send_or_stop(w);
    ASSERT_TRUE(eventually([&] { return chat_requests("POST", "/chats/chat-plan/stop") == 1; }, 10s))
        << fakes->log() << host->log();
    ASSERT_TRUE(eventually([&] { return stopped_runs() == 1; }, 5s)) << fakes->log();
    for (const auto& e : fakes->entries())
        if (e.value("event", "") == "stopped") {
            EXPECT_GT(e.value("delivered", 0), 0);
            EXPECT_LT(e.value("delivered", 10), 10);
        }
    EXPECT_EQ(fakes->requests("chat", "POST", "/chats/chat-plan/stop")[0].value("auth", ""), "Bearer fake-token");
    std::this_thread::sleep_for(3s);
    screen.screenshot("chat-host-stopped");

    // A new start opens the chat as the server keeps it: nothing runs, nothing is read again.
    stop_host();
    start_host();
    size_t gets = chat_requests("GET", "/chats/chat-plan");
    w = open_chat();
    ASSERT_TRUE(eventually([&] { return chat_requests("GET", "/chats/chat-plan") > gets; }, 20s)) << fakes->log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(chat_requests("GET", "/chats/chat-plan/stream"), 0u);
    screen.screenshot("chat-host-stopped-reopened");

    // The next reply runs on while the host is gone; the chat opened again reads it to its end and marks it seen.
    run_shell("xdotool type --delay 20 'Count to eighty' && xdotool key Return");
    ASSERT_TRUE(eventually([&] { return chat_requests("POST", "/chats/chat-plan/messages") == 2; }, 20s))
        << fakes->log();
    std::this_thread::sleep_for(2s);
    stop_host();
    size_t seen = chat_requests("PATCH", "/chats/chat-plan");
    start_host();
    open_chat();
    ASSERT_TRUE(eventually([&] { return chat_requests("GET", "/chats/chat-plan/stream") == 1; }, 20s))
        << fakes->log() << host->log();
    std::this_thread::sleep_for(1s);
    screen.screenshot("chat-host-resumed");
    ASSERT_TRUE(eventually([&] { return chat_requests("PATCH", "/chats/chat-plan") > seen; }, 60s)) << fakes->log();
    EXPECT_EQ(stopped_runs(), 1u);
    screen.screenshot("chat-host-resumed-done");
}

TEST_F(ChatHost, AFilePickedInTheFileChooserReachesTheAiServer) {
    const std::string text = "A short brief for the assistant.\n";
    fs::path file = fs::path(box.root) / "brief.txt";
    std::ofstream(file) << text;
    TopWindow w = open_chat();
    std::this_thread::sleep_for(1s);
    std::vector<unsigned long> shown;
    for (const auto& t : screen.windows_of(host->pid()))
        if (t.mapped) shown.push_back(t.xid);
    // "Attach file", the first tool of the composer's bar.
    run_shell("xdotool mousemove --sync " + std::to_string(w.x + 32) + " " + std::to_string(w.y + 666) + " click 1");
    std::optional<TopWindow> chooser;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& t : screen.windows_of(host->pid()))
                if (t.mapped && std::find(shown.begin(), shown.end(), t.xid) == shown.end())
                    return (chooser = t).has_value();
            return false;
        },
        15s))
        << host->log();
    std::this_thread::sleep_for(1s);
    run_shell("xdotool windowfocus --sync " + std::to_string(chooser->xid));
    run_shell("xdotool key ctrl+l && sleep 0.5 && xdotool type --delay 20 '" + file.string() + "' && sleep 0.5");
    screen.screenshot("chat-host-chooser");
    run_shell("xdotool key Return");

    std::vector<json> uploads;
    ASSERT_TRUE(eventually(
        [&] {
            uploads.clear();
            for (const auto& e : fakes->entries())
                if (e.value("server", "") == "chat" && e.contains("fileName")) uploads.push_back(e);
            return !uploads.empty();
        },
        20s))
        << fakes->log() << host->log();
    EXPECT_EQ(uploads[0].value("fileName", ""), "brief.txt");
    EXPECT_EQ(uploads[0].value("size", 0), static_cast<int>(text.size()));
    EXPECT_EQ(uploads[0].value("contentType", ""), "text/plain");
    EXPECT_EQ(uploads[0].value("auth", ""), "Bearer fake-token");
    EXPECT_EQ(uploads[0].value("path", ""), "/chats/chat-new-1/files");
    std::this_thread::sleep_for(1s);
    screen.screenshot("chat-host-attached");
}

}  // namespace
}  // namespace hosttest
