// The Instagram reads on the virtual clock: the test plays the host's world of the
// page (reads the evaluated fetch, posts its answers) and moves time. The path rule, the
// status and its event, and the collections read.
#include <gtest/gtest.h>

#include <regex>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "instagram.hpp"
#include "page_support.hpp"
#include "service_views.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// Has no slash at the end, so a path starting with "/" can be appended as it is.
const std::string kSite = std::string("https://") + IVLO_SETTING_INSTAGRAM_HOST;

// An absent error becomes a JSON null rather than a missing member, because the tests compare
// whole objects. In the tables below, `{}` as the third argument means no error.
Json status(bool connected, bool needs, std::optional<std::string> error) {
    return {{"connected", connected}, {"needsReconnect", needs}, {"lastError", error ? Json(*error) : Json(nullptr)}};
}

// Drives reads by hand: start() sends the command, last_nonce() takes the nonce from the evaluated
// script, answer() posts a reply under it, and advance() moves the clock so that the read picks it
// up. Nothing proceeds on real time.
struct Reads {
    // Declared before the Harness because members are built in order, so the virtual clock is in
    // place before the application is built and run.
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;
    // Listening starts before any command is sent, so heard() holds the events from the very first
    // read on.
    Reads() { h.driver.listen("main", "instagram-status"); }

    // Starts the command as main's page sends it.
    std::shared_ptr<fw::headless::Answer> start(const std::string& cmd, Json args) {
        // Unlike Harness::call(), this does not wait for the answer. A read cannot finish until
        // the test posts the page's reply, so waiting here would never get that far.
        auto a = h.driver.invoke("main", cmd, std::move(args));
        h.driver.settle();
        return a;
    }
    void load() { h.driver.page_load(kInstagramLabel, kSite + "/"); }
    void advance(fw::Duration d) {
        // Moving the clock makes timers due; settling afterwards lets the work they release run
        // before the test looks at the result.
        clock->advance(d);
        h.driver.settle();
    }
    std::vector<std::string> scripts() {
        auto w = h.driver.window(kInstagramLabel);
        // Before the view exists there is no window to ask, and the list is empty instead.
        return w ? w->scripts : std::vector<std::string>{};
    }
    // Reads the nonce of the latest script only. Each read has its own, so it must be fetched
    // again after each start(). If there is no script the test is marked as failed and goes on
    // with an empty nonce.
    std::string last_nonce() {
        static const std::regex re("window\\.__desktopPost\\(\"([0-9a-f]{32}):\"");
        std::smatch m;
        // The match refers into this copy of the scripts, so the copy must live until the nonce
        // has been returned.
        auto all = scripts();
        if (all.empty() || !std::regex_search(all.back(), m, re)) {
            ADD_FAILURE() << "no fetch script";
            return "";
        }
        return m[1];
    }
    // Posts the text in the form the fetch script reports it, the nonce, a colon and the JSON.
    // `uri` names the page that the message comes from when a test needs another one.
    void answer(const std::string& nonce, std::string_view json, std::optional<std::string> uri = std::nullopt) {
        h.driver.world_message(kInstagramLabel, nonce + ":" + std::string(json), std::move(uri));
    }
    // Gives the payloads of every event since the start, not just the new ones, so a test compares
    // the full list.
    std::vector<Json> heard() {
        std::vector<Json> out;
        for (const auto& d : h.driver.deliveries("main", "instagram-status")) out.push_back(d.message["payload"]);
        return out;
    }
    Json now() { return h.call("instagram_status")->value; }
};

// Folds pending, resolved and rejected into one string to compare. A resolved value is shown as
// JSON text, so a null answer reads "null"; a rejection must hold text, or get() throws.
std::string outcome(const fw::headless::Answer& a) {
    if (!a.done()) return "(pending)";
    return a.ok ? a.value.dump() : "error: " + a.value.get<std::string>();
}

TEST(InstagramReads, ThePathRuleJudgesTheTextTheParserMakes) {
    struct Case {
        // The URL parser decodes nothing in a query but does treat %2e as a dot, drops tabs and
        // line breaks and reads a backslash as a slash. So "/api/v1/.\t./accounts/" holds no ".."
        // as written, yet becomes "/api/v1/../accounts/" and ends up at "/api/accounts/", outside
        // the allowed prefix. An "@" after the host is plain path text and passes.
        const char* path;
        const char* want;  // the read URL's path and query, or the error
    } cases[] = {
        {"/api/v1/", "/api/v1/"},
        {"/api/v1/feed/saved/posts/?max_id=a b#top", "/api/v1/feed/saved/posts/?max_id=a%20b#top"},
        {"/api/v1/users/@other.example/info/", "/api/v1/users/@other.example/info/"},
        {"/api/v1", "unsupported instagram path"},
        {"api/v1/x", "unsupported instagram path"},
        {"/API/V1/x", "unsupported instagram path"},
        {"/api/v1/a..b", "unsupported instagram path"},
        {"/api/v1/../../accounts/edit/", "unsupported instagram path"},
        // What the raw text check alone let through.
        {"/api/v1/%2e%2e/accounts/edit/", "unsupported instagram path"},
        {"/api/v1/.%2E/accounts/edit/", "unsupported instagram path"},
        {"/api/v1/%2e./x", "unsupported instagram path"},
        {"/api/v1/\\\\evil/", "unsupported instagram path"},
        {"/api/v1/x%5c..%5cy", "unsupported instagram path"},
        {"/api/v1/x%5Cy", "unsupported instagram path"},
        {"/api/v1/.\t./accounts/", "unsupported instagram path"},
        {"/api/v1/.\n./accounts/", "unsupported instagram path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = instagram_read_url(c.path);
        std::string got = r.ok() ? *r : r.error().text;
        // A wanted text starting with "/" stands for an accepted path and gets the site put in
        // front; anything else is the error itself.
        std::string want = c.want[0] == '/' ? kSite + c.want : c.want;
        EXPECT_EQ(got, want);
    }
}

TEST(InstagramReads, RefusedPathsTouchNeitherTheViewNorTheStatus) {
    Reads r;
    for (const char* path : {"/api/v1", "/api/v1/%2e%2e/x", "/graphql/query/"}) {
        auto a = r.start("instagram_read_page", {{"path", path}});
        // The second gives any delayed work the chance to show before the checks that there is no
        // view and no event.
        r.advance(1s);
        EXPECT_EQ(outcome(*a), "error: unsupported instagram path");
    }
    // The last value holds real Unicode digits, so it is refused only if the check is limited to
    // ASCII 0 to 9.
    for (const char* doc : {"", "12a", "\xd9\xa1\xd9\xa2"}) {  // empty, a letter, Arabic-Indic digits
        auto a = r.start("instagram_read_collections_graphql", {{"docId", doc}});
        r.advance(1s);
        EXPECT_EQ(outcome(*a), "error: unsupported instagram doc id");
    }
    EXPECT_FALSE(r.h.driver.exists(kInstagramLabel));
    EXPECT_TRUE(r.heard().empty());
    // A refused argument is the caller's mistake and says nothing about the sign-in, so the status
    // is still the initial one.
    EXPECT_EQ(r.now(), status(false, false, std::nullopt));
}

TEST(InstagramReads, TheFetchScriptCarriesEveryValueAsAJsonString) {
    const std::string nonce(32, 'b');
    // The quotes, bracket and comment marks would end a string literal and start code of their own
    // if the address were pasted into the script.
    const std::string url = kSite + "/api/v1/x/?q=\"');alert(1)//";
    const std::string s = instagram_fetch_script(url, nonce);
    // The values go in once, as the JSON argument at the end; the code only names them.
    const Json args{{"url", url}, {"appId", kInstagramAppId}};
    EXPECT_TRUE(s.ends_with("})(" + args.dump() + ");\n")) << s;
    EXPECT_NE(s.find("fetch(args.url, {method: 'GET', credentials: 'include'"), std::string::npos) << s;
    EXPECT_NE(s.find("'x-ig-app-id': args.appId"), std::string::npos);
    // dump() writes the double quote as \", so the unescaped address can appear only if it was
    // also inserted somewhere else.
    EXPECT_EQ(s.find(url), std::string::npos) << "the address is never spliced in as it is";
    EXPECT_TRUE(std::regex_match(std::string(kInstagramAppId), std::regex("[0-9]{15}")));
    EXPECT_NE(s.find("'accept': '*/*'"), std::string::npos);
    EXPECT_NE(s.find("'x-requested-with': 'XMLHttpRequest'"), std::string::npos);
    EXPECT_EQ(s.find("document.title"), std::string::npos);
    EXPECT_NE(s.find("{__ivloError: 'instagram ' + res.status}"), std::string::npos);
    // Every outcome through the world's reporter under this read's own nonce: the answer, or the error's text.
    EXPECT_NE(s.find("window.__desktopPost(\"" + nonce + ":\" + JSON.stringify(v));"), std::string::npos) << s;
    EXPECT_NE(s.find("__ivloReport(r);"), std::string::npos);
    EXPECT_NE(s.find("__ivloReport({__ivloError: String(e)});"), std::string::npos);
}

// A read's answer is taken only while the committed page is the service's own.
TEST(InstagramReads, AnAnswerFromAnotherPageIsNoAnswer) {
    Reads r;
    ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
    r.load();
    auto a = r.start("instagram_read_page", {{"path", "/api/v1/feed/saved/posts/"}});
    // The nonce is the right one, so the address of the sending page is the only thing that can
    // rule this answer out.
    r.answer(r.last_nonce(), R"({"items":["forged"]})", "https://attacker.example/");
    r.advance(300ms);
    // The read stays pending instead of failing, so the real answer below can still complete it.
    EXPECT_FALSE(a->done());
    r.answer(r.last_nonce(), R"({"items":[]})");
    r.advance(300ms);
    EXPECT_EQ(outcome(*a), R"({"items":[]})");
}

// The answer the page reports, what the command answers, and the status and event after it.
TEST(InstagramReads, EachAnswerResolvesOrRejectsAndUpdatesTheStatus) {
    // One read within a case. Steps share one Reads, so `after` depends on the earlier steps as
    // well as on this one.
    struct Step {
        const char* page;  // the JSON the page reports
        std::string answer;
        Json after;
    };
    // A good answer sets connected and clears the error. A text with a sign-in keyword or 401 or
    // 403 in it clears connected and asks for a reconnect, and the match is on substrings: "code
    // 40123" counts because it contains 401. Other errors change only lastError, so after a good
    // read a 404 leaves connected true, while a first read that fails leaves it false.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a page of the service",
         {{R"({"items":[{"id":"1"}],"more":false})", R"({"items":[{"id":"1"}],"more":false})",
           status(true, false, {})}}},
        {"white space and non-ASCII survive the answer",
         {{"{\"caption\":\"a  b\\tc\\n\xc3\xa9\"}", "{\"caption\":\"a  b\\tc\\n\xc3\xa9\"}", status(true, false, {})}}},
        {"401 then a good read",
         {{R"({"__ivloError":"instagram 401"})", "error: instagram 401", status(false, true, "instagram 401")},
          {"null", "null", status(true, false, {})},
          {"[]", "[]", status(true, false, {})}}},
        {"403 after connected",
         {{"{}", "{}", status(true, false, {})},
          {R"({"__ivloError":"instagram 403"})", "error: instagram 403", status(false, true, "instagram 403")}}},
        {"404 and 429 keep the flags",
         {{"{}", "{}", status(true, false, {})},
          {R"({"__ivloError":"instagram 404"})", "error: instagram 404", status(true, false, "instagram 404")},
          {R"({"__ivloError":"instagram 429"})", "error: instagram 429", status(true, false, "instagram 429")}}},
        {"a page exception in mixed case",
         {{R"({"__ivloError":"Error: Please Sign In"})", "error: Error: Please Sign In",
           status(false, true, "Error: Please Sign In")}}},
        {"keywords inside longer words and numbers",
         {{R"({"__ivloError":"code 40123"})", "error: code 40123", status(false, true, "code 40123")},
          {"{}", "{}", status(true, false, {})},
          {R"({"__ivloError":"CHECKPOINT_REQUIRED"})", "error: CHECKPOINT_REQUIRED",
           status(false, true, "CHECKPOINT_REQUIRED")},
          {"{}", "{}", status(true, false, {})},
          // The Kelvin sign lower-cases to "k".
          {"{\"__ivloError\":\"CHEC\xe2\x84\xaaPOINT\"}", "error: CHEC\xe2\x84\xaaPOINT",
           status(false, true, "CHEC\xe2\x84\xaaPOINT")}}},
        {"not a lost sign-in",
         {{R"({"__ivloError":"TypeError: Load failed"})", "error: TypeError: Load failed",
           status(false, false, "TypeError: Load failed")}}},
        {"an error member that is no text is data",
         {{R"({"__ivloError":5,"x":1})", R"({"__ivloError":5,"x":1})", status(true, false, {})}}},
        {"an empty answer",
         {{"", "error: instagram response was not JSON", status(false, false, "instagram response was not JSON")}}},
        {"an answer that is not JSON",
         {{"undefined", "error: instagram response was not JSON",
           status(false, false, "instagram response was not JSON")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case, so no flags carry over from the one before.
        Reads r;
        ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
        r.load();
        std::vector<Json> events;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.page);
            auto a = r.start("instagram_read_page", {{"path", "/api/v1/feed/saved/posts/"}});
            // The step's text is posted unchanged, which is how the empty answer and "undefined"
            // reach the command as invalid JSON.
            r.answer(r.last_nonce(), step.page);
            r.advance(300ms);
            EXPECT_EQ(outcome(*a), step.answer);
            EXPECT_EQ(r.now(), step.after);
            events.push_back(step.after);
            EXPECT_EQ(r.heard(), events);  // every read outcome is sent, changed or not
        }
        auto w = r.h.driver.window(kInstagramLabel);
        EXPECT_FALSE(w->visible);
        EXPECT_EQ(w->url, kSite + "/");  // reads never navigate
    }
}

TEST(InstagramReads, TheFirstReadMakesTheHiddenViewAndWaitsForItsPage) {
    Reads r;
    auto a = r.start("instagram_read_page", {{"path", "/api/v1/x/"}});
    // The command itself makes the view; no test code called ensure_instagram_webview() here.
    ASSERT_TRUE(r.h.driver.exists(kInstagramLabel));
    EXPECT_FALSE(r.h.driver.window(kInstagramLabel)->visible);
    r.advance(2s);
    // Two seconds without a loaded page must not lead to a script, since a fetch evaluated too
    // early would not run in the service's page.
    EXPECT_TRUE(r.scripts().empty());
    r.load();
    r.advance(100ms);
    ASSERT_EQ(r.scripts().size(), 1u);
    EXPECT_NE(r.scripts()[0].find(kSite + "/api/v1/x/"), std::string::npos);
    r.answer(r.last_nonce(), "{}");
    r.advance(300ms);
    EXPECT_EQ(outcome(*a), "{}");
}

TEST(InstagramReads, ATimedOutReadsLateAnswerNeverReachesTheNextRead) {
    Reads r;
    ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
    r.load();
    auto first = r.start("instagram_read_page", {{"path", "/api/v1/first/"}});
    // Kept because last_nonce() will give the second read's nonce once that read has started.
    const std::string old = r.last_nonce();
    // Still pending at 19.9 s and rejected by 20.3 s, so the limit lies between the two; the
    // margin leaves room for the interval at which the read looks for its answer.
    r.advance(19900ms);
    EXPECT_FALSE(first->done());
    r.advance(400ms);
    EXPECT_EQ(outcome(*first), "error: instagram webview read timed out");
    EXPECT_EQ(r.now(), status(false, false, "instagram webview read timed out"));

    auto second = r.start("instagram_read_page", {{"path", "/api/v1/second/"}});
    // The late answer arrives while the second read is waiting, the moment at which it could be
    // mistaken for that read's own.
    r.answer(old, R"({"who":"late"})");
    r.advance(600ms);
    EXPECT_FALSE(second->done());
    r.answer(r.last_nonce(), R"({"who":"own"})");
    r.advance(300ms);
    EXPECT_EQ(outcome(*second), R"({"who":"own"})");
}

TEST(InstagramReads, TwoReadsAtOnceTakeTurns) {
    Reads r;
    ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
    r.load();
    auto a = r.start("instagram_read_page", {{"path", "/api/v1/a/"}});
    auto b = r.start("instagram_read_page", {{"path", "/api/v1/b/"}});
    // Both commands have been sent but only one script is evaluated; the other read must wait for
    // its turn.
    ASSERT_EQ(r.scripts().size(), 1u);
    // Which read goes first is not fixed, so it is taken from the script and the answers are
    // matched to it below.
    bool a_first = r.scripts()[0].find("/api/v1/a/") != std::string::npos;
    r.answer(r.last_nonce(), "1");
    // Long enough for the first read to pick up its answer and for the second to get its turn and
    // evaluate its script.
    r.advance(340ms);
    ASSERT_EQ(r.scripts().size(), 2u);
    r.answer(r.last_nonce(), "2");
    r.advance(300ms);
    EXPECT_EQ(outcome(*(a_first ? a : b)), "1");
    EXPECT_EQ(outcome(*(a_first ? b : a)), "2");
}

TEST(InstagramReads, FailuresBeforeThePageAnswers) {
    {
        // A view that cannot be made: its error, unclassified.
        fw::install_virtual_clock();
        // The fault is set in `prepare`, before the application starts, so that it already holds
        // for the first attempt to make the view.
        Harness h(true, {}, std::nullopt, [](fw::headless::Driver& d) { d.set_create_fails(kInstagramLabel, true); });
        h.driver.listen("main", "instagram-status");
        auto a = h.call("instagram_read_page", {{"path", "/api/v1/x/"}});
        EXPECT_FALSE(a->ok);
        // Failing to make the view rejects the command without touching the status, so no event is
        // sent.
        EXPECT_TRUE(h.driver.deliveries("main", "instagram-status").empty());
        // Called directly on the main thread, and the missing view is reported before the thread
        // is considered; with a view present, the same call at the end of this test gives
        // WouldBlock.
        auto none = fetch_in_instagram_webview(h.app, kSite + "/api/v1/x/");
        EXPECT_EQ(none.ok() ? "ok" : none.error().text, "instagram webview not available");
    }
    Reads r;
    ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
    r.load();
    // Here the view exists and only evaluating the script fails. That does count as a read
    // outcome, so unlike the case above it is recorded in the status.
    r.h.driver.fail_call(kInstagramLabel, "eval");
    auto a = r.start("instagram_read_page", {{"path", "/api/v1/x/"}});
    r.advance(300ms);
    EXPECT_EQ(outcome(*a), "error: eval failed: eval failed");
    EXPECT_EQ(r.now(), status(false, false, "eval failed: eval failed"));
    // Waiting on the main thread would hold up the very thread that has to deliver the page's
    // answer, so the fetch refuses instead of hanging.
    auto on_main = fetch_in_instagram_webview(r.h.app, kSite + "/api/v1/x/");
    EXPECT_TRUE(!on_main.ok() && on_main.error().is(fw::ErrorKind::WouldBlock));
}

TEST(InstagramReads, AValidCollectionsCallRecordsItsFixedErrorAndKeepsTheFlags) {
    Reads r;
    ASSERT_TRUE(ensure_instagram_webview(r.h.app).ok());
    r.load();
    // A good read first sets connected to true; without it, flags that were kept and flags that
    // were reset would look the same.
    auto good = r.start("instagram_read_page", {{"path", "/api/v1/x/"}});
    r.answer(r.last_nonce(), "{}");
    r.advance(300ms);
    ASSERT_EQ(outcome(*good), "{}");
    const std::string text = "instagram 404 (collections fallback is Mac-only)";
    // The cursor may be missing, text or null, and all three count as valid calls.
    for (Json args : {Json{{"docId", "17842"}}, Json{{"docId", "1"}, {"cursor", "abc"}},
                      Json{{"docId", "2"}, {"cursor", nullptr}}}) {
        auto a = r.start("instagram_read_collections_graphql", args);
        r.advance(1ms);
        EXPECT_EQ(outcome(*a), "error: " + text);
    }
    EXPECT_EQ(r.now(), status(true, false, text));
    // One event from the good read and three from the collections calls, although the last two
    // leave the status as it was.
    EXPECT_EQ(r.heard().size(), 4u);
    EXPECT_EQ(r.scripts().size(), 1u);  // nothing evaluated for collections

    // Without the view it is made first.
    Reads fresh;
    auto a = fresh.start("instagram_read_collections_graphql", {{"docId", "9"}});
    // The answer is there without a page load or any time passing, so the view is made but its
    // page is not waited for.
    EXPECT_EQ(outcome(*a), "error: " + text);
    EXPECT_TRUE(fresh.h.driver.exists(kInstagramLabel));
    EXPECT_FALSE(fresh.h.driver.window(kInstagramLabel)->visible);
    EXPECT_EQ(fresh.heard(), std::vector<Json>{status(false, false, text)});
}

}  // namespace
}  // namespace ivlo
