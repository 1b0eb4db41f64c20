// The subscriber auto-add exchange on the headless backend and the virtual
// clock, with the backend, the import and the profile read played by fakes:
// claims and their back-offs, batches and their reports, the pass's rules, and
// what a pass does after one that ended between an import and its report.
#include <gtest/gtest.h>

#include <deque>

#include "context/settings.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "log_targets.hpp"
#include "state_support.hpp"
#include "states.hpp"
#include "substack.hpp"
#include "substack_subscriber_sync.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// Sent with every post and then searched for in the captured log, so it is a text that would not
// turn up there by chance.
const std::string kToken = "tok-5ecret-value";
// Written without a trailing slash, while Sync stores the base with one by default. The URL
// comparisons below therefore also prove that the slash is dropped before the path is added.
const std::string kApi = std::string("https://api.") + IVLO_SETTING_PRODUCT_DOMAIN;
const std::string kClaimUrl = kApi + "/creator-selling/email/substack/auto/claim";
const std::string kResultUrl = kApi + "/creator-selling/email/substack/auto/result";

Json claim_with(const std::string& batch, bool more = false) {
    return {{"enabled", true},
            {"publicationId", "0012"},
            {"accountId", "7"},
            {"more", more},
            {"batch", {{"batchId", batch}, {"emails", {batch + "@x.io"}}}}};
}
const Json kSubmitted = {{"ok", true}, {"status", "submitted"}};

struct Post {
    std::string url, token, body;
};

// The world around one pass. The clock is declared before the harness, so the virtual clock is
// installed by the time the app is built. The recorded calls and queued answers live here rather
// than in the fakes, so they carry over from one pass to the next within a test.
struct Sync {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;
    std::vector<Post> posts;
    std::deque<fw::Result<std::string>> claims;  // answered in turn; then a claim without a batch
    bool reports_fail = false;
    std::vector<Json> imports;
    std::deque<fw::Result<Json>> import_answers;  // then kSubmitted
    // Runs inside the fake import, after the request is recorded and before an answer is chosen,
    // so a test can act while the pass is still in progress.
    std::function<void()> during_import;
    int profile_reads = 0;
    ProfileResult profile;

    // The members are built before this body runs, so the state file is written once the harness
    // exists. Starting out connected lets a pass go to the exchange without reading the profile
    // first.
    explicit Sync(const std::string& api = kApi + "/") {
        testing::put(testing::state_path("desktop-state.json"),
                     Json{{"refreshToken", kToken}, {"apiBaseUrl", api}}.dump());
        connect(true);
    }
    // Takes JSON answers only. A test that needs a failed request or a body that is not JSON
    // pushes it onto `claims` itself.
    void queue(std::initializer_list<Json> answers) {
        for (const auto& a : answers) claims.push_back(a.dump());
    }
    // Sets the whole connection state, clearing earlier lanes, so nothing remains from a previous
    // call. Connected together with the session lane is a state of its own: the profile is read
    // again and no exchange runs.
    void connect(bool connected, bool session_lane = false) {
        auto& rt = h.app.state<SubstackRuntime>();
        std::lock_guard lk(rt.mu);
        rt.status.connected = connected;
        rt.status.reconnect_lanes.clear();
        if (session_lane) rt.status.reconnect_lanes.insert(ReconnectLane::Session);
    }
    // Makes a new set of fakes for each pass or nudge. They hold a pointer to this object, so it
    // must outlive them and stay where it is.
    SyncDeps deps() {
        SyncDeps d;
        d.post = [this](const std::string& url, const std::string& token,
                        const std::string& body) -> fw::Result<std::string> {
            // Recorded before the answer is chosen, so a refused report still counts as sent in
            // `posts`.
            posts.push_back({url, token, body});
            if (url.ends_with("/result"))
                return reports_fail ? fw::Result<std::string>(fw::Error("refused")) : fw::Result<std::string>("{}");
            // An answer without a batch ends the exchange and sets no back-off, so a test that
            // queues nothing more still comes to an end.
            if (claims.empty()) return std::string(R"({"enabled":true})");
            auto next = claims.front();
            claims.pop_front();
            return next;
        };
        d.import = [this](const Json& request) -> fw::Result<Json> {
            imports.push_back(request);
            if (during_import) during_import();
            if (import_answers.empty()) return kSubmitted;
            auto next = import_answers.front();
            import_answers.pop_front();
            return next;
        };
        d.read_profile = [this] {
            ++profile_reads;
            return profile;
        };
        return d;
    }
    void pass() { run_subscriber_sync_pass(h.app, deps()); }
    // Settles the driver after the nudge, so the work it started has run before the test looks at
    // the posts.
    void nudge() {
        nudge_subscriber_sync(h.app, deps());
        h.driver.settle();
    }
    std::vector<std::string> bodies(const std::string& url) {
        std::vector<std::string> out;
        for (const auto& p : posts)
            if (p.url == url) out.push_back(p.body);
        return out;
    }
    // Seconds until the gate opens. A stored 0 means no back-off and is returned as it is, since
    // subtracting the present time would give a large negative number. The virtual clock stands
    // still between advances, so tests can compare exact values.
    int64_t gate_in() {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(fw::clock().system_now()).count();
        const int64_t at = sync_gate_opens_at(h.app.state<SubscriberSyncGate>());
        return at == 0 ? 0 : at - now;
    }
};

TEST(SubscriberSync, ClaimAnswersAreReadStrictly) {
    // A field the reader does not know is skipped, even with nested values inside, the order of
    // fields is free, and a space after the closing brace is accepted.
    auto c = parse_claim(R"({"enabled":true,"publicationId":"0012","more":true,"retryAfterMs":61500,)"
                         R"("accountId":"7","extra":[1,{"x":null}],"batch":{"batchId":"b1","emails":["a@x.io"]}} )");
    ASSERT_TRUE(c.ok()) << c.error().text;
    EXPECT_TRUE(c->enabled);
    EXPECT_EQ(c->publication_id, "0012");
    EXPECT_TRUE(c->more);
    EXPECT_EQ(c->retry_after_ms, 61500u);
    EXPECT_EQ(c->account_id, "7");
    ASSERT_TRUE(c->batch);
    EXPECT_EQ(c->batch->batch_id, "b1");
    EXPECT_EQ(c->batch->emails, std::vector<std::string>{"a@x.io"});
    // For these three fields null counts as absent. `more` is left out here and reads as false,
    // yet a null `more` is refused in the table below.
    auto nulls = parse_claim(R"({"enabled":false,"publicationId":null,"batch":null,"retryAfterMs":null})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->more);
    EXPECT_FALSE(nulls->batch);

    // The column is where the reader noticed the trouble. `{"more":false}` has 14 characters, so
    // the missing field is reported at its closing brace, column 14. For the batch without
    // `emails` it is the inner brace at column 39, not the outer one at 40.
    const struct {
        const char* body;
        const char* error;
    } refused[] = {
        {R"({"more":false})", "missing field `enabled` at line 1 column 14"},
        {R"({"enabled":true,"more":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"enabled":true,"publicationId":12})", "invalid type: integer `12`, expected a string at line 1 column 34"},
        {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 26"},
        {R"({"enabled":true,"batch":{"batchId":"b"}})", "missing field `emails` at line 1 column 39"},
        {R"({"enabled":true} {})", "trailing characters at line 1 column 18"},
        {"<html>not found</html>", "expected value at line 1 column 1"},
    };
    for (const auto& r : refused) {
        auto got = parse_claim(r.body);
        ASSERT_FALSE(got.ok()) << r.body;
        EXPECT_EQ(got.error().text, r.error) << r.body;
    }
}

TEST(SubscriberSync, EachClaimOutcomeSetsItsBackOff) {
    // `gate_in` is in seconds, and 0 means that the next pass may claim at once.
    const struct {
        const char* name;
        fw::Result<std::string> answer;
        int64_t gate_in;
        size_t imports;
    } cases[] = {
        {"the claim cannot be sent", fw::Error("connection refused"), 1800, 0},
        {"the body is no claim", std::string("<html>404</html>"), 1800, 0},
        {"auto-add is off", std::string(R"({"enabled":false})"), 1800, 0},
        {"a retry below a minute",
         [] {
             // 59999 ms is raised to the minimum of 60 s. The answer also carries a batch, yet
             // nothing is imported: a requested wait goes before the batch.
             Json c = claim_with("b1");
             c["retryAfterMs"] = 59999;
             return c.dump();
         }(),
         60, 0},
        {"a longer retry",
         [] {
             Json c = claim_with("b1");
             // Above the minimum the wait is cut to whole seconds, so 61500 ms gives 61.
             c["retryAfterMs"] = 61500;
             return c.dump();
         }(),
         61, 0},
        {"no account",
         [] {
             // Without an account the batch is neither imported nor reported, and no back-off is
             // set.
             Json c = claim_with("b1");
             c.erase("accountId");
             return c.dump();
         }(),
         0, 0},
        {"no batch", std::string(R"({"enabled":true,"publicationId":"1","accountId":"7"})"), 0, 0},
    };
    for (const auto& c : cases) {
        // A new world for each case, since a gate left closed by one would keep the next from
        // claiming.
        Sync s;
        s.claims.push_back(c.answer);
        s.pass();
        EXPECT_EQ(s.gate_in(), c.gate_in) << c.name;
        EXPECT_EQ(s.imports.size(), c.imports) << c.name;
        EXPECT_EQ(s.bodies(kClaimUrl).size(), 1u) << c.name;
        EXPECT_TRUE(s.bodies(kResultUrl).empty()) << c.name;
    }
}

TEST(SubscriberSync, ANudgeClearsTheHostsBackOffButNotTheOneTheBackendAskedFor) {
    Sync s;
    s.claims.push_back(std::string(R"({"enabled":false})"));
    s.nudge();
    EXPECT_EQ(s.gate_in(), 1800);
    // The clock has not moved, so all 1800 s are still left when this claim goes out.
    s.nudge();
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 2u) << "the host's own back-off gives way to a nudge";

    Json retry = claim_with("b1");
    retry["retryAfterMs"] = 61500;
    s.queue({retry});
    s.nudge();
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 3u);
    // Of the 61 s asked for, one is left after this advance. The next one brings the clock exactly
    // to the opening time, and that is already enough for a claim.
    s.clock->advance(60s);
    s.nudge();
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 3u) << "a nudge within the backend's wait sends nothing";
    s.clock->advance(1s);
    s.nudge();
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 4u);
    EXPECT_TRUE(s.imports.empty());
}

TEST(SubscriberSync, BatchesAreImportedAndReportedUntilOneFailsOrNoMoreWait) {
    Sync s;
    fw::log::CaptureSink sink;
    s.queue({claim_with("b1", true), claim_with("b2", true)});
    // Both claims say that more is waiting, so it is the failed second import that ends the
    // exchange, not the lack of further batches.
    s.import_answers = {kSubmitted, Json{{"ok", false}, {"status", "not_sent"}, {"error", "Rate  limited"}}};
    s.pass();
    ASSERT_EQ(s.imports.size(), 2u);
    // The whole request is compared, so a field too many, such as the batch id, would fail here as
    // well.
    EXPECT_EQ(s.imports[0],
              (Json{{"action", "import"}, {"accountId", "7"}, {"publicationId", "0012"}, {"emails", {"b1@x.io"}}}));
    // Compared as text, which fixes the order of the keys, leaves out `error` on success, and
    // keeps the double space in the message as the import gave it.
    EXPECT_EQ(s.bodies(kResultUrl),
              (std::vector<std::string>{R"({"batchId":"b1","status":"submitted"})",
                                        R"({"batchId":"b2","status":"not_sent","error":"Rate  limited"})"}));
    EXPECT_EQ(s.bodies(kClaimUrl), (std::vector<std::string>{"{}", "{}"})) << "a failed batch ends the exchange";
    for (const auto& p : s.posts) EXPECT_EQ(p.token, kToken);
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, kLogSubscriberSync, "substack: auto-add batch b1 -> submitted"));
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, kLogSubscriberSync, "substack: auto-add batch b2 -> not_sent"));
    EXPECT_FALSE(sink.contains_text(kToken));
    EXPECT_EQ(s.gate_in(), 0);
}

TEST(SubscriberSync, AnExchangeClaimsAtMostFourTimes) {
    Sync s;
    // All five say that more is waiting, so only the limit on claims can stop the exchange. The
    // fifth answer stays in the queue.
    s.queue({claim_with("b1", true), claim_with("b2", true), claim_with("b3", true), claim_with("b4", true),
             claim_with("b5", true)});
    s.pass();
    EXPECT_EQ(s.imports.size(), 4u);
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 4u);
}

TEST(SubscriberSync, TheReportFollowsTheImportsOutcome) {
    const std::string longest(2000, 'e');
    // The cut counts code points, not bytes. The text is 899 one-byte letters, one two-byte and
    // one three-byte character; keeping 900 code points drops the last and leaves 901 bytes. A cut
    // at 900 bytes would split the two-byte character.
    const std::string wide = std::string(899, 'a') + "\xC3\xA9\xE2\x82\xAC";  // 901 code points
    const struct {
        fw::Result<Json> outcome;
        std::string status;
        std::optional<std::string> error;
    } cases[] = {
        {kSubmitted, "submitted", std::nullopt},
        {Json{{"ok", "true"}}, "uncertain", std::nullopt},
        {Json{{"ok", false}, {"status", "not_sent"}, {"error", "no"}}, "not_sent", "no"},
        {Json{{"ok", false}, {"status", "refused"}, {"error", 5}}, "uncertain", std::nullopt},
        {Json::array(), "uncertain", std::nullopt},
        {fw::Error("Invalid Substack import response"), "uncertain", "Invalid Substack import response"},
        {Json{{"ok", false}, {"error", longest}}, "uncertain", longest.substr(0, 900)},
        {Json{{"ok", false}, {"error", wide}}, "uncertain", std::string(899, 'a') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        BatchResult r = batch_report("b", c.outcome);
        EXPECT_EQ(r.status, c.status) << (c.outcome.ok() ? c.outcome->dump() : c.outcome.error().text);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(SubscriberSync, TheTokenGoesOnlyToTheProductsBackend) {
    const std::string domain = IVLO_SETTING_PRODUCT_DOMAIN;
    const struct {
        std::string base;
        std::optional<std::string> claim;
    } cases[] = {
        {kApi, kClaimUrl},
        {kApi + "///", kClaimUrl},
        {"https://" + domain + "/v2/", "https://" + domain + "/v2/creator-selling/email/substack/auto/claim"},
        {"http://api." + domain, std::nullopt},
        {"https://" + domain + ".evil.example", std::nullopt},
        {"https://evil" + domain, std::nullopt},
        {"https://user:pw@api." + domain, std::nullopt},
        {"https://api." + domain + "/?to=x", std::nullopt},
        {"https://evil.example/api", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        auto base = auto_add_base(c.base);
        EXPECT_EQ(base.ok() ? std::optional<std::string>(*base + "/claim") : std::nullopt, c.claim) << c.base;
    }
    // The same rule through a whole pass: a refused base stops it before any post, closes the gate
    // for 1800 s and leaves the token out of the log.
    Sync s("https://evil.example/");
    fw::log::CaptureSink sink;
    s.pass();
    EXPECT_TRUE(s.posts.empty());
    EXPECT_EQ(s.gate_in(), 1800);
    EXPECT_FALSE(sink.contains_text(kToken));
}

TEST(SubscriberSync, APassRereadsTheProfileOnlyWhenItIsDue) {
    {
        Sync s;
        s.connect(false);
        s.pass();
        EXPECT_EQ(s.profile_reads, 0) << "without the session view nothing is read";
        EXPECT_TRUE(s.posts.empty());
    }
    {
        Sync s;
        ASSERT_TRUE(ensure_substack_webview(s.h.app).ok());
        s.connect(false);
        s.profile.ok = true;
        s.profile.handle = "  ";
        s.pass();
        EXPECT_EQ(s.profile_reads, 1);
        EXPECT_TRUE(s.posts.empty()) << "a blank handle proves no session";
        // The clock has not moved since the last read, so the 300 s limit checked further down
        // does not apply while Substack is not connected.
        s.profile.handle = "ann";
        s.pass();
        EXPECT_EQ(s.profile_reads, 2);
        EXPECT_EQ(s.bodies(kClaimUrl).size(), 1u) << "a handle marks the session and the exchange runs";
        s.pass();
        EXPECT_EQ(s.profile_reads, 2) << "connected: no re-read";
    }
    {
        Sync s;
        ASSERT_TRUE(ensure_substack_webview(s.h.app).ok());
        s.connect(true, true);
        s.pass();
        // The first pass read the profile at 0 s. At 299 s it is not yet due, and at exactly 300 s
        // it is.
        s.clock->advance(299s);
        s.pass();
        EXPECT_EQ(s.profile_reads, 1) << "with the session lane, once in 300 s";
        s.clock->advance(1s);
        s.pass();
        EXPECT_EQ(s.profile_reads, 2);
        EXPECT_TRUE(s.posts.empty()) << "no exchange while the session lane is set";
    }
}

TEST(SubscriberSync, NoPassStartsWhileAnotherRuns) {
    Sync s;
    s.queue({claim_with("b1")});
    // The inner pass and nudge come while the outer pass is inside its import. Both must return
    // without a claim, which leaves the count at one.
    s.during_import = [&] {
        s.during_import = nullptr;
        s.pass();
        s.nudge();
    };
    s.pass();
    EXPECT_EQ(s.imports.size(), 1u);
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 1u);
    s.pass();
    EXPECT_EQ(s.bodies(kClaimUrl).size(), 2u) << "the flag is given back at the end";
}

TEST(SubscriberSync, ABatchIsNeverImportedTwiceAfterAnInterruptedExchange) {
    // The last exchange ended during the import of b1 (a crash): the file says so.
    {
        Sync s;
        // Written before the first pass, so the pass finds b1 as a batch whose outcome is unknown
        // and not yet reported.
        testing::put(testing::state_path(kSyncBatchesFile),
                     R"({"batches":[{"batchId":"b1","status":"uncertain","reported":false,)"
                     R"("error":"Substack import interrupted. Check your Subscribers page."}]})");
        // The backend hands b1 out once more. The kept record answers this claim, so the import is
        // skipped and the same report goes out a second time.
        s.queue({claim_with("b1")});
        s.pass();
        EXPECT_TRUE(s.imports.empty()) << "the batch handed out again is not imported again";
        const std::string interrupted =
            R"({"batchId":"b1","status":"uncertain","error":"Substack import interrupted. Check your Subscribers page."})";
        EXPECT_EQ(s.bodies(kResultUrl), (std::vector<std::string>{interrupted, interrupted}))
            << "reported before the claim, and again for the claim";
    }
    // The report of an import could not be sent: the next exchange sends it first.
    {
        Sync s;
        s.queue({claim_with("b2")});
        s.reports_fail = true;
        s.pass();
        ASSERT_EQ(s.imports.size(), 1u);
        s.reports_fail = false;
        // Cleared so that the first entry is what the second pass sends first. The fake also
        // recorded the refused report of the first pass.
        s.posts.clear();
        s.queue({claim_with("b2")});
        s.pass();
        EXPECT_EQ(s.imports.size(), 1u);
        ASSERT_GE(s.posts.size(), 2u);
        EXPECT_EQ(s.posts[0].url, kResultUrl) << "the late report goes before the claim";
        EXPECT_EQ(s.posts[0].body, R"({"batchId":"b2","status":"submitted"})");
    }
}

}  // namespace
}  // namespace ivlo
