// Subscriber imports on the headless backend and the virtual clock: the test
// plays the import window's page (its loads, the script it was given, the
// titles it sets) and moves time.
#include <gtest/gtest.h>

#include <regex>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "page_support.hpp"
#include "scripts.hpp"
#include "service_views.hpp"
#include "substack_subscriber_import.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// Built from the same setting as the code under test, so it serves both as the URL the import
// window is expected to open and as the source address of messages that should count.
const std::string kHome = std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home";

// The keys are deliberately not in alphabetical order here: the script test expects them sorted,
// with accountId first and publicationId last. The inner braces hold two plain strings, so emails
// becomes an array and not an object.
const Json kImport = {
    {"action", "import"}, {"publicationId", "12"}, {"accountId", "7"}, {"emails", {"a@x.io", "b@x.io"}}};
const Json kInspect = {{"action", "inspect"}};

// One fresh program per instance. Members are built in declaration order, so the virtual clock is
// installed before the Harness starts; swapping the two would build the harness without it. A new
// instance also starts the import windows at number 1 again, which the labels in the tests rely
// on.
struct Imports {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;

    // Runs the work that is ready but moves no time, so a refused call is already done on return
    // while an accepted one is still pending. The Answer is shared and fills in later, as
    // advance() lets the import proceed.
    std::shared_ptr<fw::headless::Answer> start(const Json& payload, const std::string& from = "main") {
        auto a = h.driver.invoke(from, "substack_subscriber_import", {{"payload", payload}});
        h.driver.settle();
        return a;
    }
    // Time alone is not enough: settle() lets the work that has come due run, so the checks after
    // this call see its effects.
    void advance(fw::Duration d) {
        clock->advance(d);
        h.driver.settle();
    }
    // A window the driver does not know gives an empty list, the same as a window that has run
    // nothing; check open() or window() first where the difference matters.
    std::vector<std::string> scripts(const std::string& label) {
        auto w = h.driver.window(label);
        return w ? w->scripts : std::vector<std::string>{};
    }
    // The call's nonce in the script the window evaluated.
    std::string nonce(const std::string& label) {
        // Matches exactly 32 lowercase hex digits between the opening quote and the colon, and
        // returns only the digits. answer() puts the colon back.
        static const std::regex re("window\\.__desktopPost\\(\"([0-9a-f]{32}):\"");
        for (const auto& s : scripts(label)) {
            std::smatch m;
            if (std::regex_search(s, m, re)) return m[1];
        }
        // Marks the test failed but does not stop it. The empty string returned then makes
        // answer() send ":" plus the JSON, which carries no valid nonce.
        ADD_FAILURE() << "no import script in " << label;
        return "";
    }
    // Posts what the evaluated script would: nonce, colon, then the JSON text unchanged, so broken
    // JSON can be sent too. Leave uri out unless the test is about which page is speaking.
    void answer(const std::string& label, const std::string& nonce, std::string_view json,
                std::optional<std::string> uri = std::nullopt) {
        h.driver.world_message(label, nonce + ":" + std::string(json), std::move(uri));
    }
    // False both for a window that was never created and for one that was destroyed.
    bool open(const std::string& label) {
        auto w = h.driver.window(label);
        return w && !w->destroyed;
    }
};

// Flattens an answer to one comparable line. A rejection with a string shows it bare, as in
// "rejected: window creation failed"; other values are dumped as JSON, with keys sorted.
std::string outcome(const fw::headless::Answer& a) {
    if (!a.done()) return "(pending)";
    return (a.ok ? "" : "rejected: ") + (a.value.is_string() && !a.ok ? a.value.get<std::string>() : a.value.dump());
}

TEST(SubscriberImport, OnlyTheMainWindowAsTheHostKnowsItMayStartOne) {
    Imports t;
    fw::WindowConfig chat;
    chat.label = "chat";
    chat.url = "floating.html";
    ASSERT_TRUE(t.h.app.create_window(chat).ok());
    // The page of "chat" says it is main: the host goes by its own record of the window.
    auto a = t.h.driver.invoke("chat", "substack_subscriber_import", {{"payload", kImport}, {"caller", "main"}});
    // The call bypasses start() because it needs the extra "caller" argument, so it has to settle
    // by itself.
    t.h.driver.settle();
    ASSERT_TRUE(a->done());
    EXPECT_EQ(outcome(*a), "rejected: Import must be started from Ivlo");
    EXPECT_FALSE(t.h.driver.exists("substack-import-1"));
    t.start(kInspect);
    EXPECT_TRUE(t.open("substack-import-1")) << "the refused call drew no number";
}

// The eight payloads share one instance on purpose: after eight refusals the next accepted call
// must still get number 1. They cover wrong case, a leading space, a wrong type, a missing key and
// payloads that are not objects.
TEST(SubscriberImport, AnActionOtherThanImportOrInspectOpensNoWindowAndDrawsNothing) {
    Imports t;
    for (const Json& payload :
         {Json{{"action", "Import"}}, Json{{"action", " import"}}, Json{{"action", "IMPORT"}}, Json{{"action", 1}},
          Json::object(), Json::array({"import"}), Json("import"), Json(nullptr)}) {
        auto a = t.start(payload);
        ASSERT_TRUE(a->done()) << payload;
        EXPECT_EQ(outcome(*a), "rejected: Invalid subscriber import action") << payload;
    }
    EXPECT_TRUE(t.h.driver.window("main").has_value());
    t.start(kInspect);
    EXPECT_TRUE(t.open("substack-import-1"));
}

TEST(SubscriberImport, AHiddenWindowOfItsOwnRunsTheScriptOnceAfterTheFirstLoadOnTheServiceHost) {
    Imports t;
    auto a = t.start(kImport);
    auto w = t.h.driver.window("substack-import-1");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->cfg.url, kHome);
    EXPECT_EQ(w->cfg.title, "Substack subscriber import");
    EXPECT_FALSE(w->cfg.visible);
    EXPECT_FALSE(w->visible);
    ASSERT_EQ(w->cfg.init_scripts.size(), 1u);
    EXPECT_EQ(w->cfg.init_scripts[0], substack_bridge_script());
    EXPECT_TRUE(t.scripts("substack-import-1").empty()) << "nothing runs before a page has loaded";

    t.h.driver.page_load("substack-import-1", "https://evil.example/home");
    EXPECT_TRUE(t.scripts("substack-import-1").empty()) << "another host's load leaves the flag";
    t.h.driver.page_load("substack-import-1", kHome);
    t.h.driver.page_load("substack-import-1", kHome + "?again");
    auto scripts = t.scripts("substack-import-1");
    ASSERT_EQ(scripts.size(), 1u) << "a second load does not run it again";
    // The payload as compact JSON with its keys in order, handed over whole as the call's argument.
    EXPECT_NE(scripts[0].find("window.__ivloSubstack.subscriberImport(args);"), std::string::npos) << scripts[0];
    // The payload must be the very end of the script, as the argument of the closing call, so
    // nothing may be appended after it.
    EXPECT_TRUE(
        scripts[0].ends_with("})({\"accountId\":\"7\",\"action\":\"import\","
                             "\"emails\":[\"a@x.io\",\"b@x.io\"],\"publicationId\":\"12\"});\n"))
        << scripts[0];
    EXPECT_EQ(t.h.driver.window("substack-import-1")->cfg.script_world, kServiceWorld);
    // In the raw string \t is a JSON escape, while in the expected value below it is a real tab.
    // The double space and the tab must both survive, so the answer's whitespace may not be
    // trimmed or collapsed on the way.
    t.answer("substack-import-1", t.nonce("substack-import-1"), R"({"ok":true,"status":"submitted","note":"A  B\t"})");
    t.advance(100ms);
    ASSERT_TRUE(a->done());
    EXPECT_EQ(a->value, (Json{{"ok", true}, {"status", "submitted"}, {"note", "A  B\t"}}));
    EXPECT_FALSE(t.open("substack-import-1")) << "the window is closed with the answer";

    // The next import draws the next number, and a nonce of its own.
    t.start(kInspect);
    EXPECT_TRUE(t.open("substack-import-2"));
    t.h.driver.page_load("substack-import-2", kHome);
    EXPECT_NE(t.nonce("substack-import-2"), "");
}

TEST(SubscriberImport, OnlyThisCallsNonceFromTheServicesOwnPageAnswersIt) {
    Imports t;
    auto a = t.start(kImport);
    t.h.driver.page_load("substack-import-1", kHome);
    const std::string own = t.nonce("substack-import-1");
    const std::string fake = R"({"ok":true,"status":"submitted"})";
    const struct {
        std::string text, uri;
    } forged[] = {
        {fake, kHome},                                                                       // no nonce
        {std::string(32, '0') + ":" + fake, kHome},                                          // another nonce
        {own + ":" + fake, "https://evil.example/home"},                                     // another host's page
        {own + ":" + fake, "https://ann." + std::string(IVLO_SETTING_SUBSTACK_HOST) + "/"},  // even a publication's
    };
    for (const auto& f : forged) {
        t.h.driver.world_message("substack-import-1", f.text, f.uri);
        // The same text also goes out as a window title. The last two entries carry the right
        // nonce, and even then a title must not settle the call.
        t.h.driver.page_title("substack-import-1", "__IVLO_IMPORT_2__" + f.text);
        // Advancing inside the loop ties a wrongly accepted message to its own entry. The four
        // rounds use 400 ms, far from the 65-second limit.
        t.advance(100ms);
        EXPECT_FALSE(a->done()) << f.text << " from " << f.uri;
    }
    // Two answers before the next look: the later one is taken.
    t.answer("substack-import-1", own, R"({"ok":false,"status":"not_sent","error":"first"})");
    t.answer("substack-import-1", own, R"({"ok":false,"status":"not_sent","error":"second"})");
    t.advance(100ms);
    EXPECT_EQ(outcome(*a), R"({"error":"second","ok":false,"status":"not_sent"})");
}

TEST(SubscriberImport, NoAnswerIn65SecondsResolvesWithTheTimeOutObjectOfTheAction) {
    const struct {
        Json payload;
        const char* status;
    } cases[] = {{kImport, "uncertain"}, {kInspect, "not_sent"}};
    for (const auto& c : cases) {
        Imports t;
        auto a = t.start(c.payload);
        // No page is ever loaded here, so the limit counts from the call and not from a load. At
        // 64.9 s the call is pending; 200 ms later, at 65.1 s, it has resolved, as a normal value
        // and not a rejection.
        t.advance(64900ms);
        EXPECT_FALSE(a->done());
        t.advance(200ms);
        ASSERT_TRUE(a->done()) << c.payload;
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->value, (Json{{"ok", false},
                                  {"status", c.status},
                                  {"error",
                                   "Substack did not respond. Check your sign-in and Subscribers page "
                                   "before trying again."}}));
        EXPECT_FALSE(t.open("substack-import-1")) << "closed after the time-out";
    }
}

TEST(SubscriberImport, AnAnswerInTheSleepThatPassesTheDeadlineIsStillTaken) {
    Imports t;
    auto a = t.start(kImport);
    t.h.driver.page_load("substack-import-1", kHome);
    // The answer arrives at 64.95 s and the clock then jumps to 65.05 s. It passes only if a
    // waiting answer is taken before the deadline is judged.
    t.advance(64950ms);
    t.answer("substack-import-1", t.nonce("substack-import-1"), R"({"ok":true,"status":"submitted"})");
    t.advance(100ms);
    EXPECT_EQ(outcome(*a), R"({"ok":true,"status":"submitted"})");
}

TEST(SubscriberImport, AnAnswerThatIsNoJsonRejectsAndClosesTheWindow) {
    // Empty text, a bare word, and a valid object with something after it: the whole text has to
    // parse, not just its beginning.
    for (std::string_view text : {"", "undefined", "{\"ok\":true} x"}) {
        Imports t;
        auto a = t.start(kImport);
        t.h.driver.page_load("substack-import-1", kHome);
        t.answer("substack-import-1", t.nonce("substack-import-1"), text);
        t.advance(100ms);
        EXPECT_EQ(outcome(*a), "rejected: Invalid Substack import response") << text;
        EXPECT_FALSE(t.open("substack-import-1"));
    }
}

TEST(SubscriberImport, AWindowThatCannotBeBuiltRejectsWithTheFrameworksText) {
    Imports t;
    // Must be set before start(), which creates the window. The label is known in advance because
    // a fresh instance begins at 1.
    t.h.driver.set_create_fails("substack-import-1", true);
    auto a = t.start(kImport);
    EXPECT_EQ(outcome(*a), "rejected: window creation failed");
}

// The second call is answered first, so a mix-up between the calls would show as the first one
// finishing early or taking the session object.
TEST(SubscriberImport, TwoImportsAtOnceEachTakeTheirOwnAnswer) {
    Imports t;
    auto first = t.start(kImport);
    auto second = t.start(kInspect);
    t.h.driver.page_load("substack-import-1", kHome);
    t.h.driver.page_load("substack-import-2", kHome);
    t.answer("substack-import-2", t.nonce("substack-import-2"), R"({"ok":true,"session":{"accountId":"7"}})");
    t.advance(100ms);
    EXPECT_FALSE(first->done());
    EXPECT_EQ(outcome(*second), R"({"ok":true,"session":{"accountId":"7"}})");
    t.answer("substack-import-1", t.nonce("substack-import-1"), R"({"ok":true,"status":"submitted"})");
    t.advance(100ms);
    EXPECT_EQ(outcome(*first), R"({"ok":true,"status":"submitted"})");
}

// Scheme, exact host and port decide; path and query do not. A subdomain, a longer host that
// merely begins with the right name, and port 8443 are refused, as is text that does not parse as
// a URL.
TEST(SubscriberImport, TheWindowMayGoToTheServiceHostOverHttpsOnly) {
    const std::string host = IVLO_SETTING_SUBSTACK_HOST;
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://" + host + "/home", true},
        {"https://" + host + "/api/v1/x?y=1", true},
        {"http://" + host + "/home", false},
        {"https://ann." + host + "/", false},
        {"https://" + host + ".evil.example/", false},
        {"https://" + host + ":8443/", false},
        {"https://evil.example/", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_substack_navigation(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace ivlo
