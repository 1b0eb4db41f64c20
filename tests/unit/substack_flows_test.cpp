// The Substack flows that move "ivlo-substack" and read from it, on the virtual
// clock: the test plays the page, answering each evaluated wrapper from the
// view's current address, and checks what the host made of the answers.
#include <gtest/gtest.h>

#include <regex>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "harness.hpp"
#include "page_support.hpp"
#include "service_views.hpp"
#include "substack.hpp"
#include "substack_records.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

const std::string kHost = IVLO_SETTING_SUBSTACK_HOST;
// This form has no trailing slash and is the address a newly created view holds. Once a flow has
// navigated there the address reads kHome + "/", so each test compares against the form that fits
// its moment.
const std::string kHome = "https://" + kHost + "/home";

// window.location.host of an address.
std::string page_host(const std::string& url) {
    // An address that does not parse gives an empty host, which makes the landing answer false for
    // a wanted host with text in it.
    auto u = fw::Url::parse(url);
    if (!u) return "";
    return u->host() + (u->port() ? ":" + std::to_string(*u->port()) : "");
}

// What the page answers to one call: the view's address and the wrapped expression;
// nothing leaves the call unanswered.
using Responder = std::function<std::optional<std::string>(const std::string& url, const std::string& script)>;

// A page that has the bridge and answers landing checks truthfully; `calls` answers the rest.
Responder bridge_page(Responder calls) {
    // The returned responder keeps its own copy of calls, so a temporary lambda may be passed in.
    // Whatever that lambda captured by reference must still outlive the Flow.
    return [calls](const std::string& url, const std::string& script) -> std::optional<std::string> {
        // Group 1 takes the whole script literal, with its quotes and backslash escapes. The JSON
        // parse below then undoes the escaping and yields the bare host.
        static const std::regex landing(R"(window\.location\.host === ("(?:[^"\\]|\\.)*"))");
        std::smatch m;
        if (std::regex_search(script, m, landing)) {
            std::string want = fw::Json::parse(m[1].str()).get<std::string>();
            std::string host = page_host(url);
            // The error member carries the page's real host even when ok is true, in the same
            // shape the real landing script produces.
            return fw::Json{{"ok", host == want}, {"error", host}}.dump();
        }
        return calls(url, script);
    };
}

// Holds the end of one flow, written by the spawned body and read by the test, so both sides go
// through mu. An empty result means the flow is still running.
struct Outcome {
    std::mutex mu;
    std::optional<fw::Result<fw::Json>> result;
    bool done() {
        std::lock_guard lk(mu);
        return result.has_value();
    }
    // Gives one comparable string for three states: "(pending)", the compact JSON of a value, or
    // "error: " and the message. Expected values in the tables list their members alphabetically,
    // because the dump writes them so.
    std::string text() {
        std::lock_guard lk(mu);
        if (!result) return "(pending)";
        return result->ok() ? result->value().dump() : "error: " + result->error().text;
    }
};

// Members are built in declaration order, so the virtual clock is installed before the harness
// exists and is released after it. Moving clock below h would let the harness start without it.
struct Flow {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;
    Responder page;
    // Index of the next script to look at in the view's list. It lives in the Flow and not in
    // run(), so a second run() continues where the first ended and does not answer old wrappers
    // again.
    size_t seen = 0;
    std::vector<std::string> urls;  // every address the view was sent to, in order

    // With with_view false the service view is left for the code under test to create, or to find
    // absent.
    explicit Flow(Responder p, bool with_view = true) : page(std::move(p)) {
        if (!with_view) return;
        EXPECT_TRUE(ensure_substack_webview(h.app).ok());
        h.driver.page_load(kSubstackLabel, kHome);
    }
    std::string url() { return h.driver.window(kSubstackLabel)->url; }

    // The outcome is shared with the spawned body, so it stays valid even if the flow ends after
    // the caller has let go of it.
    std::shared_ptr<Outcome> start(std::function<fw::Result<fw::Json>()> body) {
        auto out = std::make_shared<Outcome>();
        fw::spawn([out, body] {
            // The body runs before the lock is taken, so done() and text() can be called while the
            // flow is still waiting for an answer.
            auto r = body();
            std::lock_guard lk(out->mu);
            out->result = std::move(r);
        });
        // Settling here lets the new flow get as far as it can before start() returns. Tests that
        // start two flows rely on this: the first one started is the first to take the view.
        h.driver.settle();
        return out;
    }
    // Moves time in small steps, answering every new wrapper, until the flow ends.
    std::string run(const std::shared_ptr<Outcome>& out, fw::Duration bound = 400s) {
        // Each wrapper posts its answer behind a 32-digit hex nonce. The nonce is read from the
        // script and put before the answer with a colon, which ties the message to the call that
        // asked.
        static const std::regex nonce_re("window\\.__desktopPost\\(\"([0-9a-f]{32}):\"");
        // The bound is virtual time, so the default 400s costs at most 4000 quick steps. A flow
        // that is still unfinished at the bound makes run() return "(pending)".
        for (fw::Duration t{}; !out->done() && t < bound; t += 100ms) {
            // Time moves first and settling follows, so whatever the new time wakes has run, and
            // added its scripts, before the list is read.
            clock->advance(100ms);
            h.driver.settle();
            // A flow begun without a view may not have created it yet. Time still has to move on,
            // so the step is skipped and the loop does not end.
            if (!h.driver.exists(kSubstackLabel)) continue;
            // This is a copy, since an answer below can let the flow move the view or add scripts.
            // All answers in a step use the address of the snapshot; scripts added meanwhile are
            // picked up in the next step.
            auto w = *h.driver.window(kSubstackLabel);
            if (urls.empty() || urls.back() != w.url) urls.push_back(w.url);
            for (; seen < w.scripts.size(); ++seen) {
                std::smatch m;
                const std::string& s = w.scripts[seen];
                if (!std::regex_search(s, m, nonce_re)) continue;
                // When the responder gives nothing, seen still moves past this wrapper. It is not
                // offered again, so the waiting call can end only by its own timeout.
                if (auto answer = page(w.url, s)) h.driver.world_message(kSubstackLabel, m[1].str() + ":" + *answer);
            }
        }
        return out->text();
    }
    std::string scripts_with(const std::string& needle) {
        for (const auto& s : h.driver.window(kSubstackLabel)->scripts)
            if (s.find(needle) != std::string::npos) return s;
        return "";
    }
};

// ---- navigation ----

TEST(SubstackNavigation, ExpectedHostAndTheLandingScript) {
    // The cases cover a dropped path, a doubled scheme, a port that is kept, an address without a
    // scheme, and one with no host, which gives an empty string.
    const std::pair<const char*, const char*> hosts[] = {
        {"https://ann.example.com/publish/home", "ann.example.com"},
        {"https://https://a.b", "a.b"},
        {"http://a.b:8443", "a.b:8443"},
        {"example.com/x", "example.com"},
        {"https://", ""},
    };
    for (auto [url, want] : hosts) EXPECT_EQ(expected_landing_host(url), want) << url;
    // The host enters the script as an escaped literal. The quotes in the sample stay inside the
    // string, so the rest of the sample remains text to compare and is not run as script.
    EXPECT_EQ(landing_check_script("a\"+alert(1)+\"b"),
              R"(Promise.resolve({ ok: window.location.host === "a\"+alert(1)+\"b", error: window.location.host }))");
}

TEST(SubstackNavigation, LandsOnlyOnTheHostWithTheBridge) {
    const std::string pub = "https://ann." + kHost;
    struct Case {
        const char* name;
        std::string url;
        bool bridge;
        int lands_after;  // landing checks that fail first
        std::string want;
    };
    // These rows pin the limit of ten landing checks. With lands_after 9 the first nine are
    // refused and the tenth is answered truthfully, so the flow lands; with 10 the tenth is
    // refused too and the flow gives up.
    const Case cases[] = {
        {"lands", pub, true, 0, "ok"},
        {"lands on the last check", pub, true, 9, "ok"},
        {"never lands", pub, true, 10, "webview never landed on ann." + kHost},
        {"no bridge in the page", pub, false, 0, "webview never landed on ann." + kHost},
        {"no host", "https://", true, 0, "no publication host to navigate to"},
        {"not absolute", "ann.example.com", true, 0, "bad publication url: ann.example.com/ is not an absolute URL"},
    };
    for (const auto& c : cases) {
        // The counter is shared through a pointer because the responder is copied into
        // std::function objects, and each copy must advance the same count.
        auto checks = std::make_shared<int>(0);
        bool bridge = c.bridge;
        int lands_after = c.lands_after;
        Flow f([=](const std::string& url, const std::string& script) -> std::optional<std::string> {
            // A missing bridge is a well-formed refusal, not silence. The flow treats it like a
            // wrong host, which is why both end in the same "never landed" message.
            if (!bridge) return R"({"ok":false,"error":"inject script missing"})";
            if ((*checks)++ < lands_after) return R"({"ok":false,"error":"elsewhere"})";
            return bridge_page([](auto&, auto&) { return std::nullopt; })(url, script);
        });
        // FW_TRY leaves the lambda with the navigation's error. The "ok" value is reached only on
        // success and shows up in text() as a quoted JSON string.
        auto out = f.start([&f, url = c.url]() -> fw::Result<fw::Json> {
            FW_TRY(navigate_substack_webview(f.h.app, url));
            return fw::Json("ok");
        });
        std::string got = f.run(out);
        // Cuts the "error: " prefix at the first ": ", so a message with colons of its own, such
        // as "bad publication url: ...", is kept whole.
        EXPECT_EQ(got == "\"ok\"" ? "ok" : got.substr(got.find(": ") + 2), c.want) << c.name;
        // The case address has no path, and the view's address after navigation ends in a slash.
        if (c.want == "ok") EXPECT_EQ(f.url(), c.url + "/") << c.name;
    }
    Flow none([](auto&, auto&) { return std::nullopt; }, false);
    // With no view and no host, the missing view is the error reported, so that check comes first.
    // Nothing is waited for, which allows a direct call without start() and run().
    EXPECT_EQ(navigate_substack_webview(none.h.app, "https://").error().text, "substack webview not available");
}

// ---- publication read ----

TEST(SubstackPublication, TheSecondPassRunsOnlyForAGoodFirstAnswerWithAUsableSubdomain) {
    // The address the second pass reads from. It holds the trimmed subdomain "ann", although the
    // first case answers "  ann ".
    const std::string dash = "https://ann." + kHost + "/publish/home/";
    struct Case {
        const char* name;
        std::string first, second;  // answers on the home page and on the dashboard
        std::string want;
        bool second_pass;
    };
    const std::string second_ok =
        R"({"ok":true,"publicationId":"2","subdomain":"ann","customDomain":"Ann.Blog","verified":true})";
    // In the first case the second answer replaces the first and is not merged with it: the id
    // becomes "2" and the tag "t" is gone. When the second answer has ok false, the first one is
    // returned, though the view has already moved. A subdomain with a leading hyphen or a dot is
    // reported as it came but not navigated to.
    const Case cases[] = {
        {"second answer whole", R"({"ok":true,"publicationId":"1","subdomain":"  ann ","tags":["t"]})", second_ok,
         R"({"customDomain":"Ann.Blog","debug":null,"error":null,"ok":true,"publicationId":"2","subdomain":"ann","tags":[],"verified":true})",
         true},
        {"first ok false", R"({"ok":false,"subdomain":"ann","error":"x"})", second_ok,
         R"({"customDomain":null,"debug":null,"error":"x","ok":false,"publicationId":null,"subdomain":"ann","tags":[],"verified":null})",
         false},
        {"leading hyphen", R"({"ok":true,"subdomain":"-ann"})", second_ok,
         R"({"customDomain":null,"debug":null,"error":null,"ok":true,"publicationId":null,"subdomain":"-ann","tags":[],"verified":null})",
         false},
        {"a dot", R"({"ok":true,"subdomain":"ann.evil"})", second_ok,
         R"({"customDomain":null,"debug":null,"error":null,"ok":true,"publicationId":null,"subdomain":"ann.evil","tags":[],"verified":null})",
         false},
        {"second ok false", R"({"ok":true,"subdomain":"ann"})", R"({"ok":false,"error":"later"})",
         R"({"customDomain":null,"debug":null,"error":null,"ok":true,"publicationId":null,"subdomain":"ann","tags":[],"verified":null})",
         true},
        {"first unreadable", "undefined", second_ok, "bad publication json", false},
    };
    for (const auto& c : cases) {
        // Only the view's address decides which answer is given, so the second answer can appear
        // in the result only if the flow really moved to the dashboard.
        Flow f(bridge_page([&](const std::string& url, const std::string&) -> std::optional<std::string> {
            return url == dash ? c.second : c.first;
        }));
        std::string got = f.run(f.start([&f] { return substack_read_publication(f.h.app); }));
        // An unreadable answer comes back as a value with ok false, not as a failed Result, so it
        // is parsed here. Only the start of the message is compared, because the rest is the
        // parser's own wording.
        if (std::string(c.name) == "first unreadable") {
            auto j = fw::Json::parse(got);
            EXPECT_FALSE(j["ok"].get<bool>());
            EXPECT_TRUE(j["error"].get<std::string>().starts_with("bad publication json: ")) << got;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
        // The final address tells whether the second pass ran, including the case where its answer
        // was discarded and the result alone could not show it.
        EXPECT_EQ(f.url() == dash, c.second_pass) << c.name << " " << f.url();
    }
}

// A domain the service's API vouched for becomes a page whose answers are taken.
TEST(SubstackPublication, AVerifiedDomainBecomesAPageThatMayAnswer) {
    // The answer has no subdomain, so one pass is enough. The domain comes with a scheme, capitals
    // and a slash, while the accepted address below uses plain "ann.blog".
    Flow f(bridge_page([](auto&, auto&) -> std::optional<std::string> {
        return R"({"ok":true,"customDomain":"https://Ann.Blog/","verified":true})";
    }));
    const std::string target = "https://ann.blog/publish/home/";
    // The target is refused before the read, which shows that the acceptance afterwards comes from
    // the read itself.
    EXPECT_FALSE(substack_answer_origin(f.h.app, target));
    f.run(f.start([&f] { return substack_read_publication(f.h.app); }));
    EXPECT_TRUE(substack_answer_origin(f.h.app, target));
    EXPECT_FALSE(substack_answer_origin(f.h.app, "https://evil.example/"));
}

// The read succeeds and names a well-formed domain; verified being false is the one reason for
// keeping it out.
TEST(SubstackPublication, AnUnverifiedDomainStaysOut) {
    Flow f(bridge_page([](auto&, auto&) -> std::optional<std::string> {
        return R"({"ok":true,"customDomain":"ann.blog","verified":false})";
    }));
    f.run(f.start([&f] { return substack_read_publication(f.h.app); }));
    // The set is inspected directly, under its own lock, because it must be empty and not merely
    // lack this one domain.
    auto& pubs = f.h.app.state<SubstackPublicationHosts>();
    std::lock_guard lk(pubs.mu);
    EXPECT_TRUE(pubs.hosts.empty());
}

// ---- Saved list ----

TEST(SubstackSaved, TheFetchScriptAndItsAddress) {
    // The address is embedded as an escaped literal. A bad HTTP status is returned as an object
    // with __ivloError and is not thrown; the bookmarks cases feed back objects of that form.
    EXPECT_EQ(saved_fetch_script("https://h/x?a=\"b"),
              "(async function () {\n"
              "                var response = await fetch(\"https://h/x?a=\\\"b\", { credentials: 'include', headers: "
              "{ accept: 'application/json' } });\n"
              "                if (!response.ok) return { __ivloError: 'saved ' + response.status };\n"
              "                return await response.json();\n"
              "            })()");
    const std::string base = "https://" + kHost + "/api/v1/reader/saved?filter=";
    // A cursor is trimmed first, and a blank one counts as none. The rest is form-encoded byte by
    // byte: a space becomes +, * - . _ stay, ~ becomes %7E, and the two bytes c3 a9 become %C3%A9.
    const std::pair<std::optional<std::string>, std::string> cursors[] = {
        {std::nullopt, "all"},
        {"  ", "all"},
        {"", "all"},
        {" \tc1\n", "all&cursor=c1"},
        {"a&b=c d", "all&cursor=a%26b%3Dc+d"},
        {"\xc3\xa9*-._~", "all&cursor=%C3%A9*-._%7E"},
    };
    for (const auto& [cursor, want] : cursors) EXPECT_EQ(saved_list_url("all", cursor).value(), base + want);
}

TEST(SubstackSaved, AnswersDriveTheBookmarksLane) {
    struct Case {
        const char* name;
        std::optional<std::string> filter;
        std::string answer;
        std::string want;
        bool connected;  // afterwards; the status starts not connected with the lane set
        bool lane;
    };
    // A good read sets connected and clears the lane; every failure listed leaves both as they
    // were. Only 401 and 403 gain the "session expired" text. An __ivloError that is not a string
    // is passed on as ordinary data. Filters are matched exactly, so "Notes" and " all" are
    // refused, although a cursor would be trimmed.
    const Case cases[] = {
        {"a good read", std::nullopt, R"({"posts":[{"id":1}],"more":false})", R"({"more":false,"posts":[{"id":1}]})",
         true, false},
        {"an array", "notes", "[1,2]", "[1,2]", true, false},
        {"an error member that is no text", "posts", R"({"__ivloError":5})", R"({"__ivloError":5})", true, false},
        {"401", std::nullopt, R"({"__ivloError":"saved 401"})", "error: saved 401: Substack session expired", false,
         true},
        {"403", std::nullopt, R"({"__ivloError":"saved 403"})", "error: saved 403: Substack session expired", false,
         true},
        {"404", std::nullopt, R"({"__ivloError":"saved 404"})", "error: saved 404", false, true},
        {"failed inside the page", std::nullopt, R"({"ok":false,"error":"TypeError: Failed to fetch"})",
         "error: TypeError: Failed to fetch", false, true},
        {"no bridge", std::nullopt, R"({"ok":false,"error":"inject script missing"})", "error: inject script missing",
         false, true},
        {"not JSON", std::nullopt, "undefined", "error: saved response was not JSON", false, true},
        {"bad filter", "Notes", "[]", "error: invalid Substack Saved filter", false, true},
        {"blank filter", " all", "[]", "error: invalid Substack Saved filter", false, true},
    };
    for (const auto& c : cases) {
        Flow f(bridge_page([&](auto&, auto&) -> std::optional<std::string> { return c.answer; }));
        {
            // The inner block ends the lock before the flow starts, so the test does not hold the
            // status mutex while the flow runs.
            auto& rt = f.h.app.state<SubstackRuntime>();
            std::lock_guard lk(rt.mu);
            rt.status.reconnect_lanes = {ReconnectLane::Bookmarks};
            rt.status.needs_reconnect = true;
        }
        auto filter = c.filter;
        EXPECT_EQ(f.run(f.start([&f, filter] { return substack_read_bookmarks_page(f.h.app, filter, std::nullopt); })),
                  c.want)
            << c.name;
        auto& rt = f.h.app.state<SubstackRuntime>();
        std::lock_guard lk(rt.mu);
        EXPECT_EQ(rt.status.connected, c.connected) << c.name;
        EXPECT_EQ(rt.status.reconnect_lanes.count(ReconnectLane::Bookmarks) > 0, c.lane) << c.name;
    }
}

// Two flows at once take the view in turn: each reads from the page it moved the view to.
TEST(SubstackFlows, AFlowNeverReadsFromAPageAnotherMovedTheViewTo) {
    const std::string dash = "https://ann." + kHost + "/publish/home/";
    auto wrong = std::make_shared<std::vector<std::string>>();
    // Both flows share one page, so the responder tells their calls apart by the script text. A
    // read on the wrong page is noted but still answered, which lets the flows finish and the test
    // report the mix-up instead of a timeout.
    Flow f(bridge_page([&, wrong](const std::string& url, const std::string& script) -> std::optional<std::string> {
        if (script.find("readPublication()") != std::string::npos) {
            if (url == dash) return R"({"ok":true,"publicationId":"2","subdomain":"ann"})";
            if (url != kHome + "/") wrong->push_back("publication read on " + url);
            return R"({"ok":true,"publicationId":"1","subdomain":"ann"})";
        }
        if (script.find("/api/v1/reader/saved") != std::string::npos) {
            if (url != kHome + "/") wrong->push_back("saved read on " + url);
            return "[]";
        }
        return std::nullopt;
    }));
    // Both flows are started before time moves, so the saved read is already waiting while the
    // publication read still has two pages to visit.
    auto pub = f.start([&f] { return substack_read_publication(f.h.app); });
    auto saved = f.start([&f] { return substack_read_bookmarks_page(f.h.app, std::nullopt, std::nullopt); });
    // run() answers wrappers from either flow and watches only the one it was given. The saved
    // read may therefore advance here, and the next call completes it.
    f.run(pub);
    EXPECT_EQ(f.run(saved), "[]");
    // The id "2" is given only on the dashboard, so the publication read finished its second pass
    // with the other flow in line.
    EXPECT_EQ(fw::Json::parse(pub->text())["publicationId"], "2");
    // The first entry is read only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(wrong->empty()) << (*wrong)[0];
}

// ---- article draft ----

TEST(SubstackArticle, ThePublicationBaseUrlTakesOnlyPlainHostNames) {
    using O = std::optional<std::string>;
    const std::set<std::string> verified = {"ann.blog", "news.example.co.uk"};
    const std::string sub = "https://news." + kHost;
    struct Case {
        O custom, subdomain, want;
    };
    const Case cases[] = {
        {"ann.blog", O{}, "https://ann.blog"},
        {"  Ann.Blog// ", O{}, "https://ann.blog"},
        {"https://ann.blog/", O{}, "https://ann.blog"},
        {"http://ann.blog", O{}, "https://ann.blog"},  // https always
        {"news.example.co.uk", O{}, "https://news.example.co.uk"},
        {"   ", " news ", sub},
        {O{}, "news", sub},
        {O{}, "n-1", "https://n-1." + kHost},
        {"other.blog", "news", sub},  // not confirmed by the publication read
        {"HTTPS://ann.blog", O{}, O{}},
        {"ann.blog#", O{}, O{}},
        {"evil.example#", O{}, O{}},
        {"ann.blog/x", O{}, O{}},
        {"a/b", O{}, O{}},
        {"a@ann.blog", O{}, O{}},
        {"ann.blog:1", O{}, O{}},
        {"ann%2eblog", O{}, O{}},
        {"ann..blog", O{}, O{}},
        {"-ann.blog", O{}, O{}},
        {"blog", O{}, O{}},
        {"127.0.0.1", O{}, O{}},
        {O{}, "news.evil", O{}},
        {O{}, "a/b", O{}},
        {O{}, "a@b", O{}},
        {O{}, "a:1", O{}},
        {O{}, "a%2e", O{}},
        {O{}, "-news", O{}},
        {O{}, "news-", O{}},
        {O{}, "n_ws", O{}},
        {O{}, "  ", O{}},
        {O{}, O{}, O{}},
    };
    // SchedulePublication takes the subdomain first, while Case lists the custom domain first.
    // Both have the same type, so swapping them would compile without complaint.
    for (const auto& c : cases)
        EXPECT_EQ(publication_base_url(SchedulePublication{c.subdomain, c.custom}, verified), c.want)
            << c.custom.value_or("(none)") << " / " << c.subdomain.value_or("(none)");
}

// article_extra is pasted in after bodyHtml, inside the article object, so it must be empty or
// begin with a comma. publication_json must be a complete JSON value. draftOnly is false here so
// that a test can see it changed.
ScheduleArticlePayload article(std::string publication_json, std::string article_extra = "") {
    auto p = parse_schedule_article_payload(
        R"({"article":{"title":"T","bodyHtml":"<p>x</p>")" + article_extra +
        R"(},"triggerAtMs":7,"draftOnly":false,"publication":)" + publication_json +
        R"(,"sendEmail":true,"sendFreePreview":false,"audience":"everyone","tags":["a"]})");
    EXPECT_TRUE(p.ok()) << p.error().text;
    // The empty payload lets the test go on after a reported parse failure without reading a value
    // that is not there.
    return p.ok() ? *p : ScheduleArticlePayload{};
}

TEST(SubstackArticle, TheDraftIsMadeOnThePublicationAndItsPageShown) {
    const std::string base = "https://news." + kHost;
    struct Case {
        const char* name;
        std::string answer;
        std::string want;
        std::string shown_url;  // where the view is left
        bool visible;
    };
    // The view follows the returned url only if it is https on the publication's own host;
    // otherwise it stays on the base. The record is passed back with its url unchanged either way,
    // and members the page left out become null. The view is made visible only when ok is true.
    const Case cases[] = {
        {"the draft's page", R"({"ok":true,"id":"9","url":")" + base + R"(/publish/post/9"})",
         R"({"error":null,"id":"9","ok":true,"url":")" + base + R"(/publish/post/9"})", base + "/publish/post/9", true},
        {"no url: the publication's site", R"({"ok":true,"id":"9"})", R"({"error":null,"id":"9","ok":true,"url":null})",
         base + "/", true},
        {"a url elsewhere is not followed", R"({"ok":true,"url":"https://evil.example/p"})",
         R"({"error":null,"id":null,"ok":true,"url":"https://evil.example/p"})", base + "/", true},
        {"a plain-http url is not followed", R"({"ok":true,"url":"http://news.)" + kHost + R"(/p"})",
         R"({"error":null,"id":null,"ok":true,"url":"http://news.)" + kHost + R"(/p"})", base + "/", true},
        {"ok false: nothing shown", R"({"ok":false,"error":"x"})", R"({"error":"x","id":null,"ok":false,"url":null})",
         base + "/", false},
        {"no record", "undefined", "bad article draft result", base + "/", false},
    };
    for (const auto& c : cases) {
        std::string expression;
        // The call's script is kept for the checks after the run. Anything else the bridge page
        // does not handle goes unanswered.
        Flow f(bridge_page([&](auto&, const std::string& script) -> std::optional<std::string> {
            if (script.find("scheduleArticle(") == std::string::npos) return std::nullopt;
            expression = script;
            return c.answer;
        }));
        // The blanks around "news" are trimmed for the base address but kept in the payload sent
        // to the page. The empty media list is dropped from the article.
        auto payload = article(R"({"subdomain":" news "})", R"(,"media":[])");
        std::string got = f.run(f.start([&f, payload] { return substack_article_prepare(f.h.app, payload); }));
        if (c.want == "bad article draft result")
            EXPECT_TRUE(got.starts_with("error: bad article draft result: ")) << got;
        else EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(f.url(), c.shown_url) << c.name;
        EXPECT_EQ(f.h.driver.window(kSubstackLabel)->visible, c.visible) << c.name;
        // The page receives draftOnly true although the payload said false: preparing a draft
        // overrides the caller's value.
        EXPECT_NE(
            expression.find(
                R"(window.__ivloSubstack.scheduleArticle({"article":{"title":"T","bodyHtml":"<p>x</p>"},"triggerAtMs":7,"draftOnly":true,"publication":{"subdomain":" news "},)"),
            std::string::npos)
            << c.name;
        // The page is told the base the view landed on.
        EXPECT_TRUE(expression.find("},\"" + base + "\")") != std::string::npos) << c.name;
    }
}

// A publication read behind a draft whose page never answers waits for the view no
// longer than its own deadline, and says it timed out; the draft is still waiting.
TEST(SubstackArticle, AFlowBehindAnotherWaitsNoLongerThanItsOwnDeadline) {
    // Landing checks are still answered, so the draft reaches its scheduleArticle call and then
    // sits there with the view in its hold.
    Flow f(bridge_page([](auto&, const std::string& script) -> std::optional<std::string> {
        if (script.find("scheduleArticle(") != std::string::npos) return std::nullopt;
        return R"({"ok":true,"subdomain":"ann"})";
    }));
    auto payload = article(R"({"subdomain":"news"})");
    auto draft = f.start([&f, payload] { return substack_article_prepare(f.h.app, payload); });
    // The draft, started first, holds the view from here on.
    auto read = f.start([&f] { return substack_read_publication(f.h.app); });
    // The bound of 20s lies beyond the read's deadline and short of the draft's, so the read must
    // end here while the draft does not.
    std::string got = f.run(read, 20s);
    // The publication read puts its timeout in the error member of the JSON it returns; the draft
    // below reports the same text as a failed Result.
    EXPECT_EQ(fw::Json::parse(got, nullptr, false).value("error", ""), "webview call timed out") << got;
    EXPECT_FALSE(draft->done());
    // A second run() continues from the current virtual time and carries the draft to its own
    // timeout.
    EXPECT_EQ(f.run(draft), "error: webview call timed out");
}

TEST(SubstackArticle, RefusalsComeBeforeTheViewMoves) {
    struct Case {
        const char* name;
        std::string publication, media;
        std::string want;
    };
    // Images are numbered from one over the whole list: the first already has inline data and
    // needs no download, so the failing one is image 2. A data URL counts only in dataUrl; given
    // as the cover's url it is treated as a failed download.
    const Case cases[] = {
        {"no publication", "{}", "", "error: Reconnect Substack so Ivlo can identify the publication for this draft."},
        {"a hostile subdomain", R"({"subdomain":"evil.example#"})", "",
         "error: Reconnect Substack so Ivlo can identify the publication for this draft."},
        {"the second image fails", R"({"subdomain":"news"})",
         R"(,"media":[{"dataUrl":"data:image/png;base64,AA=="},{"url":"http://127.0.0.1:1/none.png"}])",
         "error: Could not download article image 2."},
        {"a file image", R"({"subdomain":"news"})",
         R"(,"media":[{"url":"file:///etc/hostname","mimeType":"image/png"}])",
         "error: Could not download article image 1."},
        {"the cover fails", R"({"subdomain":"news"})", R"(,"cover":{"url":"data:image/png;base64,AA=="})",
         "error: Could not download the article cover image."},
    };
    for (const auto& c : cases) {
        // The page would agree to anything, so a refusal can come only from the host's own checks.
        // The flow begins without a view and creates it itself.
        Flow f(bridge_page([](auto&, auto&) -> std::optional<std::string> { return R"({"ok":true})"; }), false);
        auto payload = article(c.publication, c.media);
        EXPECT_EQ(f.run(f.start([&f, payload] { return substack_article_prepare(f.h.app, payload); })), c.want)
            << c.name;
        // This has to stop the test, because url() below dereferences the window.
        ASSERT_TRUE(f.h.driver.exists(kSubstackLabel)) << c.name;
        // The address without the slash shows that the view was created on the home page and not
        // navigated since.
        EXPECT_EQ(f.url(), kHome) << c.name;
    }
}

}  // namespace
}  // namespace ivlo
