// The capture window of the real host under Xvfb: the
// global shortcut opens it with the clipboard's text, a capture reaches the
// fake product API, and dictation through WebKit's generated microphone comes
// back from the fake AI server as words in the composer.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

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

// Owns the X clipboard with a text, as an editor the user copied from would.
class ClipboardOwner {
  public:
    explicit ClipboardOwner(std::string text) : text_(std::move(text)) {
        thread_ = std::thread([this] {
            gtk_init(nullptr, nullptr);
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text_.c_str(), -1);
            ready_ = true;
            gtk_main();
        });
        eventually([&] { return ready_.load(); }, 10s);
    }
    ~ClipboardOwner() {
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        thread_.join();
    }

  private:
    std::string text_;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

class CaptureHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
        if (const char* shots = std::getenv("IVLO_TEST_SHOTS")) fs::create_directories(shots);
        fakes = std::make_unique<Fakes>(box.root, json{{"transcript", "world"}});
        ASSERT_FALSE(fakes->api().empty()) << "the fakes did not start";
        fs::create_directories(fs::path(box.config) / "Ombrel");
        std::ofstream(fs::path(box.config) / "Ombrel" / "desktop-state.json")
            << json{{"refreshToken", "fake-token"}, {"apiBaseUrl", fakes->api()}}.dump(2);
        box.set_env("IVLO_MOCK_CAPTURE_DEVICES", "1");
        // Page console lines on the test's output when asked for.
        if (std::getenv("IVLO_DEVTOOLS")) box.set_env("IVLO_DEVTOOLS", "1");
        host = std::make_unique<HostProcess>(box);
        ASSERT_TRUE(eventually([&] { return mapped_main(screen.windows_of(host->pid())).has_value(); }, 60s))
            << host->log();
        hand_token_back(fs::path(box.config) / "Ombrel" / "desktop-state.json", *host);
    }

    std::optional<TopWindow> capture_window() {
        for (const auto& w : screen.windows_of(host->pid()))
            if (w.title == "Ivlo Capture") return w;
        return std::nullopt;
    }

    // Opens the window with the capture shortcut and waits for its page's session.
    TopWindow open_capture() {
        size_t boots = fakes->requests("api", "GET", "/capture/bootstrap").size();
        run_shell("xdotool key --clearmodifiers alt+shift+k");
        std::optional<TopWindow> w;
        EXPECT_TRUE(eventually([&] { return (w = capture_window()) && w->mapped; }, 20s)) << host->log();
        EXPECT_TRUE(eventually([&] { return fakes->requests("api", "GET", "/capture/bootstrap").size() > boots; }, 20s))
            << fakes->log();
        std::this_thread::sleep_for(1500ms);  // the reseed and the first paint after the bootstrap
        // No window manager runs: the test gives the window the input focus (microphone access waits for it).
        if (w) {
            run_shell("xdotool windowfocus --sync " + std::to_string(w->xid));
            run_shell("xdotool mousemove --sync " + std::to_string(w->x + w->width / 2) + " " +
                      std::to_string(w->y + 20));
        }
        return w.value_or(TopWindow{});
    }

    std::string saved_markdown() {
        std::vector<json> made;
        eventually([&] { return !(made = fakes->requests("api", "POST", "/workspace-items/markdown")).empty(); }, 20s);
        return made.empty() ? std::string("(nothing saved)") : made.back()["body"].value("content", "");
    }

    Sandbox box;
    Screen screen;
    std::unique_ptr<Fakes> fakes;
    std::unique_ptr<HostProcess> host;
};

TEST_F(CaptureHost, TheShortcutOpensTheClipboardTextAndSavesItToTheApi) {
    ClipboardOwner clip("Call <b>the</b> printer shop");
    TopWindow w = open_capture();
    screen.screenshot("capture-host-seeded");
    run_shell("xdotool key --clearmodifiers ctrl+Return");
    EXPECT_EQ(saved_markdown(), "Call <b>the</b> printer shop") << fakes->log() << host->log();
    auto made = fakes->requests("api", "POST", "/workspace-items/markdown");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().value("auth", ""), "Bearer fake-token");
    EXPECT_EQ(made.back()["body"].value("workspaceId", ""), "ws-1");
    // A capture hides the window.
    EXPECT_TRUE(eventually(
        [&] {
            auto c = capture_window();
            return c && !c->mapped;
        },
        10s));
}

TEST_F(CaptureHost, DictationWithTheFakeMicrophoneAddsTheTranscribedWords) {
    ClipboardOwner clip("Hello");
    TopWindow w = open_capture();
    // The microphone sits left of the 28 px capture button at the right end of the bottom row.
    int x = w.x + w.width - 58, y = w.y + 231;
    run_shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    std::this_thread::sleep_for(3s);
    screen.screenshot("capture-host-recording");
    run_shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    std::vector<json> calls;
    ASSERT_TRUE(
        eventually([&] { return !(calls = fakes->requests("ai", "POST", "/chats/transcribe-voice")).empty(); }, 20s))
        << fakes->log() << host->log();
    EXPECT_EQ(calls[0].value("auth", ""), "Bearer fake-token");
    EXPECT_GE(calls[0].value("size", 0), 1024);
    std::this_thread::sleep_for(500ms);
    screen.screenshot("capture-host-transcribed");
    run_shell("xdotool key --clearmodifiers ctrl+Return");
    EXPECT_EQ(saved_markdown(), "Hello world") << fakes->log();
}

TEST_F(CaptureHost, ADocumentKindCaptureShowsAStyledTitleAndSavesItAsAHeading) {
    ClipboardOwner clip("   ");
    TopWindow w = open_capture();
    // The kind toggle sits left of the destination button, right of the tag button.
    int x = w.x + w.width - 175, y = w.y + 231;
    run_shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    std::this_thread::sleep_for(800ms);
    screen.screenshot("capture-host-document-kind");
    run_shell("xdotool type --delay 40 'Launch plan'");
    std::this_thread::sleep_for(300ms);
    screen.screenshot("capture-host-document-kind-typed");
    run_shell("xdotool key --clearmodifiers ctrl+Return");
    EXPECT_EQ(saved_markdown(), "# Launch plan") << fakes->log() << host->log();
    auto made = fakes->requests("api", "POST", "/workspace-items/markdown");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back()["body"].value("presentation", ""), "document");
}

}  // namespace
}  // namespace hosttest
