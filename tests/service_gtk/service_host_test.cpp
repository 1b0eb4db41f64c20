// The publishing service's session web view in the real host against the
// services' fakes: the profile read through the page title, a late answer
// kept from the next call, the sign-in window's page and session across a
// close and a restart, and the developer probe of main's content policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "context/settings.hpp"
#include "host.hpp"
#include "service_host.hpp"

namespace svctest {
namespace {

// The page the sign-in ends on, and the address the view must still have after it was closed and
// shown again.
constexpr const char* kHome = "https://substack.com/home";
constexpr const char* kControlHost = IVLO_SETTING_CSP_PROBE_CONTROL_HOST;
constexpr const char* kStorageUrl = IVLO_SETTING_CSP_PROBE_STORAGE_URL;

std::string storage_host() {
    std::string u = kStorageUrl;
    auto from = u.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    return u.substr(from, u.find('/', from) - from);
}

using hosttest::eventually;

// Counts by path alone, on whatever host. With no session given both kinds count, and an entry
// that does not say is taken as having none.
size_t count_requests(const std::string& path, std::optional<bool> session = std::nullopt) {
    size_t n = 0;
    Json all = ServiceFakes::requests();
    // A log that cannot be read as a list counts as no requests, so a caller that polls simply
    // goes on waiting.
    if (!all.is_array()) return 0;
    for (const auto& r : all)
        n += r.value("path", "") == path && (!session || r.value("session", false) == *session);
    return n;
}

// What the user does in the shown window: signs in, and lands on the home page.
void sign_in(Driver& d) {
    // The view must exist already, so a read or a connect has to come first. A failed ASSERT
    // leaves only this helper, and the caller's callback goes on.
    auto view = d.app().get_window("ivlo-substack");
    ASSERT_TRUE(view);
    // Earlier home requests with a session stay in the log, so the wait below looks for a rise
    // above this count.
    size_t before = count_requests("/home", true);
    ASSERT_TRUE(view->navigate("https://substack.com/sign-in?as=ann").ok());
    ASSERT_TRUE(eventually([&] { return count_requests("/home", true) > before; }, 30s));
}

// Takes the inner answer out of the command's envelope. The two ok flags differ: the outer one
// says the command worked, the inner one that a signed-in profile was found. A missing value
// becomes null.
Json profile(const Json& answer) { return answer.value("value", Json()); }

// Searches the windows of this very process, where the host runs. A hidden window is not mapped
// and so does not count, which is how the tests see a close.
std::optional<hosttest::TopWindow> mapped_titled(hosttest::Screen& screen, const std::string& title) {
    for (const auto& w : screen.windows_of(getpid()))
        if (w.mapped && w.title == title) return w;
    return std::nullopt;
}

class ServiceSession : public ::testing::Test {
protected:
    // The folder is kept because the restart test hands it to a child process.
    void SetUp() override {
        root = prepare_folders();
        ASSERT_TRUE(fakes.ok()) << "the services' fakes did not start";
    }
    ServiceFakes fakes;
    std::string root;
};

// White space that the engine would collapse in a title, inside a value read
// from the service: it must come back as the service wrote it.
TEST_F(ServiceSession, TheProfileReadCarriesTheAnswerBackThroughThePageTitleAndMarksTheServiceConnected) {
    const std::string name = "Ann  \tLee\n  Jr";
    ServiceFakes::account({{"id", 7},
                           {"handle", "ann"},
                           {"name", name},
                           {"photo_url", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"}});
    std::optional<Json> signed_out, signed_in, status;
    std::vector<Json> heard_signed_out, heard;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // Listening starts before the first read, so that a status event sent by the signed-out
        // read would be heard too.
        d.hear_in_main("substack-status");
        signed_out = d.invoke("substack_read_profile");
        heard_signed_out = d.heard("substack-status");
        sign_in(d);
        signed_in = d.invoke("substack_read_profile");
        // The event may reach the page after the command's answer, so it is given time. If it
        // never comes, the count below fails.
        eventually([&] { return !d.heard("substack-status").empty(); }, 10s);
        heard = d.heard("substack-status");
        status = d.invoke("substack_status");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(signed_out);
    // Being signed out is not an error: the command succeeds, and the answer has each field
    // present and null, the error included.
    EXPECT_EQ(*signed_out, (Json{{"ok", true},
                                 {"value",
                                  {{"ok", false},
                                   {"userId", nullptr},
                                   {"handle", nullptr},
                                   {"name", nullptr},
                                   {"avatarUrl", nullptr},
                                   {"error", nullptr}}}}));
    EXPECT_TRUE(heard_signed_out.empty()) << "no status change for a signed-out read";
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(profile(*signed_in), (Json{{"ok", true},
                                         {"userId", "7"},
                                         {"handle", "ann"},
                                         {"name", name},
                                         {"avatarUrl", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"},
                                         {"error", nullptr}}));
    // One read that connects must send one event, not one for each step.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].value("connected", false), true);
    EXPECT_EQ(heard[0]["reconnectLanes"], Json::array());
    ASSERT_TRUE(status);
    // The status command and the event must tell the page the same thing, so the whole objects are
    // compared.
    EXPECT_EQ(status->value("value", Json()), heard[0]);
}

// The first read waits on an answer that comes after its deadline; the second
// read is under way when that answer reaches the title, and must not take it.
TEST_F(ServiceSession, ATimedOutReadsLateAnswerNeverReachesTheNextRead) {
    std::optional<Json> first, second;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        ASSERT_TRUE(d.invoke("substack_read_profile"));  // creates the view
        sign_in(d);
        // Held back for 17 seconds, so that the read gives up first. The answer names another
        // account, which shows at once if the next read takes it.
        ServiceFakes::route({{"host", "substack.com"},
                             {"path", "/api/v1/user/profile/self"},
                             {"delayMs", 17000},
                             {"body", {{"id", 1}, {"handle", "late"}, {"name", "Late"}}}});
        // The 40 seconds outlast the delayed answer, so what comes back is the host's own timeout
        // and not the test giving up on the command.
        first = d.invoke("substack_read_profile", Json::object(), 40s);
        // With no body given, the answer is the signed-in account's again. The 4 seconds keep this
        // read open: the late answer falls inside it if the first read gave up after 13 seconds or
        // more, since 17 less 13 is 4.
        ServiceFakes::route({{"host", "substack.com"}, {"path", "/api/v1/user/profile/self"}, {"delayMs", 4000}});
        second = d.invoke("substack_read_profile", Json::object(), 40s);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(profile(*first).value("ok", true), false);
    EXPECT_EQ(profile(*first)["error"], "webview call timed out");
    ASSERT_TRUE(second);
    EXPECT_EQ(profile(*second)["handle"], "ann");
}

TEST_F(ServiceSession, TheSignInWindowKeepsItsPageAndSessionWhenClosedAndAfterARestart) {
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    std::optional<Json> connected, again;
    bool shown = false, hidden_by_close = false, shown_again = false, alive = false;
    std::string url_after;
    size_t homes_before = 0, homes_after = 0;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // Here the connect command opens the view, so no profile read is needed before the
        // sign-in.
        connected = d.invoke("substack_connect");
        shown = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        sign_in(d);
        // Looked up again after the sign-in, because the window's id is needed to ask for the
        // close.
        auto w = mapped_titled(screen, "Substack");
        ASSERT_TRUE(w);
        // Taken once the sign-in has landed, so any later home request could only come from a
        // reload.
        homes_before = count_requests("/home");
        ASSERT_TRUE(screen.request_close(w->xid));
        hidden_by_close = eventually([&] { return !mapped_titled(screen, "Substack"); }, 20s);
        // Asked while the window is hidden: the view must still be registered with the application
        // although the screen no longer shows it.
        alive = d.app().get_window("ivlo-substack").has_value();
        again = d.invoke("substack_connect");
        shown_again = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        std::this_thread::sleep_for(1s);  // a reload, if one came, would have asked by now
        homes_after = count_requests("/home");
        if (auto v = d.app().get_window("ivlo-substack")) url_after = v->url().value_or("");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden_by_close);
    EXPECT_TRUE(alive) << "a close hides the view, it does not end it";
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(shown_again);
    EXPECT_EQ(url_after, kHome);
    EXPECT_EQ(homes_after, homes_before) << "shown again without a reload";

    // Runs after the first host has ended, so only the folders carry the session over. The fixture
    // still holds the fakes, which the child needs.
    EXPECT_EQ(run_child("ServiceSecondStart.DISABLED_OnTheSameFoldersIsStillSignedIn", root), 0);
}

// Run by the test above as a child process on its folders, with its fakes.
TEST(ServiceSecondStart, DISABLED_OnTheSameFoldersIsStillSignedIn) {
    // If started by hand without the variable, the test fails here instead of running on folders
    // that hold no session.
    const char* root = std::getenv("IVLO_SERVICE_ROOT");
    ASSERT_TRUE(root && *root);
    prepare_folders(std::string(root));
    // The log already holds the parent's reads with a session, so only a rise above this count
    // shows that the new process sent one itself.
    size_t with_session = count_requests("/api/v1/user/profile/self", true);
    std::optional<Json> read;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        read = d.invoke("substack_read_profile");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(read);
    // Nothing signs in here, so the session can only have come from what the first start left in
    // the folders.
    EXPECT_EQ(profile(*read).value("ok", false), true) << read->dump();
    EXPECT_EQ(profile(*read)["handle"], "ann");
    EXPECT_GT(count_requests("/api/v1/user/profile/self", true), with_session);
}

// Under the real policy of main's page: the control host is refused by the
// policy; the object store is not (without a network its fetch fails anyway).
TEST_F(ServiceSession, TheDebugSwitchShowsTheViewAndProbesMainsPolicyInItsConsole) {
    // Set before the host starts, and removed after the run so that later tests in the same
    // process do not get the debug view.
    setenv("IVLO_SUBSTACK_DEBUG", "", 1);
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    bool shown = false;
    std::vector<Json> lines, refused;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // Puts a wrapper round console.warn that passes each line to the test and then on to the
        // original, which was bound beforehand so that the wrapper does not call itself. The
        // second listener reports each address that the policy blocked.
        ASSERT_TRUE(d.eval_in_main(
            "const warn = console.warn.bind(console);"
            "console.warn = (...a) => { send('console', a.map(String).join(' ')); warn(...a); };"
            "document.addEventListener('securitypolicyviolation', (e) => send('refused', e.blockedURI));"
            "report(true);"));
        // No connect was asked for, so the window can only have been shown by the debug switch.
        shown = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        // One line is expected for each of the two probes. The wait is long because a probe's
        // fetch may take its time to fail.
        eventually([&] { return d.sent("console").size() >= 2; }, 60s);
        lines = d.sent("console");
        refused = d.sent("refused");
    });
    unsetenv("IVLO_SUBSTACK_DEBUG");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown);
    ASSERT_EQ(lines.size(), 2u);
    bool storage = false, control = false;
    for (const auto& l : lines) {
        std::string t = l.get<std::string>();
        // The two lines may come in either order, so each is tested for both. The storage text
        // stops before the outcome, which depends on the network, while the control line must say
        // BLOCKED.
        storage |= t.starts_with("[ivlo-debug] csp probe r2-storage ");
        control |= t.starts_with(std::string("[ivlo-debug] csp probe control-") + kControlHost + " BLOCKED ");
    }
    EXPECT_TRUE(storage) << Json(lines).dump();
    EXPECT_TRUE(control) << Json(lines).dump();
    bool control_refused = false, storage_refused = false;
    // The console line alone cannot tell a policy refusal from a failed fetch, so the page's
    // violation events decide: the control host must be among them and the storage host must not.
    // An entry that is not text counts as empty.
    for (const auto& r : refused) {
        std::string u = r.is_string() ? r.get<std::string>() : "";
        control_refused |= u.find(kControlHost) != std::string::npos;
        storage_refused |= u.find(storage_host()) != std::string::npos;
    }
    EXPECT_TRUE(control_refused) << Json(refused).dump();
    EXPECT_FALSE(storage_refused) << Json(refused).dump();
}

}  // namespace
}  // namespace svctest
