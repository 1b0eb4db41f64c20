// The session view's answers in the real engine against the services' fakes:
// no script of the service's own page changes one, none is taken from another
// origin, sign-in may pass through another provider's pages, a draft goes to
// the base address the host chose, and branches of the page script that the
// browser tests cover answer here as they do there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "context/settings.hpp"
#include "host.hpp"
#include "service_checks.hpp"
#include "service_host.hpp"
#include "states.hpp"
#include "substack_channel.hpp"

namespace svctest {
namespace {

using hosttest::eventually;

// The script sits in the head, so it runs before the body is parsed and before the page counts as
// loaded. Its text is joined in unescaped, which means a script given here must not contain a
// closing script tag of its own: the browser would end the script there and read the rest as page
// text.
std::string page_with(const std::string& script) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Substack</title><script>" + script +
           "</script></head><body></body></html>";
}

// The double braces around the entry make `publicationUsers` an array holding one object. The null
// `custom_domain` means this account vouches for no domain besides its sub-domain, and the draft
// test depends on that. Callers change single fields by merging a patch over the result, as the
// user id cases do with `id`.
Json ann_with_publication() {
    return {
        {"id", 7},
        {"handle", "ann"},
        {"name", "Ann Lee"},
        {"publicationUsers",
         {{{"is_primary", true},
           {"role", "admin"},
           {"publication", {{"id", 55}, {"subdomain", "ann"}, {"name", "Ann's Notes"}, {"custom_domain", nullptr}}}}}}};
}

// A page of the service whose body is `body`.
std::string page_body(const std::string& body) {
    // The body goes in as markup, so scripts and images in it are live elements once the view
    // loads it. A case that needs literal angle brackets must escape them itself.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Substack</title></head><body>" + body +
           "</body></html>";
}

// A page of the service with `head` in its head.
std::string page_head(const std::string& head) {
    // An empty `head` still gives a complete page and not empty text. The case loop below tells
    // "load a page first" from "stay where you are" by whether this text is empty, so passing ""
    // here is a request for a blank page.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Substack</title>" + head +
           "</head><body></body></html>";
}

// Loads `url` in the session view; true once the page there answers calls.
bool load_in_view(Driver& d, const std::string& url) {
    // The window exists once a first profile read has opened it, so a test that calls this too
    // early gets false and no crash. A navigation the view refuses also ends here, without the
    // wait of 30 seconds.
    auto view = d.app().get_window("ivlo-substack");
    if (!view || !view->navigate(url).ok()) return false;
    // A navigation returns before its page is there, so the state is polled. A call that fails or
    // runs out of its 2 seconds while the pages change counts as "not yet", and the next try
    // follows until 30 seconds have passed.
    return eventually(
        [&] {
            // The expression answers an empty string until loading is complete and the address
            // afterwards. The answer is JSON, so it is parsed before the comparison, and text that
            // does not parse equals nothing. The address must match letter for letter: a redirect
            // or a form the browser rewrites would not pass, and a page already open at the same
            // address would pass at once.
            auto at = ivlo::call_substack_webview(
                d.app(), "Promise.resolve(document.readyState === 'complete' ? location.href : '')", 2s);
            return at.ok() && Json::parse(*at, nullptr, false) == Json(url);
        },
        30s);
}

// What encodeURIComponent makes of `s`.
std::string uri_component(const std::string& s) {
    // Besides letters and digits these nine characters stay as they are in encodeURIComponent. A
    // slash, a colon and a question mark are not among them, which matters because the text
    // encoded here is a whole address that becomes one query value.
    static const std::string kKept = "-_.!~*'()";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: a negative value would be outside what isalnum accepts and
    // would give a wrong index after the shift. A character of several UTF-8 bytes comes out as
    // several escapes, as in the browser.
    for (unsigned char c : s) {
        if (std::isalnum(c) || kKept.find(char(c)) != std::string::npos) {
            out += char(c);
        } else {
            out += '%';
            // The high half of the byte comes first and the digits are upper case. A colon is
            // 0x3A, so `c >> 4` is 3, `c & 15` is 10, and the result is "%3A".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// `v` with every string that is a key of `values` replaced by its value.
Json with_strings(Json v, const std::map<std::string, std::string>& values) {
    // A string is replaced when it equals a key as a whole: with the key "@src", the string "@src"
    // changes and "x@src" stays. The replacement is not looked up again, so a value that happens
    // to equal another key is kept.
    if (v.is_string()) {
        auto it = values.find(v.get<std::string>());
        return it == values.end() ? v : Json(it->second);
    }
    // Walking an object this way visits its values, not its member names, so a key is left alone
    // even if its text is in `values`. Numbers, booleans and null fall through unchanged.
    if (v.is_structured())
        for (auto& e : v) e = with_strings(e, values);
    return v;
}

std::set<std::string> verified_hosts(Driver& d) {
    // The set belongs to the running app, so it is copied while the mutex is held. The return
    // value is made before the lock is released, and the caller can then keep its copy after the
    // app has stopped.
    auto& pubs = d.app().state<ivlo::SubstackPublicationHosts>();
    std::lock_guard lk(pubs.mu);
    return pubs.hosts;
}

// googletest builds a new fixture for each test, so the fakes are started before SetUp and taken
// down after the test body. Routes and accounts are set through static functions of ServiceFakes,
// which the helpers and lambdas can call without holding the fixture.
class AnswerChannel : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so a machine on which the fakes
    // cannot start gives this one message and no row of time-outs from the view.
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
    // The handle and user id differ from the account's "ann" and "7", so one forged field is
    // enough to show. The sub-domain is the true one on purpose of the comparison below: a check
    // of the sub-domain alone would not notice this answer, a check of the whole value does.
    const std::string forged =
        R"({"ok":true,"handle":"forged","userId":"666","name":"F","publicationId":"1","subdomain":"ann",)"
        R"("customDomain":"attacker.example","verified":true})";
    // JSON text is also a valid JavaScript expression, so the forged answer can be pasted in as an
    // object. The scripts that follow use it as `F`.
    const std::string f = "var F = " + forged + ";";
    // The plain page must stay first, because its answers are the measure for the others. The
    // remaining scripts go for different steps of an answer: the title setter, the JSON writer and
    // encoder, the bridge object, titles that carry the marker without its digits, and the host's
    // message handler. The hooked setter keeps the real marker with its 32 hex digits and swaps
    // what follows it.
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
    // The account is set before the engine starts, so the session made by `sign_in` already
    // belongs to ann and her publication.
    ServiceFakes::account(ann_with_publication());
    // The answers are optional because a call may give none within its time. They are gathered in
    // the run and judged after it, so that one bad answer does not hide those of the later
    // scripts.
    struct Seen {
        std::optional<Json> publication, profile;
        std::set<std::string> hosts;
    };
    std::vector<Seen> seen;
    int code = run_host(
        [&](Driver& d) {
            // A failed ASSERT inside this lambda leaves the lambda and not the test, so `seen` can
            // end up shorter than `cases`. The size check after the run catches that before
            // anything is indexed.
            ASSERT_TRUE(d.main_ready());
            // This read opens the session view, which the sign-in after it works in. Its answer is
            // not looked at beyond having arrived, since nobody is signed in yet.
            ASSERT_TRUE(d.invoke("substack_read_profile"));
            sign_in(d);
            for (const auto& c : cases) {
                // The same script is served on the service's home page and on ann's publish page,
                // so both pages carry it. Nothing is reset between the rounds: the account and the
                // session stay, and only these two pages are routed anew.
                for (const char* host : {"substack.com", "ann.substack.com"})
                    ServiceFakes::route({{"host", host},
                                         {"path", std::string(host) == "substack.com" ? "/home" : "/publish/home"},
                                         {"bodyText", page_with(c.script)}});
                Seen s;
                s.publication = d.invoke("substack_read_publication", Json::object(), 90s);
                s.profile = d.invoke("substack_read_profile", Json::object(), 40s);
                // The hosts are copied last because they must show what both reads left behind. A
                // forged domain accepted in an earlier round and kept would still be seen here.
                s.hosts = verified_hosts(d);
                seen.push_back(std::move(s));
            }
        },
        400s);
    EXPECT_EQ(code, 0);
    // This has to stop the test if a round is missing: the loop below uses the index of an answer
    // to name its case, and the next line reads the first entry.
    ASSERT_EQ(seen.size(), std::size(cases));
    ASSERT_TRUE(seen[0].publication && seen[0].profile);
    // An invoke wraps what the command returned in "value"; a missing one reads as null. The
    // sub-domain is checked once here so that the comparisons below are against a real answer and
    // cannot pass by both sides being the same failure.
    const Json plain_publication = seen[0].publication->value("value", Json());
    EXPECT_EQ(plain_publication.value("subdomain", ""), "ann") << plain_publication;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(seen[i].publication && seen[i].profile);
        // The whole publication is compared, custom domain and verified flag included. For the
        // first round this compares the value with itself, so that round is judged by the
        // sub-domain check above and the profile checks below.
        EXPECT_EQ(seen[i].publication->value("value", Json()), plain_publication);
        const Json profile = seen[i].profile->value("value", Json());
        EXPECT_EQ(profile.value("handle", ""), "ann") << profile;
        // The account holds the number 7 while the answer gives text, so the expected value is the
        // string "7".
        EXPECT_EQ(profile.value("userId", ""), "7") << profile;
        EXPECT_EQ(seen[i].hosts.count("attacker.example"), 0u);
    }
}

// The service's page sends the user to another company's sign-in, which comes back
// with a session; a page of another origin, even one the view was redirected to,
// answers nothing, whatever titles it sets.
TEST_F(AnswerChannel, SignInThroughAnotherProviderConnectsAndNoOtherOriginAnswers) {
    // The page leaves by its own script and not by an HTTP redirect, so the view has to accept a
    // move to another origin that the service's page starts while sign-in is under way.
    ServiceFakes::route({{"host", "substack.com"},
                         {"path", "/continue-with-provider"},
                         {"bodyText", page_with("location.href = 'https://accounts.provider.test/authorize';")}});
    // The view is told to open an address of the service and is then sent abroad by the server's
    // 302. The test reaches the foreign page this way because the address it asks for is still one
    // of the service's own.
    ServiceFakes::route({{"host", "substack.com"},
                         {"path", "/elsewhere"},
                         {"status", 302},
                         {"headers", {{"Location", "https://x.com/forged"}}}});
    // The forged answer is set as the title every 5 milliseconds, as text that would parse as a
    // profile. If titles from this origin counted, the call further down would have plenty to pick
    // from during its 3 seconds.
    ServiceFakes::route(
        {{"host", "x.com"},
         {"path", "/forged"},
         {"bodyText",
          page_with("setInterval(function () { document.title = '__IVLO_RESULT__' + "
                    "encodeURIComponent('{\"ok\":true,\"handle\":\"forged\",\"userId\":\"666\"}'); }, 5);")}});
    // These live outside the run so that they can be judged after the engine has stopped. The
    // optional ones stay empty if the lambda leaves early, which the check after the run reports.
    std::optional<Json> signed_out, signed_in, status;
    size_t provider_pages = 0;
    std::string abroad_url;
    std::optional<std::string> abroad_error;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        signed_out = d.invoke("substack_read_profile");
        auto view = d.app().get_window("ivlo-substack");
        ASSERT_TRUE(view);
        // The signed-out read may have caused home page requests of its own. The count is
        // therefore taken before the navigation, and a rise above it, not a first request, marks
        // the return from the provider.
        size_t before = count_requests("/home", true, "substack.com");
        ASSERT_TRUE(view->navigate("https://substack.com/continue-with-provider").ok());
        // The /authorize page is not routed in this test, so the fakes answer it themselves. This
        // wait passes when the view has gone there and come back to the home page; the reads below
        // would otherwise run in the middle of the sign-in.
        ASSERT_TRUE(eventually([&] { return count_requests("/home", true, "substack.com") > before; }, 30s));
        // The count is taken here, before the second trip to another origin, and is expected to be
        // exactly one: none would mean the provider was skipped, two that the sign-in went round
        // again.
        provider_pages = count_requests("/authorize", std::nullopt, "accounts.provider.test");
        signed_in = d.invoke("substack_read_profile");
        status = d.invoke("substack_status");

        ASSERT_TRUE(view->navigate("https://substack.com/elsewhere").ok());
        // The result of this wait is not used. If the redirect does not arrive, `abroad_url` holds
        // another address and the comparison after the run shows which one.
        eventually([&] { return view->url().value_or("").starts_with("https://x.com/"); }, 30s);
        std::this_thread::sleep_for(1s);  // the forged titles run
        abroad_url = view->url().value_or("");
        // The call asks for the bridge by the same name that works on the service's pages. A
        // time-out is the wanted outcome, so the 3 seconds are spent in full on a good run, which
        // is why the limit is short.
        auto text = ivlo::call_substack_webview(d.app(), "window.__ivloSubstack.readProfile()", 3s);
        // An answer is turned into text that cannot equal the expected error, so a failing test
        // prints what the foreign page managed to return.
        abroad_error = text.ok() ? "answered " + *text : text.error().text;
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(signed_out && signed_in && status);
    // The fallback is true on purpose: an answer without "ok" then fails the check instead of
    // passing as a refusal. The check of "connected" below uses false for the same reason.
    EXPECT_EQ(signed_out->value("value", Json()).value("ok", true), false);
    EXPECT_EQ(provider_pages, 1u);
    EXPECT_EQ(signed_in->value("value", Json()).value("handle", ""), "ann") << *signed_in;
    EXPECT_EQ(status->value("value", Json()).value("connected", false), true);
    EXPECT_EQ(abroad_url, "https://x.com/forged");
    EXPECT_EQ(abroad_error, "webview call timed out");
}

// The page sends its requests to the base the host chose: the publication's own
// sub-domain when its custom domain is unverified or given as plain http.
TEST_F(AnswerChannel, ADraftGoesToTheBaseTheHostChose) {
    // The account names no custom domain, so neither domain tried below has been confirmed by the
    // service. The payload alone claims them.
    ServiceFakes::account(ann_with_publication());
    // The first is a bare host name that was not verified, the second the same host with a plain
    // http scheme. Both must lead back to the publication's sub-domain.
    const char* domains[] = {"ann.blog", "http://ann.blog"};
    std::vector<std::optional<Json>> drafted;
    std::vector<size_t> drafts_on_subdomain;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("substack_read_profile"));
            sign_in(d);
            for (const char* domain : domains) {
                // The domain is put into the title as well, so the two drafts differ, for example
                // "On ann.blog". With `draftOnly` set the article stays a draft, and the test can
                // look at where it was created without a release following.
                Json payload = {{"article", {{"title", std::string("On ") + domain}, {"bodyHtml", "<p>x</p>"}}},
                                {"triggerAtMs", 4102444800000},
                                {"draftOnly", true},
                                {"publication", {{"subdomain", "ann"}, {"customDomain", domain}}},
                                {"sendEmail", false},
                                {"sendFreePreview", false},
                                {"audience", "everyone"},
                                {"commentPermission", "everyone"},
                                {"tags", Json::array()}};
                // The fakes' request log runs on through both rounds. After the second draft the
                // total is 2, and it is the difference to this earlier count that gives the 1
                // expected for each round.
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
        ASSERT_TRUE(v.is_object()) << *drafted[i];
        EXPECT_EQ(v.value("ok", false), true) << *drafted[i];
        // The address in the answer and the counted request are two separate proofs: the first
        // shows what the host was told, the second that the request really reached the sub-domain.
        // A draft sent to both places would pass the first check alone.
        EXPECT_TRUE(v.value("url", "").starts_with("https://ann.substack.com/publish/post/")) << v;
        EXPECT_EQ(drafts_on_subdomain[i], 1u);
    }
}

// Branches of the page script that the browser tests cover, run once more in the
// session view of the real engine: each case starts from the fakes' defaults,
// routes them, may sign in or load a page of its own, calls the bridge through
// the channel and reads the answer, the service requests it made and, for a
// draft, what its body became or whom it names. The browser's row for a page that
// replaces fetch has none here: the bridge's world keeps its own; nor does a page's
// own `window._preloads` reach that world: its row shows the look-up going on.
TEST_F(AnswerChannel, PageScriptBranchesAnswerInTheEngineAsInABrowser) {
    // These texts are compared in full, so a change of wording in the page script, the dash
    // included, needs the same change here.
    const std::string no_publication = "no publication configured for this connection — reconnect Substack in Settings";
    const std::string undetermined = "couldn't determine your Substack publication — reconnect Substack in Settings";
    // The quotes belong to the value: it is pasted into a JavaScript call as the argument that
    // gives the base address.
    const std::string ann = "\"https://ann.substack.com\"";
    // Builds the first argument of `scheduleArticle` as JSON text, which is valid JavaScript as it
    // stands. Patches are merged, so a case names only what differs: `{"audience": "vip"}` keeps
    // the title, body and sub-domain. A null in a patch removes the field, and an array replaces
    // the old one whole. The article's own patch is separate and goes in first.
    auto article = [](const Json& patch, const Json& article_patch = Json::object()) {
        Json a = {{"title", "T"}, {"bodyHtml", "<p>x</p>"}};
        a.merge_patch(article_patch);
        Json p = {
            {"article", a}, {"draftOnly", true}, {"publication", {{"subdomain", "ann"}}}, {"audience", "everyone"}};
        p.merge_patch(patch);
        return p.dump();
    };
    const Json profile_path = {{"host", "substack.com"}, {"path", "/api/v1/user/profile/self"}};
    // The answer is merged over a copy of host and path, and the other route helpers work the same
    // way. It may give a status, a body, raw text, headers or a drop. Merging removes object
    // members that are null, so a body of `{"id": null}` reaches the fakes as `{}`; a null inside
    // an array is kept, because arrays are copied whole.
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
    const std::string profile = "window.__ivloSubstack.readProfile()";
    // This is the trail left when four reads are refused and the settings read answers with an
    // object whose one key is "theme". That answer proves a session but holds no profile, so the
    // script goes on to scan the page. The trail also fixes the order in which the paths are
    // asked.
    const std::string settings_trail =
        "/api/v1/user/profile/self:401 | /api/v1/user/self:401 | /api/v1/reader/user:401 | "
        "/api/v1/subscriptions?tvOnly=true:401 | /api/v1/settings:200 keys=theme hit=false";
    // Both come from the build's settings, so the pages served and the answers expected follow a
    // change there together.
    const std::string cdn = IVLO_SETTING_SUBSTACK_IMAGE_CDN_HOST, bucket = IVLO_SETTING_SUBSTACK_IMAGE_BUCKET;
    std::string cdn_lookalike = cdn;  // the host's letters, its dots not: matched as plain text, it is no match
    std::replace(cdn_lookalike.begin(), cdn_lookalike.end(), '.', 'x');
    // Without content the key is left out, not set to an empty array. The converted body is
    // compared as a whole, so the two would not be equal.
    auto para = [](std::vector<Json> content = {}) {
        Json p = {{"type", "paragraph"}, {"attrs", {{"textAlign", nullptr}}}};
        if (!content.empty()) p["content"] = std::move(content);
        return p;
    };
    // A mark may be given as a name or as a full object: "strong" becomes `{"type": "strong"}`,
    // while a link brings its address along. The "marks" key comes into being with the first mark,
    // so plain text has none.
    auto text = [](const std::string& t, std::vector<Json> marks = {}) {
        Json n = {{"type", "text"}, {"text", t}};
        for (auto& m : marks) n["marks"].push_back(m.is_string() ? Json{{"type", m}} : m);
        return n;
    };
    auto link = [](const char* href) { return Json{{"type", "link"}, {"attrs", {{"href", href}}}}; };
    auto node = [](const char* type, std::vector<Json> content) { return Json{{"type", type}, {"content", content}}; };
    // What varies is the label. The cases expect it trimmed, " Join " giving "Join", and
    // "Subscribe" where the block has no label. The two null fields must be there, since the
    // comparison counts them.
    auto button = [](const char* label) {
        return Json{{"type", "button"},
                    {"attrs", {{"url", "%%checkout_url%%"}, {"text", label}, {"action", nullptr}, {"class", nullptr}}}};
    };
    // The cases show how the caption is chosen: the inner caption element first, then the
    // attribute, then a standard sentence if both are blank, with white space cut off. The
    // language is "en" unless the block gives another, as "fr" does.
    auto widget = [](const char* caption, const char* language) {
        return Json{{"type", "subscribeWidget"},
                    {"attrs", {{"url", "%%checkout_url%%"}, {"text", "Subscribe"}, {"language", language}}},
                    {"content", {{{"type", "ctaCaption"}, {"content", {{{"type", "text"}, {"text", caption}}}}}}}};
    };
    // The uploaded image as the draft names it; "@src" and "@redirect" stand for what the fakes gave it.
    const Json image2 = {{"type", "captionedImage"},
                         {"content",
                          {{{"type", "image2"},
                            {"attrs",
                             {{"src", "@src"},
                              {"height", 1},
                              {"width", 1},
                              {"bytes", 70},
                              {"type", "image/png"},
                              {"internalRedirect", "@redirect"},
                              {"belowTheFold", false},
                              {"topImage", false},
                              {"alt", nullptr},
                              {"title", nullptr},
                              {"href", nullptr}}}}}}};
    // This image goes into the media of each converted draft. The height, width and byte count in
    // `image2` describe it, so another picture here needs other numbers there. The body reaches it
    // as "ivlo-media:0", and a draft that does not mention it must not show it.
    const Json pixel = {{"dataUrl",
                         "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQ"
                         "GAhKmMIQAAAABJRU5ErkJggg=="},
                        {"mimeType", "image/png"}};
    const std::string paywall = "<p>a</p><div data-ivlo-substack-block='paywall'></div>";
    // The rows are filled by position, so the order of the fields is part of every row and a new
    // field belongs at the end with a default. An unset `calls` means the requests are not
    // checked, whereas an empty list demands that none was made. `want` is compared in full unless
    // `partial` is set.
    struct Case {
        const char* name;
        std::vector<Json> routes;
        std::string expression;
        Json want;
        bool partial = false;  // these keys only: the answer carries a trail beside them
        std::string page;      // the service's home page for the call, when given
        bool signed_in = false;
        Json draft = nullptr;                               // what the draft's body became, when the call makes one
        std::string address = "https://substack.com/home";  // where `page` is served
        // The service's requests of the call up to a draft's creation, when checked (preflights aside).
        std::optional<std::vector<std::string>> calls;
        Json account = Json::object();  // over ann's account, when signed in
        Json byline = nullptr;          // the user id the call's draft names
    };
    // A request to such a route gets no response. The loop below also reads this flag to fold the
    // engine's repeated attempts into one.
    const Json dropped = {{"drop", true}};
    auto refused = [](int status) { return Json{{"status", status}, {"body", {{"error", "refused"}}}}; };
    const std::string failed = "Load failed";  // WebKit's text for a request that got no answer
    const std::string on_ann = "GET https://ann.substack.com", on_service = "GET https://substack.com";
    // The publication read on the service's home page.
    auto at_home = [&](const char* name, std::vector<Json> routes, Json want, std::vector<std::string> calls) {
        // The page is blank but not empty, so the loop loads the home page anew and the script
        // cannot take the publication from the address. It has to ask the profile, which is why
        // the expected requests begin with that read. Example: with ann first and bob marked
        // primary, bob is picked and all later requests go to bob's host.
        Case c{name,  std::move(routes), "window.__ivloSubstack.readPublication()", std::move(want),
               false, page_head("")};
        c.calls = std::move(calls);
        return c;
    };
    // The publication sits inside an entry, as in a profile's list. Without `primary` around it
    // the entry carries no mark, and the script then takes the first one, which the trail shows as
    // "picked=first".
    auto pub = [](const char* subdomain, const Json& extra = Json::object()) {
        Json p = {{"id", 10}, {"subdomain", subdomain}};
        p.merge_patch(extra);
        return Json{{"publication", p}};
    };
    // The list is put at the top of the body here, while other cases put it under "profile": the
    // script accepts both places. Entries it cannot use are dropped before counting, so "x", a
    // publication given as text, an id of 0 and a proper admin entry give "pubs=1".
    auto users = [&](std::vector<Json> entries) { return profile_route({{"body", {{"publicationUsers", entries}}}}); };
    auto primary = [](Json entry) {
        entry["is_primary"] = true;
        return entry;
    };
    auto site_route = [](const std::string& subdomain, const char* path, const Json& answer) {
        Json r = {{"host", subdomain + ".substack.com"}, {"path", path}};
        r.merge_patch(answer);
        return r;
    };
    const std::string profile_read = "GET https://substack.com/api/v1/user/profile/self";
    // The publication read on a page of ann's own site.
    auto on_site = [&](const char* name, const char* path, const std::string& head, std::vector<Json> routes, Json want,
                       std::vector<std::string> calls) {
        // Here the address itself names the publication, if the page is one below /publish. The
        // first request then goes to ann's own host, and the profile is not asked. A refused or
        // odd answer falls back to the address with "verified" false. For the tags an empty array
        // counts as an answer and ends the search, while an unusable one leads to the second path.
        Case c{name,  std::move(routes), "window.__ivloSubstack.readPublication()", std::move(want),
               false, page_head(head)};
        // The default address is the service's home page, so it is replaced here. The loop takes
        // both the host and the path to route from this text, and the page is then served on ann's
        // site.
        c.address = std::string("https://ann.substack.com") + path;
        c.calls = std::move(calls);
        return c;
    };
    // A draft of ann's publication from the service's home page with `head`: the user id it names (the
    // account's then), or its failure. What the case does not route answers 404, as in the browser.
    const std::vector<std::pair<std::string, const char*>> id_sources = {
        {"ann.substack.com", "/api/v1/reader/user"},
        {"ann.substack.com", "/api/v1/user/profile/self"},
        {"substack.com", "/api/v1/user/profile/self"},
        {"ann.substack.com", "/api/v1/user/self"},
        {"substack.com", "/api/v1/user/self"}};
    // The same list serves two ends: it gives the full order of requests a case expects when no
    // source yields an id, and it tells which sources still need a refusal. A case that stops
    // early names a prefix, such as the first three.
    std::vector<std::string> every_source;
    for (const auto& [host, path] : id_sources) every_source.push_back("GET https://" + host + path);
    auto user_id = [&](const char* name, const std::string& head, std::vector<Json> routes, Json outcome,
                       std::vector<std::string> calls) {
        // The user is signed in, so the fakes could supply an id from a source the case did not
        // mean to use. Sources without a route of their own are refused for that reason. Host and
        // path are both compared because two of the paths appear on two hosts. A case that routes
        // ann's reader and ann's user/self gets three refusals added.
        for (const auto& [host, path] : id_sources)
            if (std::none_of(routes.begin(), routes.end(), [&](const Json& r) {
                    return r.value("host", "") == host && r.value("path", "") == path;
                })) {
                Json r = refused(404);
                r.merge_patch({{"host", host}, {"path", path}});
                routes.push_back(r);
            }
        // The answer is compared in part, as a successful one carries more than "ok". Being signed
        // in is needed to get as far as creating a draft, which is where the user id shows.
        Case c{name,
               std::move(routes),
               "window.__ivloSubstack.scheduleArticle(" + article(Json::object()) + "," + ann + ")",
               {{"ok", true}},
               true,
               page_head(head),
               true};
        // The type of the outcome decides the kind of case: a number is the id the draft must
        // name, a text the error. The account takes the same id, so with 80 expected the fakes
        // sign in user 80 and the draft's author is the account's own.
        if (outcome.is_number()) {
            c.byline = outcome;
            c.account = {{"id", outcome}};
        } else {
            // A failure is compared in full, so the row's success and its partial comparison are
            // both undone. One example: ann's host answers 401 and the service's 500, and the
            // error must still ask for a sign-in, not report the 500.
            c.want = {{"ok", false}, {"error", outcome}};
            c.partial = false;
        }
        c.calls = std::move(calls);
        return c;
    };
    auto stats = [&](const char* name, const std::string& request, std::vector<Json> routes, Json want,
                     std::vector<std::string> calls) {
        // The request is pasted in as JavaScript, so "" makes a call without an argument. No page
        // and no sign-in are asked for, so the call runs on whatever page the view shows by then.
        // Example: a custom domain of " ann.substack.com/ " is trimmed and wins over the
        // sub-domain 'bob'.
        Case c{name, std::move(routes), "window.__ivloSubstack.readStats(" + request + ")", std::move(want)};
        c.calls = std::move(calls);
        return c;
    };
    // The number here is what the script sends, not what the case asked for. The rows show the
    // range: 0 becomes 1, 500 becomes 50, 3 stays 3, and null gives 25. The order of the query's
    // parts matters as well, since the whole address is compared.
    auto published = [](const std::string& origin, int limit) {
        return "GET " + origin + "/api/v1/post_management/published?offset=0&limit=" + std::to_string(limit) +
               "&order_by=post_date&order_direction=desc";
    };
    const std::string ann_origin = "https://ann.substack.com";
    // The subscriber count is looked for in this order. A numeric total from the first, zero
    // included, ends the search, so the two counts are then missing from the expected requests. A
    // total given as the text "7" does not count and leads on to them.
    const std::string ann_stats = "POST https://ann.substack.com/api/v1/subscriber-stats",
                      ann_count1 = on_ann + "/api/v1/publication/subscriber-count",
                      ann_count2 = on_ann + "/api/v1/subscriber_count";
    // The profile read on a signed-out page whose settings read proves the session: the page is scanned.
    auto scan = [&](const char* name, const std::string& body, Json want) {
        // The debug trail is compared too, so a row shows which step of the scan answered: inline
        // data is tried before images. For images the width and height in the address are raised
        // to 256: "draw_3,w_96" becomes "draw_3,w_256", where the "w_3" inside "draw_3" must stay
        // as it is.
        return Case{name,    {service_route("/api/v1/settings", {{"body", {{"theme", "dark"}}}})},
                    profile, std::move(want),
                    false,   body};
    };
    // A draft of ann's publication with one image in its media; what its body became.
    auto converted = [&](const char* name, const std::string& body_html, std::vector<Json> content) {
        // The row leaves `page` empty but signs in, which is enough for the loop to load the home
        // page. Example of a conversion: a paragraph of "a", two line ends, "b", a break, a space
        // and a struck "c" becomes the text "a b", a hard break, the text " " and "c" with the
        // mark "strike".
        return Case{name,
                    {},
                    "window.__ivloSubstack.scheduleArticle(" +
                        article(Json::object(), {{"bodyHtml", body_html}, {"media", {pixel}}}) + "," + ann + ")",
                    {{"ok", true}},
                    true,
                    "",
                    true,
                    {{"type", "doc"}, {"content", std::move(content)}}};
    };
    // The rows run in this order in one view and one session of the engine. The fakes are reset
    // before each, but the view keeps its page when a row neither signs in nor gives one, so such
    // a row must not depend on what is shown. Rows that end in a refusal before sending anything
    // need no routes.
    Case cases[] = {
        {"publication: a refused profile read",
         {profile_route({{"status", 401}, {"body", {{"error", "no"}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", "profile/self 401: please sign in to Substack"}, {"debug", "profile/self:401"}}},
        {"publication: a failed profile read",
         {profile_route({{"status", 500}, {"body", {{"error", "no"}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:500"}}},
        {"publication: no publication users",
         {profile_route({{"body", {{"profile", {{"publicationUsers", Json::array()}}}}}})},
         "window.__ivloSubstack.readPublication()",
         {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:200 no-publicationUsers"}}},
        {"draft: no title",
         {},
         "window.__ivloSubstack.scheduleArticle(" + article(Json::object(), {{"title", "  "}}) + "," + ann + ")",
         {{"ok", false}, {"error", "article requires a title"}}},
        {"draft: an unknown audience",
         {},
         "window.__ivloSubstack.scheduleArticle(" + article({{"audience", "vip"}}) + "," + ann + ")",
         {{"ok", false}, {"error", "invalid Substack audience: vip"}}},
        {"draft: a free preview without a paywall",
         {},
         "window.__ivloSubstack.scheduleArticle(" +
             article({{"sendFreePreview", true}, {"sendEmail", true}, {"audience", "founding"}},
                     {{"bodyHtml", "<p>paywall</p>"}}) +
             "," + ann + ")",
         {{"ok", false}, {"error", "a free preview requires an in-body paywall"}}},
        {"draft: a base that is no https origin",
         {},
         "window.__ivloSubstack.scheduleArticle(" + article(Json::object()) + ",\"http://ann.substack.com\")",
         {{"ok", false}, {"error", no_publication}}},
        {"stats: no publication",
         {},
         "window.__ivloSubstack.readStats({})",
         {{"ok", false}, {"error", no_publication}}},
        {"stats: a total given as text, then the fallbacks",
         {ann_route("/api/v1/post_management/published", {{"body", {{"data", {{{"id", 3}}}}}}}),
          ann_route("/api/v1/subscriber-stats", {{"body", {{"subscribers", {{{"total_count", "7"}}}}}}}),
          ann_route("/api/v1/publication/subscriber-count", {{"bodyText", "seven"}}),
          ann_route("/api/v1/subscriber_count", {{"body", {{"count", 7}}}})},
         "window.__ivloSubstack.readStats({subdomain: 'ann'})",
         {{"ok", true},
          {"posts", {{{"id", 3}}}},
          {"subscribers", {{"count", 7}}},
          {"debug",
           "post_management:200 n=1 | subs:subscriber-stats:200 no-total | "
           "subs:/api/v1/publication/subscriber-count:200 | subs:/api/v1/subscriber_count:200"}}},
        {"stats: the posts refused for a lost sign-in",
         {ann_route("/api/v1/post_management/published", {{"status", 403}, {"body", Json::object()}})},
         "window.__ivloSubstack.readStats({subdomain: 'ann'})",
         {{"ok", false},
          {"error", "post_management 403: please sign in to Substack"},
          {"debug", "post_management:403"}}},
        {"notes: signed in as another account",
         {service_route("/api/v1/user/self", {{"body", {{"id", 7}, {"handle", "bob"}}}})},
         "window.__ivloSubstack.publish({text: 'hi', expectedAccount: {handle: '@Ann'}})",
         {{"ok", false},
          {"error",
           "wrong Substack account: this browser is signed in as @bob, but this post belongs to @ann. "
           "Sign in to @ann on Substack, then retry from Ivlo."}},
         true},
        {"notes: still signed out after three probes, the note is sent",
         {service_route("/api/v1/user/self", {{"status", 401}, {"body", Json::object()}}),
          service_route("/api/v1/reader/user", {{"status", 403}, {"body", Json::object()}}),
          service_route("/api/v1/comment/feed", {{"body", {{"id", 6}}}})},
         "window.__ivloSubstack.publish({text: 'hi'})",
         {{"ok", true}, {"id", "6"}},
         true},
        {"import: a request it does not accept",
         {},
         "window.__ivloSubstack.subscriberImport({action: 'import'})",
         {{"ok", false},
          {"status", "not_sent"},
          {"error", "Open Substack in the Ivlo app or browser and check your account again."}}},
        {"saved list: the session expired",
         {saved_route({{"status", 401}, {"body", Json::object()}})},
         bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved 401: Substack session expired"}},
         true},
        {"saved list: another status",
         {saved_route({{"status", 502}, {"bodyText", "x"}})},
         bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved 502"}},
         true},
        {"saved list: a list for an answer",
         {saved_route({{"body", Json::array()}})},
         bookmarks,
         {{"ok", false}, {"items", Json::array()}, {"error", "saved response was not a JSON object"}},
         true},
        {"draft: no release time for a release",
         {},
         "window.__ivloSubstack.scheduleArticle(" + article({{"draftOnly", false}, {"triggerAtMs", "soon"}}) + "," +
             ann + ")",
         {{"ok", false}, {"error", "invalid triggerAtMs: soon"}}},
        {"draft: free subscribers only, without email",
         {},
         "window.__ivloSubstack.scheduleArticle(" + article({{"audience", "only_free"}}) + "," + ann + ")",
         {{"ok", false},
          {"error",
           "free-subscribers-only articles must be sent by email (they do not appear in the publication archive)"}}},
        {"draft: a free preview without email",
         {},
         "window.__ivloSubstack.scheduleArticle(" +
             article({{"sendFreePreview", true}, {"audience", "only_paid"}}, {{"bodyHtml", paywall}}) + "," + ann + ")",
         {{"ok", false}, {"error", "a free preview requires Substack email delivery"}}},
        {"draft: a free preview for everyone",
         {},
         "window.__ivloSubstack.scheduleArticle(" +
             article({{"sendFreePreview", true}, {"sendEmail", true}}, {{"bodyHtml", paywall}}) + "," + ann + ")",
         {{"ok", false}, {"error", "a free preview is only available for paid-only or founding-member articles"}}},
        {"profile: every path refuses, the page is not scanned",
         {},
         profile,
         {{"ok", false},
          {"debug",
           "/api/v1/user/profile/self:401 | /api/v1/user/self:401 | /api/v1/reader/user:401 | "
           "/api/v1/subscriptions?tvOnly=true:401 | /api/v1/settings:401 | no-auth:skip-page-scan"}},
         false,
         page_body("<script type=\"application/json\">{\"handle\":\"ann\",\"photo_url\":\"p\"}</script>")},
        scan("profile: the page's inline data, before any avatar on the page",
             page_body(R"(<script type="application/json">{"user":{"id":7,"name":"Ann Lee","handle":"@ann",)"
                       R"("photo_url":"https:\/\/x.test\/ann.png"}}</script><img alt="Bob's avatar" src="https://)" +
                       cdn + "/w_48/bob.png\">"),
             {{"ok", true},
              {"handle", "ann"},
              {"name", "Ann Lee"},
              {"avatarUrl", "https://x.test/ann.png"},
              {"via", "inline"},
              {"debug", settings_trail + " | inline:hit"}}),
        scan("profile: inline data inside a JSON.parse literal",
             page_body(R"(<script>window._preloads = JSON.parse( "{\"user\":{\"handle\":\"ann\",\"name\":\"Ann Lee\",)"
                       R"(\"photo_url\":\"https:\\/\\/x.test\\/ann.png\"}}" );</script>)"),
             {{"ok", true},
              {"handle", "ann"},
              {"name", "Ann Lee"},
              {"avatarUrl", "https://x.test/ann.png"},
              {"via", "inline"},
              {"debug", settings_trail + " | inline:hit"}}),
        scan("profile: a literal that is no JSON string, its escaped quotes read as quotes",
             page_body(R"(<script>window._preloads = JSON.parse("{\"handle\":\"ann\",\"photo_url\":\"\",)"
                       R"(\"note\":\"it\'s\"}");</script>)"),
             {{"ok", true}, {"handle", "ann"}, {"via", "inline"}, {"debug", settings_trail + " | inline:hit"}}),
        scan(
            "profile: the photo before the handle",
            page_body(R"(<script type="application/json">{"photo_url":"https://x.test/a.png","bio":"x","handle":"ann"})"
                      R"(</script>)"),
            {{"ok", true},
             {"handle", "ann"},
             {"avatarUrl", "https://x.test/a.png"},
             {"via", "inline"},
             {"debug", settings_trail + " | inline:hit"}}),
        scan("profile: both words but no pair, and no avatar",
             page_body(R"(<script type="application/json">{"handle":"ann","links":{"x":1},"photo_url":"p"}</script>)"),
             {{"ok", false}, {"debug", settings_trail + " | inline:no-match | dom:none"}}),
        scan("profile: an avatar inside a profile link",
             page_body(
                 "<a href=\"https://substack.com/@ann?utm_source=menu\"><img alt=\"Ann Lee's avatar\" src=\"https://" +
                 cdn + "/image/fetch/w_48,h_48,c_fill/ann.png\"></a>"),
             {{"ok", true},
              {"handle", "ann"},
              {"name", "Ann Lee"},
              {"avatarUrl", "https://" + cdn + "/image/fetch/w_256,h_256,c_fill/ann.png"},
              {"via", "dom"},
              {"debug", settings_trail + " | inline:none | dom:avatar handle=true"}}),
        scan("profile: an avatar without a link",
             page_body("<div><img alt=\"Ann Lee\u2019s Avatar\" src=\"https://" + cdn +
                       "/image/fetch/h_48,w_48/ann.png\"></div>"),
             {{"ok", true},
              {"name", "Ann Lee"},
              {"avatarUrl", "https://" + cdn + "/image/fetch/h_256,w_256/ann.png"},
              {"via", "dom"},
              {"debug", settings_trail + " | inline:none | dom:avatar handle=false"}}),
        scan("profile: a header image from the storage bucket, its address resolved",
             page_body("<header><a href=\"/@bob/posts\"><img src=\"/img/" + bucket +
                       "/draw_3,w_96/b.png\"></a></header>"),
             {{"ok", true},
              {"handle", "bob"},
              {"avatarUrl", "https://substack.com/img/" + bucket + "/draw_3,w_256/b.png"},
              {"via", "dom"},
              {"debug", settings_trail + " | inline:none | dom:avatar handle=true"}}),
        scan("profile: no image matches",
             page_body("<img alt=\"logo\" src=\"https://" + cdn_lookalike + "/l.png\"><img src=\"https://" + cdn +
                       "/n.png\"><img alt=\"\" src=\"/img/" + bucket + "/x.png\">"),
             {{"ok", false}, {"debug", settings_trail + " | inline:none | dom:none"}}),
        converted("body: only white space", " \n\t ", {para()}),
        converted("body: a paragraph of one space", "<p> </p>", {para()}),
        converted("body: text is carried as text, never as markup", "<p>1 &lt; 2 &amp; \"q\" <b>&lt;i&gt;</b></p>",
                  {para({text("1 < 2 & \"q\" "), text("<i>", {"strong"})})}),
        converted("body: white space runs become one space", "<p>a \n\n b<br> <s>c</s></p>",
                  {para({text("a b"), {{"type", "hardBreak"}}, text(" "), text("c", {"strike"})})}),
        converted("body: marks, each once, the outer link kept",
                  "<p><a href=\"https://a.test/\">x<a href=\"https://b.test/\">y</a></a><b><strong>z</strong></b>"
                  "<code>c</code><sup>1</sup><sub>2</sub><del>d</del><a>no</a></p>",
                  {para({text("x", {link("https://a.test/")}), text("y", {link("https://b.test/")}),
                         text("z", {"strong"}), text("c", {"code"}), text("1", {"superscript"}),
                         text("2", {"subscript"}), text("d", {"strike"}), text("no")})}),
        converted("body: headings, an empty one too", "<h1>T <i>i</i></h1><h2></h2>",
                  {{{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {text("T "), text("i", {"em"})}}},
                   {{"type", "heading"}, {"attrs", {{"level", 2}}}}}),
        converted("body: lists, nested lists flattened, an empty item",
                  "<ul><li>a<ul><li>b</li></ul></li>x<li></li></ul><ol><li>1</li></ol><ol></ol>",
                  {node("bulletList", {node("listItem", {para({text("a"), text("b")})}), node("listItem", {para()})}),
                   node("orderedList", {node("listItem", {para({text("1")})})})}),
        converted(
            "body: block quotes", "<blockquote><p>a</p>b<p>c</p></blockquote><blockquote>d</blockquote>",
            {node("blockquote", {para({text("a")}), para({text("c")})}), node("blockquote", {para({text("d")})})}),
        converted("body: containers, a rule, loose text and a line break between blocks",
                  "<div>a<section><p>b</p></section></div>c<br>d<hr><span><b>e</b></span><!-- x -->",
                  {para({text("a")}),
                   para({text("b")}),
                   para({text("c")}),
                   para({text("d")}),
                   {{"type", "horizontalRule"}},
                   para({text("e", {"strong"})})}),
        converted(
            "body: subscribe blocks and the paywall",
            "<p>a<span data-ivlo-substack-block=\"subscribe\">gone</span>b</p>"
            "<div data-ivlo-substack-block=\"subscribe\" data-label=\" Join \"></div>"
            "<div data-ivlo-substack-block=\"subscribe-caption\" data-label=\" \" data-caption=\"Attr\">"
            "<p data-ivlo-substack-caption> Inner </p></div>"
            "<div data-ivlo-substack-block=\"subscribe-caption\" data-caption=\" Attr \" data-language=\"fr\"></div>"
            "<div data-ivlo-substack-block=\"subscribe-caption\"><i data-ivlo-substack-caption> </i></div>"
            "<div data-ivlo-substack-block=\"paywall\">x</div><div data-ivlo-substack-block=\"other\">kept</div>",
            {para({text("a")}),
             button("Subscribe"),
             para({text("b")}),
             button("Join"),
             widget("Inner", "en"),
             widget("Attr", "fr"),
             widget("Thanks for reading! Subscribe for free to receive new posts and support my work.", "en"),
             {{"type", "paywall"}},
             para({text("kept")})}),
        converted("body: an image splits its paragraph, other sources ignored",
                  "<p>x <img src=\"https://a.test/i.png\"><img src=\"ivlo-media:0\"> y</p>",
                  {para({text("x ")}), image2, para({text(" y")})}),
        at_home("publication: the primary of two, verified, its tags cleaned",
                {profile_route({{"body", {{"profile", {{"publicationUsers", {pub("ann"), primary(pub("bob"))}}}}}}}),
                 site_route("bob", "/api/v1/publication",
                            {{"body", {{"id", 22}, {"subdomain", " bob "}, {"custom_domain", " bob.ann.test "}}}}),
                 site_route("bob", "/api/v1/publication/post-tag/settings",
                            {{"body", {{"tags", {{{"name", "News"}}, "news ", " Essays", 5, {{"name", " "}}}}}}})},
                {{"ok", true},
                 {"publicationId", "22"},
                 {"subdomain", "bob"},
                 {"customDomain", "bob.ann.test"},
                 {"tags", {"News", "Essays"}},
                 {"verified", true},
                 {"debug", "profile/self:200 pubs=2 picked=primary | verify:200"}},
                {profile_read, "GET https://bob.substack.com/api/v1/publication",
                 "GET https://bob.substack.com/api/v1/publication/post-tag/settings"}),
        at_home(
            "publication: an admin entry counts as primary; entries without a usable publication are dropped",
            {users({"x", {{"publication", "y"}}, {{"id", 0}}, {{"role", "admin"}, {"id", 3}, {"subdomain", "cat"}}}),
             site_route("cat", "/api/v1/publication", {{"body", {{"id", "3"}, {"subdomain", "cat"}}}})},
            {{"ok", true},
             {"publicationId", "3"},
             {"subdomain", "cat"},
             {"verified", true},
             {"debug", "profile/self:200 pubs=1 picked=primary | verify:200"}},
            {profile_read, "GET https://cat.substack.com/api/v1/publication",
             "GET https://cat.substack.com/api/v1/publication/post-tag/settings",
             "GET https://cat.substack.com/api/v1/publication/post-tag"}),
        at_home("publication: the picked one has an id but no subdomain",
                {users({primary({{"publication", {{"id", 9}}}}), pub("ann")})},
                {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:200 pubs=2 picked=primary"}},
                {profile_read}),
        at_home("publication: a profile read without an answer", {profile_route(dropped)},
                {{"ok", false}, {"error", undetermined}, {"debug", "profile/self:err " + failed}}, {profile_read}),
        at_home("publication: its check refused", {users({pub("ann")}), ann_route("/api/v1/publication", refused(404))},
                {{"ok", false},
                 {"error", "couldn't verify publication ann (404)"},
                 {"debug", "profile/self:200 pubs=1 picked=first | verify:404"}},
                {profile_read, on_ann + "/api/v1/publication"}),
        at_home("publication: its check unanswered keeps the candidate, unverified and without tags",
                {users({pub("ann", {{"customDomain", "essays.ann.test"}})}), ann_route("/api/v1/publication", dropped)},
                {{"ok", true},
                 {"publicationId", "10"},
                 {"subdomain", "ann"},
                 {"customDomain", "essays.ann.test"},
                 {"verified", false},
                 {"debug", "profile/self:200 pubs=1 picked=first | verify:err " + failed}},
                {profile_read, on_ann + "/api/v1/publication"}),
        at_home("publication: an odd answer to its check",
                {users({{{"publication", {{"subdomain", "ann"}}}}}),
                 ann_route("/api/v1/publication", {{"body", {{"id", 10}}}})},
                {{"ok", true},
                 {"subdomain", "ann"},
                 {"verified", false},
                 {"debug", "profile/self:200 pubs=1 picked=first | verify:200 odd-shape"}},
                {profile_read, on_ann + "/api/v1/publication"}),
        at_home("publication: a subdomain that is no host label is not put into an address",
                {users({pub("ann.test/x?")})},
                {{"ok", true},
                 {"publicationId", "10"},
                 {"subdomain", "ann.test/x?"},
                 {"verified", false},
                 {"debug", "profile/self:200 pubs=1 picked=first | verify:skipped bad-subdomain"}},
                {profile_read}),
        on_site("publication on its publish page: the current one, its tags from the second path", "/publish/home", "",
                {ann_route("/api/v1/publication",
                           {{"body", {{"id", 77}, {"subdomain", " "}, {"custom_domain", "essays.ann.test"}}}}),
                 ann_route("/api/v1/publication/post-tag/settings",
                           {{"body", {{"tags", "News"}, {"post_tags", {"Ignored"}}}}}),
                 ann_route("/api/v1/publication/post-tag", {{"body", Json::array()}})},
                {{"ok", true},
                 {"publicationId", "77"},
                 {"subdomain", "ann"},
                 {"customDomain", "essays.ann.test"},
                 {"tags", Json::array()},
                 {"verified", true},
                 {"debug", "current-publish-host:200"}},
                {on_ann + "/api/v1/publication", on_ann + "/api/v1/publication/post-tag/settings",
                 on_ann + "/api/v1/publication/post-tag"}),
        on_site("publication on its publish page: refused, the address and the canonical link trusted",
                "/publish/post/5",
                "<link rel=\"canonical stylesheet\" href=\"https://no.ann.test/\">"
                "<link rel=\"canonical\" href=\"https://Essays.Ann.test/p/x\">",
                {ann_route("/api/v1/publication", refused(403)),
                 ann_route("/api/v1/publication/post-tag/settings", {{"body", Json::array()}})},
                {{"ok", true},
                 {"subdomain", "ann"},
                 {"customDomain", "essays.ann.test"},
                 {"tags", Json::array()},
                 {"verified", false},
                 {"debug", "current-publish-host:403 | current-publish-host:trusted-url"}},
                {on_ann + "/api/v1/publication", on_ann + "/api/v1/publication/post-tag/settings"}),
        on_site("publication on its publish page: an odd answer; a canonical link on the service names no domain",
                "/publish/home", "<link rel=\"canonical\" href=\"https://bob.substack.com/\">",
                {ann_route("/api/v1/publication", {{"body", {{"subdomain", "ann"}}}}),
                 ann_route("/api/v1/publication/post-tag/settings",
                           {{"bodyText", "<html>"}, {"headers", {{"Content-Type", "application/json"}}}})},
                {{"ok", true},
                 {"subdomain", "ann"},
                 {"verified", false},
                 {"debug", "current-publish-host:200 odd-shape | current-publish-host:trusted-url"}},
                {on_ann + "/api/v1/publication", on_ann + "/api/v1/publication/post-tag/settings",
                 on_ann + "/api/v1/publication/post-tag"}),
        on_site("publication on its publish page: unanswered; a canonical link to the page's own host names no domain",
                "/publish/home", "<link rel=\"canonical\" href=\"https://ann.substack.com/publish\">",
                {ann_route("/api/v1/publication", dropped)},
                {{"ok", true},
                 {"subdomain", "ann"},
                 {"verified", false},
                 {"debug", "current-publish-host:err " + failed + " | current-publish-host:trusted-url"}},
                {on_ann + "/api/v1/publication", on_ann + "/api/v1/publication/post-tag/settings",
                 on_ann + "/api/v1/publication/post-tag"}),
        on_site(
            "publication on a post page of the site: the profile's way", "/p/hello", "", {profile_route(refused(403))},
            {{"ok", false}, {"error", "profile/self 403: please sign in to Substack"}, {"debug", "profile/self:403"}},
            {on_service + "/api/v1/user/profile/self"}),
        [&] {
            // A row has to be one expression, so a lambda called on the spot builds it and changes
            // it afterwards. The path is a publish page, yet the host has two labels before the
            // service's, so it names no publication and the profile is asked on the service's
            // host.
            Case c = on_site("publication two labels before the service's host: the profile's way", "/publish/home", "",
                             {profile_route(refused(401))},
                             {{"ok", false},
                              {"error", "profile/self 401: please sign in to Substack"},
                              {"debug", "profile/self:401"}},
                             {on_service + "/api/v1/user/profile/self"});
            // This replaces the address set by `on_site`, and the loop reads the host to route
            // from it. The host also appears in the warm-up requests below; a new host used in a
            // row has to be added there.
            c.address = "https://a.ann.substack.com/publish/home";
            return c;
        }(),
        stats("stats: a blank publication asks nothing", "{subdomain: '  ', customDomain: ''}", {},
              {{"ok", false}, {"error", no_publication}}, {}),
        stats("stats: no request at all", "", {}, {{"ok", false}, {"error", no_publication}}, {}),
        stats("stats: posts under items, objects only, and the subscriber total", "{subdomain: 'ann', limit: 0}",
              {ann_route("/api/v1/post_management/published",
                         {{"body", {{"posts", "no"}, {"items", {{{"id", 1}, {"title", "A"}}, 5, nullptr, {2}}}}}}),
               ann_route("/api/v1/subscriber-stats", {{"body", {{"subscribers", {{{"total_count", 12}}}}}}})},
              {{"ok", true},
               {"posts", {{{"id", 1}, {"title", "A"}}, {2}}},
               {"subscribers", {{"total_count", 12}, {"source", "subscriber-stats"}}},
               {"debug", "post_management:200 n=2 | subs:subscriber-stats:200 total=12"}},
              {published(ann_origin, 1), ann_stats}),
        // The browser's custom domain is one of the service's hosts here: the fakes answer no other.
        stats("stats: a custom domain, trimmed, over the subdomain; no posts and a total of zero still answer",
              "{customDomain: ' ann.substack.com/ ', subdomain: 'bob', limit: 500}",
              {ann_route("/api/v1/post_management/published", {{"body", {{"posts", Json::array()}}}}),
               ann_route("/api/v1/subscriber-stats",
                         {{"status", 201}, {"body", {{"subscribers", {{{"total_count", 0}}}}}}})},
              {{"ok", true},
               {"posts", Json::array()},
               {"subscribers", {{"total_count", 0}, {"source", "subscriber-stats"}}},
               {"debug", "post_management:200 n=0 | subs:subscriber-stats:201 total=0"}},
              {published(ann_origin, 50), ann_stats}),
        stats("stats: a falsy fallback answer is not taken", "{subdomain: 'ann', limit: 3}",
              {ann_route("/api/v1/post_management/published", {{"body", {{"results", {{{"id", 4}}}}}}}),
               ann_route("/api/v1/subscriber-stats", refused(404)),
               ann_route("/api/v1/publication/subscriber-count",
                         {{"bodyText", "0"}, {"headers", {{"Content-Type", "application/json"}}}}),
               ann_route("/api/v1/subscriber_count", {{"status", 202}, {"body", {{"n", 1}}}})},
              {{"ok", true},
               {"posts", {{{"id", 4}}}},
               {"subscribers", nullptr},
               {"debug",
                "post_management:200 n=1 | subs:subscriber-stats:404 no-total | "
                "subs:/api/v1/publication/subscriber-count:200 | subs:/api/v1/subscriber_count:202"}},
              {published(ann_origin, 3), ann_stats, ann_count1, ann_count2}),
        stats("stats: nothing answers", "{subdomain: 'ann', limit: null}",
              {ann_route("/api/v1/post_management/published", dropped), ann_route("/api/v1/subscriber-stats", dropped),
               ann_route("/api/v1/publication/subscriber-count", refused(500)),
               ann_route("/api/v1/subscriber_count", refused(404))},
              {{"ok", false},
               {"error", "no stats endpoints answered"},
               {"debug", "post_management:err " + failed + " | subs:subscriber-stats:err " + failed +
                             " | subs:/api/v1/publication/subscriber-count:500 | subs:/api/v1/subscriber_count:404"}},
              {published(ann_origin, 25), ann_stats, ann_count1, ann_count2}),
        // The page's own global stays in the page's world: every source is asked instead.
        user_id("user id: the page's preloaded state is not the bridge's",
                "<script>window._preloads = { user: { id: 5 } };</script>", {},
                "couldn't read your Substack user id (user/self 404)", every_source),
        user_id(
            "user id: the page's inline state, the publication's author",
            R"(<script>var x = 1;</script><script>window._preloads =JSON.parse ( "{\"pub\":{\"author_id\":6},\"q\":\"a\\\"b\"}")</script>)",
            {}, 6, {}),
        user_id("user id: an inline state that is not JSON, then the reader's first element",
                R"(<script>window._preloads = JSON.parse("{")</script>)",
                {ann_route("/api/v1/reader/user", {{"body", {{{"id", 7}}}}})}, 7, {every_source[0]}),
        user_id("user id: the profile on the service's origin, an id of digits", "",
                {ann_route("/api/v1/reader/user", {{"body", {{"user", {{"id", "8"}}}}}}),
                 profile_route({{"body", {{"profile", {{"id", "80"}}}}}})},
                80, {every_source[0], every_source[1], every_source[2]}),
        user_id("user id: user/self after a dropped reader and profiles", "",
                {ann_route("/api/v1/reader/user", dropped), ann_route("/api/v1/user/self", {{"body", {{"id", 9}}}})}, 9,
                {every_source[0], every_source[1], every_source[2], every_source[3]}),
        user_id("user id: a refusal wins over a later failure", "",
                {ann_route("/api/v1/user/self", refused(401)), service_route("/api/v1/user/self", refused(500))},
                "user/self 401: please sign in to Substack", every_source),
        user_id("user id: nothing answers", "", {}, "couldn't read your Substack user id (user/self 404)",
                every_source),
        user_id("user id: no numeric id", "",
                {ann_route("/api/v1/user/self", {{"body", {{"user", {{"id", "9"}}}}}}),
                 service_route("/api/v1/user/self", refused(502))},
                "couldn't read your Substack user id (user/self 502)", every_source),
        user_id("user id: no numeric id last", "", {service_route("/api/v1/user/self", {{"body", {{"id", nullptr}}}})},
                "couldn't read your Substack user id (user/self returned no numeric id)", every_source),
        user_id("user id: no answer at all", "", {service_route("/api/v1/user/self", dropped)},
                "couldn't read your Substack user id (user/self failed: " + failed + ")", every_source),
    };
    // `got`, `drafted` and `called` grow by one entry per round and share their index with
    // `cases`. A round that has nothing to record still adds an empty value to keep them in step.
    std::vector<Json> got, drafted;
    std::vector<std::vector<std::string>> called;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("substack_read_profile"));  // the view, on the service's home page
            // A test build takes the fakes' certificate for a new host only after its first request fails.
            (void)ivlo::call_substack_webview(
                d.app(),
                "Promise.all(['ann', 'bob', 'cat', 'a.ann'].map(function (s) { return fetch('https://' + s + "
                "'.substack.com/api/v1/publication').then(function () { return 1; }, function () { return 0; }); }))",
                10s);
            // The number makes the address of each load new. Several rows use the same page
            // address, and without it `load_in_view` would take the previous row's page for the
            // new one, since that already reports the wanted address.
            int pages = 0;
            for (const auto& c : cases) {
                // The order matters: the reset brings back the defaults, the account and sign-in
                // run against those, and the row's own routes come last. A row that refuses or
                // drops a profile path would otherwise get in the way of its own sign-in.
                ServiceFakes::reset();
                if (c.signed_in) {
                    // The patch is merged over ann's account, so a row that gives just an id keeps
                    // the handle and the publication. An empty patch changes nothing.
                    Json account = ann_with_publication();
                    account.merge_patch(c.account);
                    ServiceFakes::account(account);
                    sign_in(d);
                }
                for (const auto& r : c.routes) ServiceFakes::route(r);
                const size_t host_at = c.address.find("://") + 3, path_at = c.address.find('/', host_at);
                // The page is routed by its path alone, while the load below adds a query with the
                // page number. The route is set after the row's own, when the sign-in is already
                // done.
                if (!c.page.empty())
                    ServiceFakes::route({{"host", c.address.substr(host_at, path_at - host_at)},
                                         {"path", c.address.substr(path_at)},
                                         {"bodyText", c.page}});
                // A page of its own, loaded to the end: the call reaches no page on its way out.
                if (c.signed_in || !c.page.empty()) {
                    ASSERT_TRUE(load_in_view(d, c.address + "?page=" + std::to_string(++pages))) << c.name;
                }
                // Requests made by the sign-in and by loading the page lie before this mark. Those
                // after it are the ones the call itself caused.
                const size_t seen = ServiceFakes::requests().size();
                auto answer = ivlo::call_substack_webview(d.app(), c.expression, 30s);
                // A failed call is recorded as a JSON string. It equals no expected object, so the
                // row fails and prints the error, and the rows after it still run.
                got.push_back(answer.ok() ? Json::parse(*answer, nullptr, false)
                                          : Json("error: " + answer.error().text));
                // What was written is kept now because the reset of the next round comes before
                // the checks. Rows that judge no draft store null.
                drafted.push_back(c.draft.is_null() && c.byline.is_null() ? Json() : ServiceFakes::written());
                // The engine's network stack sends a request again on a new connection when the one it reused
                // closes unanswered: a dropped request's repeats count once.
                std::set<std::string> drops;
                // A row's route has no query in its path, so host and path joined are enough as a
                // key.
                for (const auto& r : c.routes)
                    if (r.value("drop", false)) drops.insert(r.value("host", "") + r.value("path", ""));
                std::vector<std::string> calls;
                const Json log = ServiceFakes::requests();
                // The log is read once the call has answered. Preflights and page loads are passed
                // over and what remains keeps its order, which the comparison relies on.
                for (size_t k = seen; k < log.size(); ++k) {
                    const std::string method = log[k].value("method", ""), path = log[k].value("path", "");
                    if (method == "OPTIONS" || !path.starts_with("/api/")) continue;
                    const std::string host = log[k].value("host", ""), call = method + " https://" + host + path;
                    // A repeat is skipped if it follows directly on the same request and its route
                    // was dropped. A request sent twice to a route that answers still counts twice
                    // and fails the row. The query is cut off for the look-up, since the log has
                    // it and the key does not; the comparison with the previous call keeps it.
                    if (!calls.empty() && calls.back() == call && drops.count(host + path.substr(0, path.find('?'))))
                        continue;
                    calls.push_back(call);
                    // Creating the draft ends the list and is not part of it. For the row whose id
                    // comes from the page's inline state the list is therefore empty: the draft is
                    // the first request, so no source was asked.
                    if (calls.back() == "POST https://ann.substack.com/api/v1/drafts") {
                        calls.pop_back();
                        break;
                    }
                }
                called.push_back(std::move(calls));
            }
        },
        300s);
    EXPECT_EQ(code, 0);
    // A page that did not load ends the run early. This check stops the test there, before the
    // loops index the recorded values by case.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A full comparison also catches a field too many, such as an id where the row expects
        // none. The partial one looks at the named keys and reads a missing key as null.
        if (!cases[i].partial) {
            EXPECT_EQ(got[i], cases[i].want);
        } else {
            ASSERT_TRUE(got[i].is_object()) << got[i];
            for (const auto& [key, value] : cases[i].want.items())
                EXPECT_EQ(got[i].value(key, Json()), value) << key << " in " << got[i];
        }
        // A row without `calls` is not judged by its requests. Where they are given, number and
        // order must both fit, so a source asked needlessly fails the row even if the answer is
        // right.
        if (cases[i].calls) { EXPECT_EQ(called[i], *cases[i].calls); }
        if (!cases[i].byline.is_null()) {
            // Exactly one draft must exist before its author is read. The id is compared as a
            // number: the source gave the text "80" in one row, and the draft must name 80.
            const Json drafts = drafted[i].value("drafts", Json::array());
            ASSERT_EQ(drafts.size(), 1u) << drafted[i];
            EXPECT_EQ(drafts[0]["created"]["draft_bylines"],
                      Json::array({Json{{"id", cases[i].byline}, {"is_guest", false}}}));
        }
        // Rows about the user id end here, as their body is not the subject. What follows is for
        // rows made by `converted`.
        if (cases[i].draft.is_null()) continue;
        const Json drafts = drafted[i].value("drafts", Json::array());
        ASSERT_EQ(drafts.size(), 1u) << drafted[i];
        // The draft is created first and its body written by an update. Exactly one update is
        // expected, so a body sent twice or not at all is noticed before it is read.
        ASSERT_EQ(drafts[0]["updates"].size(), 1u) << drafts[0];
        // The body travels as JSON text inside the JSON request and has to be parsed a second
        // time. Text that does not parse gives a value that equals no document, so it shows up in
        // the comparison and throws nothing.
        const Json body = Json::parse(drafts[0]["updates"][0].value("draft_body", ""), nullptr, false);
        const Json images = drafted[i].value("images", Json::array());
        // The fakes choose the address of an uploaded image, so it cannot be written into the row.
        // If there was no upload the empty text does no harm, because such a row has no "@src" to
        // replace.
        const std::string src = images.empty() ? "" : images.back().value("url", "");
        // The address depends on the draft's id and on the image's encoded address. With id 12 and
        // an image at "x.test/a" the end reads "/i/12?img=x.test%2Fa", so a slash left unencoded
        // by the page script would show here.
        const std::string redirect =
            "https://ann.substack.com/i/" + std::to_string(drafts[0].value("id", 0)) + "?img=" + uri_component(src);
        // The placeholders are filled in on the expected side, so the body the page sent is
        // compared as it came, down to its null fields and the order of its nodes.
        EXPECT_EQ(body, with_strings(cases[i].draft, {{"@src", src}, {"@redirect", redirect}}));
    }
}

}  // namespace
}  // namespace svctest
