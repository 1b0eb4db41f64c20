// The main window's workspace shell in the real host under Xvfb with a window
// manager, against the loopback fakes serving the demo data set: real clicks
// on the sidebar and the panes open the board, product, chat and document
// windows, and the community view shows the unread count in the title. The
// host runs in this process; what a page shows is read back through the
// page's own bridge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture_fakes_process.hpp"
#include "in_process.hpp"

namespace {

using namespace std::chrono_literals;
using hosttest::env_or_empty;
using hosttest::Fakes;
using inprocess::Host;
using inprocess::shot;
using inprocess::wait_for;

constexpr const char* kLaunchPlan = "0f8fad5b-d9cb-469f-a165-70867728950e";  // a document of the demo data set

class WorkspaceHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes = std::make_unique<Fakes>(inprocess::sandbox(),
                                        fw::Json{{"collabPort", std::stoi(env_or_empty("IVLO_FAKE_COLLAB_PORT"))}});
        ASSERT_TRUE(fakes->started()) << "the fakes did not start";
    }
    std::unique_ptr<Fakes> fakes;
};

// The selector of the sidebar row of `kind` whose text is `text`, and of a control in it.
std::string row(const std::string& kind, const std::string& text, const std::string& inner = "") {
    return fmt::format(
        "[...document.querySelectorAll('.ivlo-sidebar-row[data-kind=\"{}\"]')].find((r) => r.textContent.includes({}))"
        "{}",
        kind, fw::Json(text).dump(), inner.empty() ? "" : fmt::format(".querySelector({})", fw::Json(inner).dump()));
}

TEST_F(WorkspaceHost, TheSidebarAndPanesOpenEveryKindOfWindow) {
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        // The reload after the sign-in stays on the sign-in page; the workspace is at the root.
        ASSERT_TRUE(h.probe("main", "(setTimeout(() => location.assign('/'), 0), true)"));
        ASSERT_TRUE(
            wait_for([&] { return h.page_holds("main", "!!document.querySelector('.ivlo-sidebar-nav')"); }, 30s))
            << h.probe("main", "[location.href, document.body.innerText]").value_or(fw::Json()).dump() << "\n"
            << fakes->log();
        EXPECT_EQ(h.probe("main", "location.pathname"), fw::Json("/w/acme"));
        // Marks each row's element, so that a real click can find it by selector.
        ASSERT_TRUE(h.probe("main", "(" + row("board", "Ideas", ".ivlo-row-action") + ".id = 't-board', " +
                                        row("chat", "Plan for May", "button") + ".id = 't-chat', " +
                                        row("document", "Launch plan", "button") + ".id = 't-doc', " +
                                        row("product", "Brand kit guide", "a") + ".id = 't-product', " +
                                        row("community", "Acme Creators Club", "a") + ".id = 't-community', true)"));
        shot("workspace-main.png");

        // The first window opens from a real click; later ones may cover the main window.
        h.click("main", "#t-board");
        ASSERT_TRUE(wait_for([&] { return h.visible("board-board-1"); }, 20s)) << "the board window never showed";
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("board-board-1",
                                    "document.querySelector('.ivlo-pane-title')?.textContent === 'Ideas'");
            },
            20s));
        EXPECT_EQ(h.probe("board-board-1", "!!document.querySelector('.ivlo-sidebar')"), fw::Json(false));
        // The main window announced its workspace; the board window records none.
        EXPECT_EQ(fakes->requests("api", "PUT", "/me/last-active-workspace").size(), 1u);

        h.press("main", "#t-chat");
        ASSERT_TRUE(wait_for([&] { return h.visible("chat-chat-plan"); }, 20s)) << "the chat pop-out never showed";
        h.press("main", "#t-doc");
        std::string doc = std::string("document-") + kLaunchPlan;
        ASSERT_TRUE(wait_for([&] { return h.visible(doc); }, 20s)) << "the document pop-out never showed";

        // A product shows in place; its pop-out button opens its own window.
        h.press("main", "#t-product");
        ASSERT_TRUE(
            wait_for([&] { return h.page_holds("main", "location.pathname === '/w/acme/download/prod-guide'"); }));
        ASSERT_TRUE(wait_for(
            [&] { return h.page_holds("main", "!!document.querySelector('.ivlo-pane .ivlo-popout-button')"); }));
        h.press("main", ".ivlo-pane .ivlo-popout-button");
        ASSERT_TRUE(wait_for([&] { return h.visible("product-prod-guide"); }, 20s))
            << "the product window never showed";
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("product-prod-guide",
                                    "document.querySelector('.ivlo-pane-title')?.textContent === 'Brand kit guide'");
            },
            20s));

        // The community view carries the unread count in the main window's title.
        h.press("main", "#t-community");
        ASSERT_TRUE(wait_for([&] { return h.page_holds("main", "document.title.startsWith('(7) ')"); }, 20s))
            << fakes->log();
        std::this_thread::sleep_for(1s);
        shot("workspace-windows.png");
        EXPECT_FALSE(fakes->requests("api", "GET", "/communities/unread").empty());
    });
}

TEST_F(WorkspaceHost, TheOpenChatWindowFollowsTheWorkspaceMainMovesTo) {
    // A second workspace beside the demo's.
    fakes.reset();
    fw::Json two = {{"workspaces",
                     {{{"id", "ws-1"}, {"slug", "acme"}, {"name", "Acme Studio"}, {"rootOmbrelItemId", "root-1"}},
                      {{"id", "ws-2"}, {"slug", "studio"}, {"name", "Side Studio"}, {"rootOmbrelItemId", "root-2"}}}},
                    {"sidebars", fw::Json::object()}};
    fakes = std::make_unique<Fakes>(
        inprocess::sandbox(),
        fw::Json{{"collabPort", std::stoi(env_or_empty("IVLO_FAKE_COLLAB_PORT"))}, {"demo", two}});
    ASSERT_TRUE(fakes->started()) << "the fakes did not start";
    auto chats_of = [&](const std::string& ws) {
        return fakes->requests("chat", "GET", "/workspaces/" + ws + "/chats").size();
    };
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        ASSERT_TRUE(h.probe("main", "(setTimeout(() => location.assign('/w/acme'), 0), true)"));
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("main", "document.querySelector('.ivlo-workspace')?.dataset.workspace === 'acme'");
            },
            30s))
            << h.probe("main", "[location.href, document.body.innerText]").value_or(fw::Json()).dump() << "\n"
            << fakes->log();

        inprocess::run("xdotool key --clearmodifiers alt+shift+c");
        ASSERT_TRUE(wait_for([&] { return h.visible("chat"); }, 20s)) << "the chat window never showed";
        ASSERT_TRUE(wait_for([&] { return chats_of("ws-1") > 0; }, 30s)) << fakes->log();
        // Marks the page, so that a reload would show.
        ASSERT_TRUE(h.probe("chat", "(window.__sameChatPage = true)"));
        EXPECT_EQ(chats_of("ws-2"), 0u);

        // The main window moves to the other workspace while the chat window stays open.
        ASSERT_TRUE(h.probe("main", "(setTimeout(() => location.assign('/w/studio'), 0), true)"));
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("main",
                                    "document.querySelector('.ivlo-workspace')?.dataset.workspace === 'studio'");
            },
            30s))
            << h.probe("main", "[location.href, document.body.innerText]").value_or(fw::Json()).dump();
        // The chat window (not the capture window the host prepares meanwhile) reads the other workspace's chats.
        EXPECT_TRUE(wait_for([&] { return chats_of("ws-2") > 0; }, 20s)) << fakes->log();
        EXPECT_TRUE(h.visible("chat"));
        EXPECT_TRUE(h.page_holds("chat", "window.__sameChatPage === true"));
        inprocess::shot("workspace-chat-followed.png");
    });
}

}  // namespace

int main(int argc, char** argv) { return inprocess::run_sandboxed(argc, argv, "workspace-host"); }
