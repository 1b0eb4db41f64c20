// The document windows of the real host under Xvfb with a window manager,
// against the loopback fakes of the product API and the collaboration server:
// the document shortcut opens the floating window, which starts on the last
// document; a pop-out shows its one document. The host runs in this process;
// what a page shows is read back through the page's own bridge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "capture_fakes_process.hpp"
#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "fw/shortcuts.hpp"
#include "host.hpp"
#include "in_process.hpp"
#include "lib.hpp"

namespace {

using namespace std::chrono_literals;
using hosttest::env_or_empty;
using hosttest::Fakes;
using inprocess::Host;
using inprocess::run;
using inprocess::shot;
using inprocess::wait_for;

constexpr const char* kLaunchPlan = "0f8fad5b-d9cb-469f-a165-70867728950e";    // a crdt document of the fakes
constexpr const char* kReadingNotes = "7c9e6679-7425-40de-944b-e07fc1f90ae7";  // a linear one
constexpr const char* kMoodboard = "3b241101-e2bb-4255-8caf-4136c566a962";     // a document with a picture

class DocumentHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fw::Json options{{"collabPort", std::stoi(env_or_empty("IVLO_FAKE_COLLAB_PORT"))}};
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
            "ADocumentWithAPictureShowsIt")
            options["documents"] =
                fw::Json::array({{{"id", kMoodboard},
                                  {"title", "Moodboard"},
                                  {"syncModel", "linear"},
                                  {"content", "# Moodboard\n\nThe cover:\n\n![Cover](media/ws-1/cover.png)"}}});
        fakes = std::make_unique<Fakes>(inprocess::sandbox(), options);
        ASSERT_TRUE(fakes->started()) << "the fakes did not start";
    }
    std::unique_ptr<Fakes> fakes;
};

TEST_F(DocumentHost, TheShortcutOpensTheFloatingWindowOnTheLastDocument) {
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        run("xdotool key --clearmodifiers alt+shift+d");
        ASSERT_TRUE(wait_for([&] { return h.visible("document"); })) << "the document window never showed";
        // A first opening has no last document: the picker, filled from the fake library.
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds(
                    "document",
                    fmt::format("!!document.querySelector('.ivlo-doc-row[data-item-id=\"{}\"]')", kLaunchPlan));
            },
            30s))
            << fakes->log();
        h.click("document", fmt::format(".ivlo-doc-row[data-item-id=\"{}\"]", kLaunchPlan));
        ASSERT_TRUE(wait_for(
            [&] { return h.page_holds("document", "!!document.querySelector('.cm-editor[data-synced]')"); }, 30s))
            << fakes->log();
        // Hidden by the same shortcut, then gone as the idle reaper would leave it: the next
        // opening loads a new page, which starts on the document used last.
        run("xdotool key --clearmodifiers alt+shift+d");
        ASSERT_TRUE(wait_for([&] { return !h.visible("document"); })) << "the second press did not hide the window";
        (void)h.app.post_and_wait<bool>([&]() -> fw::Result<bool> {
            if (auto w = h.app.get_window("document")) (void)w->destroy();
            return true;
        });
        ASSERT_TRUE(wait_for([&] { return !h.app.get_window("document"); }));
        size_t reads = fakes->requests("api", "GET", fmt::format("/notes/{}/content", kLaunchPlan)).size();
        size_t lists = fakes->requests("api", "GET", "/workspaces/ws-1/mobile/library").size();
        run("xdotool key --clearmodifiers alt+shift+d");
        ASSERT_TRUE(wait_for([&] { return h.visible("document"); }));
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds(
                    "document",
                    fmt::format(
                        "!!document.querySelector('.ivlo-doc-editor[data-item-id=\"{}\"] .cm-editor[data-synced]')",
                        kLaunchPlan));
            },
            30s))
            << fakes->log();
        EXPECT_EQ(h.probe("document", "document.querySelector('.ivlo-topbar-title span').textContent"),
                  fw::Json("Launch plan"));
        EXPECT_EQ(h.probe("document", "!!document.querySelector('.ivlo-doc-picker')"), fw::Json(false));
        EXPECT_EQ(h.probe("document", "!!document.querySelector('[aria-label=\"Back to documents\"]')"),
                  fw::Json(true));
        EXPECT_GT(fakes->requests("api", "GET", fmt::format("/notes/{}/content", kLaunchPlan)).size(), reads);
        EXPECT_GT(fakes->requests("api", "GET", "/workspaces/ws-1/mobile/library").size(), lists)
            << "the list is prefetched";
        // Typing goes to the room: real keys into the focused editor.
        h.click("document", ".cm-content");
        run("xdotool key --clearmodifiers ctrl+End sleep 0.2 type --delay 30 ' Typed in the host.'");
        ASSERT_TRUE(wait_for([&] {
            return h.page_holds("document",
                                "document.querySelector('.cm-content').textContent.endsWith('Typed in the host.')");
        })) << fakes->log();
        std::this_thread::sleep_for(500ms);
        shot("document-window-last.png");
        // The token went to the collaboration fake in the socket address, and never into the page's log.
        size_t sockets = 0;
        for (const auto& e : fakes->entries())
            if (e.value("server", "") == "collab" && e.value("method", "") == "WS") {
                ++sockets;
                EXPECT_EQ(e.value("tokenMatches", false), true);
                EXPECT_EQ(e["params"], fw::Json::array({"sessionId", "baggage", "token"}));
            }
        EXPECT_GE(sockets, 2u);
    });
}

TEST_F(DocumentHost, APopOutShowsItsOneDocument) {
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        // As the web client's document pop-out control asks for one.
        auto opened = h.probe("main", fmt::format("window.__DESKTOP_INTERNALS__.invoke('open_item_window', "
                                                  "{{ kind: 'document', id: '{}', title: 'Reading notes' }})",
                                                  kReadingNotes));
        ASSERT_TRUE(opened) << "no answer to open_item_window";
        std::string label = std::string("document-") + kReadingNotes;
        ASSERT_TRUE(wait_for([&] { return h.visible(label); })) << "the pop-out never showed";
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds(label,
                                    fmt::format("!!document.querySelector('.ivlo-doc-editor[data-item-id=\"{}\"] "
                                                ".ivlo-doc-live[data-mode=\"linear\"] .cm-content')",
                                                kReadingNotes));
            },
            30s))
            << fakes->log();
        EXPECT_EQ(h.probe(label, "document.querySelector('.ivlo-topbar-title span').textContent"),
                  fw::Json("Reading notes"));
        EXPECT_EQ(h.probe(label,
                          "[!!document.querySelector('[aria-label=\"Back to documents\"]'), "
                          "!!document.querySelector('[aria-label=\"Close window\"]'), "
                          "!!document.querySelector('.ivlo-doc-picker')]"),
                  fw::Json::array({false, true, false}));
        // A linear document is saved whole over the hash it was loaded at.
        h.click(label, ".cm-content");
        run("xdotool key --clearmodifiers ctrl+End sleep 0.2 type --delay 30 ' Noted in the pop-out.'");
        ASSERT_TRUE(wait_for([&] {
            for (const auto& e : fakes->entries())
                if (e.value("path", "") == "/workspace-items/markdown" && e["body"].is_object() &&
                    e["body"].value("content", "").ends_with("Noted in the pop-out."))
                    return true;
            return false;
        })) << fakes->log();
        std::this_thread::sleep_for(300ms);
        shot("document-popout.png");
        h.click(label, "[aria-label=\"Close window\"]");
        EXPECT_TRUE(wait_for([&] { return !h.app.get_window(label); })) << "the close button did not close the pop-out";
    });
}

TEST_F(DocumentHost, ADocumentWithAPictureShowsIt) {
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        ASSERT_TRUE(h.probe("main", fmt::format("window.__DESKTOP_INTERNALS__.invoke('open_item_window', "
                                                "{{ kind: 'document', id: '{}', title: 'Moodboard' }})",
                                                kMoodboard)));
        std::string label = std::string("document-") + kMoodboard;
        ASSERT_TRUE(wait_for([&] { return h.visible(label); })) << "the pop-out never showed";
        // Shown under the host's content policy: the picture has loaded and has its size.
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds(
                    label, "(document.querySelector('.ivlo-doc-live .cm-doc-image img')?.naturalWidth ?? 0) > 0");
            },
            30s))
            << fakes->log();
        EXPECT_EQ(h.probe(label,
                          "(() => { const b = document.querySelector('.cm-doc-image img').getBoundingClientRect();"
                          " return b.width > 100 && b.height > 50; })()"),
                  fw::Json(true));
        auto asks = fakes->requests("api", "POST", fmt::format("/notes/{}/media/read-url", kMoodboard));
        ASSERT_EQ(asks.size(), 1u) << fakes->log();
        EXPECT_EQ(
            asks[0]["body"],
            (fw::Json{{"storagePath", "media/ws-1/cover.png"}, {"workspaceId", "ws-1"}, {"workspaceSlug", "acme"}}));
        EXPECT_EQ(asks[0].value("auth", ""), "Bearer fake-token");
        // A real pointer over the window makes it draw, as a person looking at it would.
        h.click(label, ".ivlo-topbar-title");
        std::this_thread::sleep_for(1500ms);
        shot("document-picture.png");
    });
}

}  // namespace

// A private home for the host (state files, page storage, the instance socket) and a window manager.
int main(int argc, char** argv) { return inprocess::run_sandboxed(argc, argv, "document-host"); }
