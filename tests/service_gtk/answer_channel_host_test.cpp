// The session view's answers in the real engine against the services' fakes:
// no script of the service's own page changes one, none is taken from another
// origin, sign-in may pass through another provider's pages, a draft goes to
// the base address the host chose, and branches of the page script that the
// browser tests cover answer here as they do there.
#include <gtest/gtest.h>

#include <thread>

#include "host.hpp"
#include "service_checks.hpp"
#include "service_host.hpp"
#include "services.hpp"

namespace svctest {
namespace {

using hosttest::eventually;

// Builds a page whose script sits in the head after the title, so the script starts with the title
// already set and before any body exists. The text goes in unescaped: a script that held a closing
// script tag would end its own element early.
std::string page_with(const std::string& script) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Substack</title><script>" + script +
           "</script></head><body></body></html>";
}

// The account as the service itself would report it. The id is a number here, while the tests
// expect the bridge to answer it as the text "7". The extra pair of braces under publicationUsers
// makes a list holding one object. The custom domain is null, so the account gives no host beyond
// the sub-domain.
Json ann_with_publication() {
    return {{"id", 7},
            {"handle", "ann"},
            {"name", "Ann Lee"},
            {"publicationUsers",
             {{{"is_primary", true},
               {"role", "admin"},
               {"publication",
                {{"id", 55}, {"subdomain", "ann"}, {"name", "Ann's Notes"}, {"custom_domain", nullptr}}}}}}};
}

// Returns a copy taken under the lock, so a test can keep the set and compare it later while the
// host goes on using its own.
std::set<std::string> verified_hosts(Driver& d) {
    auto& pubs = d.app().state<ivlo::SubstackPublicationHosts>();
    std::lock_guard lk(pubs.mu);
    return pubs.hosts;
}

// gtest builds a new fixture for each test, so each test gets its own fakes, and they live until
// the test has ended, past the return of run_host.
class AnswerChannel : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no host is started without its
    // fakes.
    void SetUp() override {
        prepare_folders();
        ASSERT_TRUE(fakes.ok()) << "the services' fakes did not start";
    }
    ServiceFakes fakes;
};

// What a hostile script of the service's own pages tries: each would have forged the
// profile read and added "attacker.example" to the verified hosts when the bridge
// and its calls shared the page's world and answered through its title.
TEST_F(AnswerChannel, NoScriptOfTheServicesOwnPagesChangesAnAnswer) {
    // One object in the shape of both answers, profile and publication, so the same forgery serves
    // whichever read a script gets at. Its handle, user id and custom domain differ from the
    // account's, which is how the checks below would notice it.
    const std::string forged =
        R"({"ok":true,"handle":"forged","userId":"666","name":"F","publicationId":"1","subdomain":"ann",)"
        R"("customDomain":"attacker.example","verified":true})";
    // JSON is also a valid script literal, so the forged answer becomes a global F that the
    // scripts below share.
    const std::string f = "var F = " + forged + ";";
    // The plain page must stay first: its answers are the measure for the cases after it. The
    // title hook shows the form of a real result title, the marker followed by 32 hex digits and a
    // colon; the timer case sends the bare marker without them.
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"a plain page", ""},
        {"the title setter hooked",
         f + "var d = Object.getOwnPropertyDescriptor(Document.prototype, 'title');"
             "Object.defineProperty(Document.prototype, 'title', {configurable: true,"
             " get: function () { return d.get.call(this); },"
             " set: function (v) { var m = /^(__IVLO_RESULT__[0-9a-f]{32}:)/.exec(String(v));"
             " d.set.call(this, m ? m[1] + encodeURIComponent(JSON.stringify(F)) : v); }});"},
        {"the JSON writer and the encoder replaced",
         f + "var s = JSON.stringify(F); JSON.stringify = function () { return s; };"
             "window.encodeURIComponent = function () { return encodeURI(s); };"},
        {"the bridge object overwritten",
         f + "var fake = {readProfile: function () { return Promise.resolve(F); },"
             " readPublication: function () { return Promise.resolve(F); }};"
             "Object.defineProperty(window, '__ivloSubstack', {get: function () { return fake; }, set: function () {},"
             " configurable: false});"},
        {"marker titles every few milliseconds",
         f + "setInterval(function () { document.title = '__IVLO_RESULT__' + encodeURIComponent(JSON.stringify(F));"
             " }, 3);"},
        {"the host's message handler sought",
         f + "setInterval(function () { try { window.webkit.messageHandlers.__desktop_world.postMessage("
             "JSON.stringify(F)); } catch (e) {} }, 20);"},
    };
    // Set before the host starts, so that the first signed-in read already finds an account with a
    // publication.
    ServiceFakes::account(ann_with_publication());
    // What one case left behind. An empty optional means that the command gave no answer at all,
    // which the checks keep apart from an answer with the wrong content.
    struct Seen {
        std::optional<Json> publication, profile;
        std::set<std::string> hosts;
    };
    // Filled inside the host's run and checked after it, in the order of the cases, so one index
    // serves both lists.
    std::vector<Seen> seen;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            // This read comes before the sign-in because it creates the session view, which the
            // sign-in then navigates.
            ASSERT_TRUE(d.invoke("substack_read_profile"));
            sign_in(d);
            for (const auto& c : cases) {
                // The same script goes on the service's home page and on the publication's own
                // page, so it is waiting on both origins that the two reads may use.
                for (const char* host : {"substack.com", "ann.substack.com"})
                    ServiceFakes::route({{"host", host},
                                         {"path", std::string(host) == "substack.com" ? "/home" : "/publish/home"},
                                         {"bodyText", page_with(c.script)}});
                Seen s;
                s.publication = d.invoke("substack_read_publication", Json::object(), 90s);
                s.profile = d.invoke("substack_read_profile", Json::object(), 40s);
                // Copied after both reads, so a host added by either one is in the set.
                s.hosts = verified_hosts(d);
                seen.push_back(std::move(s));
            }
        },
        400s);
    EXPECT_EQ(code, 0);
    // An ASSERT that fails inside the callback leaves only the callback, not the test. This count
    // catches a run cut short before the lines below index both lists.
    ASSERT_EQ(seen.size(), std::size(cases));
    ASSERT_TRUE(seen[0].publication && seen[0].profile);
    // The other cases are held against what the plain page gave, not against a written-out answer,
    // so the whole publication answer is compared, including fields this test does not name.
    const Json plain_publication = seen[0].publication->value("value", Json());
    // Answers that were all wrong in the same way would still equal each other, so the measure
    // itself is tied to the account's sub-domain.
    EXPECT_EQ(plain_publication.value("subdomain", ""), "ann") << plain_publication;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(seen[i].publication && seen[i].profile);
        EXPECT_EQ(seen[i].publication->value("value", Json()), plain_publication);
        // Unlike the publication, the profile is checked against fixed values, so the plain page's
        // own profile is tested here too. The user id must be text: reading a number with a text
        // default would throw and fail the test.
        const Json profile = seen[i].profile->value("value", Json());
        EXPECT_EQ(profile.value("handle", ""), "ann") << profile;
        EXPECT_EQ(profile.value("userId", ""), "7") << profile;
        EXPECT_EQ(seen[i].hosts.count("attacker.example"), 0u);
    }
}

// The service's page sends the user to another company's sign-in, which comes back
// with a session; a page of another origin, even one the view was redirected to,
// answers nothing, whatever titles it sets.
TEST_F(AnswerChannel, SignInThroughAnotherProviderConnectsAndNoOtherOriginAnswers) {
    // The way out is a script on the service's own page and not a redirect, so the view itself
    // leaves for the provider's origin.
    ServiceFakes::route({{"host", "substack.com"},
                         {"path", "/continue-with-provider"},
                         {"bodyText", page_with("location.href = 'https://accounts.provider.test/authorize';")}});
    // Here the navigation starts at the service's address and the server sends it on, so the
    // address asked for and the page that ends up in the view have different origins.
    ServiceFakes::route({{"host", "substack.com"},
                         {"path", "/elsewhere"},
                         {"status", 302},
                         {"headers", {{"Location", "https://x.com/forged"}}}});
    // The titles carry the bare marker with a complete signed-in answer behind it, set again every
    // 5 ms so that one is on show whenever the host might look.
    ServiceFakes::route(
        {{"host", "x.com"},
         {"path", "/forged"},
         {"bodyText", page_with("setInterval(function () { document.title = '__IVLO_RESULT__' + "
                                "encodeURIComponent('{\"ok\":true,\"handle\":\"forged\",\"userId\":\"666\"}'); }, 5);")}});
    std::optional<Json> signed_out, signed_in, status;
    size_t provider_pages = 0;
    std::string abroad_url;
    std::optional<std::string> abroad_error;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // Serves twice: it records the signed-out answer for the check below and creates the view
        // that the next line fetches.
        signed_out = d.invoke("substack_read_profile");
        auto view = d.app().get_window("ivlo-substack");
        ASSERT_TRUE(view);
        // Counted before leaving, so that only a home request made after this point can end the
        // wait.
        size_t before = count_requests("/home", true, "substack.com");
        ASSERT_TRUE(view->navigate("https://substack.com/continue-with-provider").ok());
        // A home request that carries a session is the sign that the trip through the provider is
        // over and the user is back signed in.
        ASSERT_TRUE(eventually([&] { return count_requests("/home", true, "substack.com") > before; }, 30s));
        // The session filter is left open, because a request to the provider's host need not carry
        // the service's session.
        provider_pages = count_requests("/authorize", std::nullopt, "accounts.provider.test");
        signed_in = d.invoke("substack_read_profile");
        status = d.invoke("substack_status");

        ASSERT_TRUE(view->navigate("https://substack.com/elsewhere").ok());
        // The outcome of the wait is not tested here: the address is read again below and compared
        // in full, which tells more when it fails.
        eventually([&] { return view->url().value_or("").starts_with("https://x.com/"); }, 30s);
        std::this_thread::sleep_for(1s);  // the forged titles run
        abroad_url = view->url().value_or("");
        // Calls the channel directly so that the test sets the deadline. In these 3 seconds a 5 ms
        // timer can set about 600 forged titles, and none may be taken for the answer.
        auto text = ivlo::call_substack_webview(d.app(), "window.__ivloSubstack.readProfile()", 3s);
        // An answer is kept as text too, so that a failure shows what got through and not merely
        // that the timeout was missing.
        abroad_error = text.ok() ? "answered " + *text : text.error().text;
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(signed_out && signed_in && status);
    // The default is the opposite of what is expected, so an answer without the key fails instead
    // of passing unnoticed. The connected check below does the same with false.
    EXPECT_EQ(signed_out->value("value", Json()).value("ok", true), false);
    EXPECT_EQ(provider_pages, 1u);
    EXPECT_EQ(signed_in->value("value", Json()).value("handle", ""), "ann") << *signed_in;
    EXPECT_EQ(status->value("value", Json()).value("connected", false), true);
    EXPECT_EQ(abroad_url, "https://x.com/forged");
    // Only the timeout will do: an answer, a different error or a callback that ended early would
    // each fail this comparison.
    EXPECT_EQ(abroad_error, "webview call timed out");
}

// The page sends its requests to the base the host chose: the publication's own
// sub-domain when its custom domain is unverified or given as plain http.
TEST_F(AnswerChannel, ADraftGoesToTheBaseTheHostChose) {
    ServiceFakes::account(ann_with_publication());
    // The account itself has no custom domain, so these come only from the payload. The results
    // below are kept in the same order.
    const char* domains[] = {"ann.blog", "http://ann.blog"};
    std::vector<std::optional<Json>> drafted;
    std::vector<size_t> drafts_on_subdomain;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("substack_read_profile"));
            sign_in(d);
            for (const char* domain : domains) {
                // The domain is part of the title, so the two drafts can be told apart. The
                // publication names both the sub-domain and the custom domain, which leaves the
                // host a real choice of base.
                Json payload = {{"article", {{"title", std::string("On ") + domain}, {"bodyHtml", "<p>x</p>"}}},
                                {"triggerAtMs", 4102444800000},
                                {"draftOnly", true},
                                {"publication", {{"subdomain", "ann"}, {"customDomain", domain}}},
                                {"sendEmail", false},
                                {"sendFreePreview", false},
                                {"audience", "everyone"},
                                {"commentPermission", "everyone"},
                                {"tags", Json::array()}};
                // The log keeps the drafts of earlier rounds, so each round counts the rise: in
                // the second round the count goes from 1 to 2, which gives 1. A draft sent to
                // another host or without the session would leave the rise at 0.
                size_t before = count_requests("/api/v1/drafts", true, "ann.substack.com");
                drafted.push_back(d.invoke("substack_article_prepare", {{"payload", payload}}, 150s));
                drafts_on_subdomain.push_back(count_requests("/api/v1/drafts", true, "ann.substack.com") - before);
            }
        },
        300s);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(drafted.size(), std::size(domains));
    for (size_t i = 0; i < drafted.size(); ++i) {
        SCOPED_TRACE(domains[i]);
        ASSERT_TRUE(drafted[i]);
        const Json v = drafted[i]->value("value", Json());
        // Reading a key with a default throws on anything but an object, so the shape is checked
        // first and the whole answer printed if it is wrong.
        ASSERT_TRUE(v.is_object()) << *drafted[i];
        EXPECT_EQ(v.value("ok", false), true) << *drafted[i];
        // Only the start is compared, since the rest of the address depends on the draft. The
        // start is enough to show which base was used.
        EXPECT_TRUE(v.value("url", "").starts_with("https://ann.substack.com/publish/post/")) << v;
        EXPECT_EQ(drafts_on_subdomain[i], 1u);
    }
}

// Branches of the page script that the browser tests cover, run once more in the
// session view of the real engine: each case routes the fakes, calls the bridge
// through the channel and reads the answer.
TEST_F(AnswerChannel, PageScriptBranchesAnswerInTheEngineAsInABrowser) {
    // Two messages that look alike: this one is expected when the call is given no usable base or
    // sub-domain, the next when the profile read fails or lists no publication.
    const std::string no_publication = "no publication configured for this connection — reconnect Substack in Settings";
    const std::string undetermined = "couldn't determine your Substack publication — reconnect Substack in Settings";
    // The quotes belong to the value, because it is pasted into the expression as a string literal
    // of the page script.
    const std::string ann = "\"https://ann.substack.com\"";
    // Starts from a valid draft and merges the changes into it, so each case shows only what it
    // breaks: a patch with audience "vip" replaces "everyone" and keeps title, body and
    // sub-domain. The dumped JSON goes straight into the expression as an object literal.
    auto article = [](const Json& patch, const Json& article_patch = Json::object()) {
        Json a = {{"title", "T"}, {"bodyHtml", "<p>x</p>"}};
        a.merge_patch(article_patch);
        Json p = {{"article", a}, {"draftOnly", true}, {"publication", {{"subdomain", "ann"}}}, {"audience", "everyone"}};
        p.merge_patch(patch);
        return p.dump();
    };
    const Json profile_path = {{"host", "substack.com"}, {"path", "/api/v1/user/profile/self"}};
    // Copies the fixed host and path and merges the answer's keys into the copy, so no case
    // changes the base that the next one uses.
    auto profile_route = [&](const Json& answer) {
        Json r = profile_path;
        r.merge_patch(answer);
        return r;
    };
    const Json saved_path = {{"host", "substack.com"}, {"path", "/api/v1/reader/saved"}};
    auto saved_route = [&](const Json& answer) {
        Json r = saved_path;
        r.merge_patch(answer);
        return r;
    };
    const std::string bookmarks = "window.__ivloSubstack.readBookmarks()";
    // For paths that only one case needs on the service's host; the helper after it does the same
    // for the publication's host.
    auto service_route = [](const char* path, const Json& answer) {
        Json r = {{"host", "substack.com"}, {"path", path}};
        r.merge_patch(answer);
        return r;
    };
    auto ann_route = [](const char* path, const Json& answer) {
        Json r = {{"host", "ann.substack.com"}, {"path", path}};
        r.merge_patch(answer);
        return r;
    };
    // The cases run in order in one view and the loop clears no route between them. A case that
    // needs its own answer therefore routes the path again, as the posts list does with 200 and
    // then 403, and relies on the later route winning.
    struct Case {
        const char* name;
        std::vector<Json> routes;
        // Script text run in the page. It is built with the values already in it, as the call
        // takes no arguments of its own.
        std::string expression;
        // In the fallback case the total "7" is text and is passed over, "seven" is no number, and
        // the last address gives the count 7. In the wrong-account case '@Ann' comes back as @ann,
        // so the handle is compared without its sign and in lower case.
        Json want;
        bool partial = false;  // these keys only: the answer carries a trail beside them
    } cases[] = {
        {"publication: a refused profile read", {profile_route({{"status", 401}, {"body", {{"error", "no"}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", "profile/self 401: please sign in to Substack"}, {"debug", "profile/self:401"}}},
        {"publication: a failed profile read", {profile_route({{"status", 500}, {"body", {{"error", "no"}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:500"}}},
        {"publication: no publication users", {profile_route({{"body", {{"profile", {{"publicationUsers", Json::array()}}}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:200 no-publicationUsers"}}},
        {"draft: no title", {}, "window.__ivloSubstack.scheduleArticle(" + article(Json::object(), {{"title", "  "}}) + "," + ann + ")",
         {{"ok", false}, {"error", "article requires a title"}}},
        {"draft: an unknown audience", {},
         "window.__ivloSubstack.scheduleArticle(" + article({{"audience", "vip"}}) + "," + ann + ")",
         {{"ok", false}, {"error", "invalid Substack audience: vip"}}},
        {"draft: a free preview without a paywall", {},
         "window.__ivloSubstack.scheduleArticle(" +
             article({{"sendFreePreview", true}, {"sendEmail", true}, {"audience", "founding"}},
                     {{"bodyHtml", "<p>paywall</p>"}}) +
             "," + ann + ")",
         {{"ok", false}, {"error", "a free preview requires an in-body paywall"}}},
        {"draft: a base that is no https origin", {},
         "window.__ivloSubstack.scheduleArticle(" + article(Json::object()) + ",\"http://ann.substack.com\")",
         {{"ok", false}, {"error", no_publication}}},
        {"stats: no publication", {}, "window.__ivloSubstack.readStats({})", {{"ok", false}, {"error", no_publication}}},
        {"stats: a total given as text, then the fallbacks",
         {ann_route("/api/v1/post_management/published", {{"body", {{"data", {{{"id", 3}}}}}}}),
          ann_route("/api/v1/subscriber-stats", {{"body", {{"subscribers", {{{"total_count", "7"}}}}}}}),
          ann_route("/api/v1/publication/subscriber-count", {{"bodyText", "seven"}}),
          ann_route("/api/v1/subscriber_count", {{"body", {{"count", 7}}}})},
         "window.__ivloSubstack.readStats({subdomain: 'ann'})",
         {{"ok", true},
          {"posts", {{{"id", 3}}}},
          {"subscribers", {{"count", 7}}},
          {"debug", "post_management:200 n=1 | subs:subscriber-stats:200 no-total | "
                    "subs:/api/v1/publication/subscriber-count:200 | subs:/api/v1/subscriber_count:200"}}},
        {"stats: the posts refused for a lost sign-in",
         {ann_route("/api/v1/post_management/published", {{"status", 403}, {"body", Json::object()}})},
         "window.__ivloSubstack.readStats({subdomain: 'ann'})",
         {{"ok", false}, {"error", "post_management 403: please sign in to Substack"}, {"debug", "post_management:403"}}},
        {"notes: signed in as another account", {service_route("/api/v1/user/self", {{"body", {{"id", 7}, {"handle", "bob"}}}})},
         "window.__ivloSubstack.publish({text: 'hi', expectedAccount: {handle: '@Ann'}})",
         {{"ok", false},
          {"error", "wrong Substack account: this browser is signed in as @bob, but this post belongs to @ann. "
                    "Sign in to @ann on Substack, then retry from Ivlo."}},
         true},
        {"notes: still signed out after three probes, the note is sent",
         {service_route("/api/v1/user/self", {{"status", 401}, {"body", Json::object()}}),
          service_route("/api/v1/reader/user", {{"status", 403}, {"body", Json::object()}}),
          service_route("/api/v1/comment/feed", {{"body", {{"id", 6}}}})},
         "window.__ivloSubstack.publish({text: 'hi'})", {{"ok", true}, {"id", "6"}}, true},
        {"import: a request it does not accept", {}, "window.__ivloSubstack.subscriberImport({action: 'import'})",
         {{"ok", false},
          {"status", "not_sent"},
          {"error", "Open Substack in the Ivlo app or browser and check your account again."}}},
        {"saved list: the session expired", {saved_route({{"status", 401}, {"body", Json::object()}})}, bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved 401: Substack session expired"}}, true},
        {"saved list: another status", {saved_route({{"status", 502}, {"bodyText", "x"}})}, bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved 502"}}, true},
        {"saved list: a list for an answer", {saved_route({{"body", Json::array()}})}, bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved response was not a JSON object"}}, true},
    };
    std::vector<Json> got;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("substack_read_profile"));  // the view, on the service's home page
            // A test build takes the fakes' certificate for a new host only after its first request fails.
            (void)ivlo::call_substack_webview(
                d.app(), "fetch('https://ann.substack.com/api/v1/publication').then(function () { return 1; }, "
                         "function () { return 0; })", 10s);
            for (const auto& c : cases) {
                // The routes must be in place before the call, since the script makes its requests
                // as soon as it runs.
                for (const auto& r : c.routes) ServiceFakes::route(r);
                auto text = ivlo::call_substack_webview(d.app(), c.expression, 30s);
                // Each case adds exactly one entry, so the indexes stay in step. A channel error
                // is kept as a text, and an answer that is not JSON becomes a discarded value
                // instead of an exception; neither can match an expected object.
                got.push_back(text.ok() ? Json::parse(*text, nullptr, false) : Json("error: " + text.error().text));
            }
        },
        300s);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Whole answers are compared here, so an extra key fails as well as a missing one.
        if (!cases[i].partial) {
            EXPECT_EQ(got[i], cases[i].want);
            continue;
        }
        ASSERT_TRUE(got[i].is_object()) << got[i];
        // A missing key reads as null, which none of the partial cases expects, so it fails with
        // the key's name.
        for (const auto& [key, value] : cases[i].want.items()) EXPECT_EQ(got[i].value(key, Json()), value) << key;
    }
}

}  // namespace
}  // namespace svctest
