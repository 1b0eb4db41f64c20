// The floating chat's credit meter in the real host under Xvfb with a window
// manager, against the loopback fakes (the AI fake answers the billing record):
// a real click on the mode button shows the workspace's credits in the menu's
// footer, and "View Usage" brings the hidden main window up on the usage tab of
// its settings. The host runs in this process; what a page shows is read back
// through the page's own bridge.
#include <gtest/gtest.h>

#include "capture_fakes_process.hpp"
#include "in_process.hpp"

namespace {

using namespace std::chrono_literals;
using hosttest::Fakes;
using inprocess::Host;
using inprocess::shot;
using inprocess::wait_for;

TEST(ChatCreditsHost, TheModeMenuShowsTheCreditMeterAndViewUsageBringsMainUpOnTheUsageTab) {
    Fakes fakes(inprocess::sandbox(), fw::Json{{"billing", {{"creditAllowance", 800}, {"creditsUsed", 200}}}});
    ASSERT_TRUE(fakes.started()) << "the fakes did not start";
    Host host;
    host.run_with([&](Host& h) {
        h.sign_in();
        // The main window shows the workspace, which the chat then opens in.
        ASSERT_TRUE(h.probe("main", "(setTimeout(() => location.assign('/w/acme'), 0), true)"));
        ASSERT_TRUE(
            wait_for([&] { return h.page_holds("main", "!!document.querySelector('.ivlo-sidebar-nav')"); }, 30s))
            << fakes.log();

        inprocess::run("xdotool key --clearmodifiers alt+shift+c");
        ASSERT_TRUE(wait_for([&] { return h.visible("chat"); }, 20s)) << "the chat window never showed";
        ASSERT_TRUE(wait_for([&] { return h.page_holds("chat", "!!document.querySelector('.ivlo-chat-mode')"); }, 30s))
            << fakes.log();
        // Main out of the way, as after the user closed it.
        h.app.post([a = h.app] {
            if (auto m = a.get_window("main")) (void)m->hide();
        });
        ASSERT_TRUE(wait_for([&] { return !h.visible("main"); }));

        h.click("chat", ".ivlo-chat-mode");
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("chat", "!!document.querySelector('.ivlo-chat-credits-meter')?.checkVisibility()");
            },
            10s))
            << fakes.log();
        auto meter = h.probe("chat",
                             "(() => { const m = document.querySelector('.ivlo-chat-credits-meter');"
                             " return [m.getAttribute('aria-valuenow'), m.getAttribute('aria-valuemax'),"
                             " document.querySelector('.ivlo-chat-credits-count').textContent]; })()");
        EXPECT_EQ(meter, (fw::Json{"200", "800", "200 of 800 used"}));
        auto reads = fakes.requests("chat", "GET", "/workspaces/ws-1/billing");
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads[0].value("auth", ""), "Bearer fake-token");
        // Painted a little after the page has it, on a busy machine.
        std::this_thread::sleep_for(2s);
        shot("chat-credits-menu.png");

        h.click("chat", ".ivlo-chat-credits-usage");
        ASSERT_TRUE(wait_for([&] { return h.visible("main"); }, 10s)) << "View Usage left main hidden";
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds(
                    "main",
                    "document.querySelector('.ivlo-settings:not([hidden]) [role=tab][aria-selected=true]')"
                    "?.dataset.tab === 'usage'");
            },
            20s))
            << h.probe("main", "[location.href, document.body.innerText]").value_or(fw::Json()).dump();
        EXPECT_EQ(h.probe("main", "location.pathname"), fw::Json("/w/acme/home"));
        // The menu closed behind its action.
        EXPECT_EQ(h.probe("chat", "!!document.querySelector('.ivlo-chat-mode-menu')"), fw::Json(false));
        shot("chat-credits-usage.png");
    });
}

}  // namespace

int main(int argc, char** argv) { return inprocess::run_sandboxed(argc, argv, "chat-credits-host"); }
