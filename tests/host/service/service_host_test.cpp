// The publishing service's session web view in the real host against the
// services' fakes: the profile read through the host's script world, a late answer
// kept from the next call, the sign-in window's page and session across a
// close and a restart, the developer probe of main's content policy; notes,
// an article draft with its images, the Saved list, and a stalled image server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "context/settings.hpp"
#include "host.hpp"
#include "service_checks.hpp"
#include "service_host.hpp"
#include "substack.hpp"
#include "substack_channel.hpp"
#include "substack_media.hpp"

namespace svctest {
namespace {

// The page the session view must still be on once the sign-in window has been hidden and shown
// again. It is compared as a whole string, so another path or an added query would fail that
// check.
constexpr const char* kHome = "https://substack.com/home";
// Both probe targets come from the settings macros, so the debug test looks for the names the
// build was configured with and needs no edit when a setting changes.
constexpr const char* kControlHost = IVLO_SETTING_CSP_PROBE_CONTROL_HOST;
constexpr const char* kStorageUrl = IVLO_SETTING_CSP_PROBE_STORAGE_URL;

std::string storage_host() {
    std::string u = kStorageUrl;
    auto from = u.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    return u.substr(from, u.find('/', from) - from);
}

using hosttest::eventually;

// An invoke answer has two layers: the outer {ok, value} says whether the command resolved, and
// the value is the profile with an `ok` of its own. This drops the outer layer; a missing value
// becomes null.
Json profile(const Json& answer) { return answer.value("value", Json()); }

// The page script's method run in the session view through the call channel, as
// any caller may; its answer parsed (null when the channel failed).
Json in_view(Driver& d, const std::string& expression, fw::Duration deadline = 30s) {
    // The expression is evaluated by the page, so its argument text must already be valid script;
    // `call` below builds it that way.
    auto text = ivlo::call_substack_webview(d.app(), expression, deadline);
    // ADD_FAILURE records the failure and lets the script go on, as a fatal ASSERT cannot be used
    // in a function that returns a value. The expression is cut to 80 characters because article
    // payloads carry whole images as base64.
    if (!text.ok()) {
        ADD_FAILURE() << expression.substr(0, 80) << ": " << text.error().text;
        return nullptr;
    }
    // Exceptions are switched off for this parse, so text that is not JSON gives a discarded value
    // instead of a throw on the driver thread. That value is neither null nor an object, so
    // callers test is_object() before they look inside.
    return Json::parse(*text, nullptr, false);
}

// Builds the script text of one page method call: cancelScheduledNote with the argument "5"
// becomes window.__ivloSubstack.cancelScheduledNote("5").
std::string call(const std::string& method, std::initializer_list<Json> args) {
    std::string out = "window.__ivloSubstack." + method + "(";
    // dump() turns each argument into a quoted and escaped literal. The comma is left out just
    // before the first argument: JSON text cannot end in an opening bracket of this kind, so `out`
    // ends in one only while no argument has been added.
    for (const auto& a : args) out += (out.back() == '(' ? "" : ",") + a.dump();
    return out + ")";
}

// A PNG as far as anyone here reads one: its signature and a header of w by h pixels.
std::string png(uint32_t w, uint32_t h, char fill) {
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end: 8 bytes of signature, 4 of chunk length (13) and the 4 letters of the chunk's name make
    // 16.
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // Width and height go in as four bytes each, highest first, as PNG stores them: 3 becomes 00
    // 00 00 03. Shifting a uint32_t keeps this independent of the machine's byte order.
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
    // These five bytes complete the 13 of the header (4 + 4 + 5). The explicit length again keeps
    // the zeros.
    b += std::string("\x08\x06\0\0\0", 5);
    // Filler stands where the checksum and pixel data would be, so a real decoder would reject the
    // picture. The total is 69 bytes whatever the dimensions (16 + 8 + 5 + 40); `fill` and the
    // header are what make two pictures differ.
    return b + std::string(40, fill);
}

std::string data_url(const std::string& type, const std::string& bytes) {
    return "data:" + type + ";base64," + ivlo::base64_standard(bytes);
}

// The account with a publication of its own, as the service's profile answers it.
Json ann_with_publication() {
    // The inner braces matter: publicationUsers must be an array holding one object, and with one
    // pair fewer it would become the object itself. The values come back in the expectations
    // below: id 7 as the draft's byline, and the subdomain "ann" in the publication's addresses,
    // since there is no custom domain.
    return {
        {"id", 7},
        {"handle", "ann"},
        {"name", "Ann Lee"},
        {"photo_url", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"},
        {"publicationUsers",
         {{{"is_primary", true},
           {"role", "admin"},
           {"publication", {{"id", 55}, {"subdomain", "ann"}, {"name", "Ann's Notes"}, {"custom_domain", nullptr}}}}}}};
}

// gtest builds a new fixture for each test, so the fakes are constructed before SetUp runs and
// stay up until the test body has ended. That lets a test question them after its host has
// stopped, and lets a child process use them too.
class ServiceSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folders and environment have to be in place before run_host, because the host reads
        // them when it starts.
        root = prepare_folders();
        // A fatal failure in SetUp makes gtest skip the test body, so no host is started without
        // its fakes.
        ASSERT_TRUE(fakes.ok()) << "the services' fakes did not start";
    }
    ServiceFakes fakes;
    // Kept so that a second process can be started on the same folders.
    std::string root;
};

// White space that the engine would collapse in a page title, inside a value read
// from the service: it must come back as the service wrote it.
TEST_F(ServiceSession, TheProfileReadCarriesTheAnswerBackUnchangedAndMarksTheServiceConnected) {
    const std::string name = "Ann  \tLee\n  Jr";
    ServiceFakes::account({{"id", 7},
                           {"handle", "ann"},
                           {"name", name},
                           {"photo_url", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"}});
    std::optional<Json> signed_out, signed_in, status;
    std::vector<Json> heard_signed_out, heard;
    // The script runs on the driver thread and stores what it sees in the variables above; they
    // are judged after run_host has returned. An ASSERT inside the script returns from the script
    // alone, which ends the app, and the checks after it still run. The other tests follow the
    // same pattern.
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // Listening has to begin before the first read, since an event sent earlier would not be
        // recorded.
        d.hear_in_main("substack-status");
        signed_out = d.invoke("substack_read_profile");
        // A copy taken now holds just what the signed-out read caused; the later list is
        // cumulative.
        heard_signed_out = d.heard("substack-status");
        sign_in(d);
        signed_in = d.invoke("substack_read_profile");
        // The status event reaches the test apart from the command's answer, so it may come later.
        // The result of the wait is not used: if nothing arrives, the size check on `heard` fails.
        eventually([&] { return !d.heard("substack-status").empty(); }, 10s);
        heard = d.heard("substack-status");
        status = d.invoke("substack_status");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(signed_out);
    // Being signed out is a normal answer to this command: the outer ok is true, the inner one
    // false and the error null. The Saved list command differs and rejects when there is no
    // session.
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
    // The service gives the id as the number 7 and the command returns it as text.
    EXPECT_EQ(profile(*signed_in), (Json{{"ok", true},
                                         {"userId", "7"},
                                         {"handle", "ann"},
                                         {"name", name},
                                         {"avatarUrl", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"},
                                         {"error", nullptr}}));
    // Exactly one event over both reads: the signed-in read alone announces a change.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].value("connected", false), true);
    EXPECT_EQ(heard[0]["reconnectLanes"], Json::array());
    ASSERT_TRUE(status);
    // The status command and the event must carry the same object, so a page may use either one.
    EXPECT_EQ(status->value("value", Json()), heard[0]);
}

// The first read waits on an answer that comes after its deadline; the second
// read is under way when that answer arrives, and must not take it.
TEST_F(ServiceSession, ATimedOutReadsLateAnswerNeverReachesTheNextRead) {
    std::optional<Json> first, second;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        ASSERT_TRUE(d.invoke("substack_read_profile"));  // creates the view
        sign_in(d);
        // The timing is what makes the two reads overlap. The late answer comes about 17 s after
        // the first request, and the second read is held for about 4 s from when the first gave
        // up. So the read's own deadline has to lie between roughly 13 and 17 s; if it changes,
        // change these delays with it.
        ServiceFakes::route({{"host", "substack.com"},
                             {"path", "/api/v1/user/profile/self"},
                             {"delayMs", 17000},
                             {"body", {{"id", 1}, {"handle", "late"}, {"name", "Late"}}}});
        // The driver waits 40 s, longer than the delayed answer takes, so what comes back is the
        // host's own timeout text and not an empty optional from the driver.
        first = d.invoke("substack_read_profile", Json::object(), 40s);
        // This route names no body, so the expected handle is the account's "ann". The late answer
        // says "late", which makes a mix-up visible in the handle.
        ServiceFakes::route({{"host", "substack.com"}, {"path", "/api/v1/user/profile/self"}, {"delayMs", 4000}});
        second = d.invoke("substack_read_profile", Json::object(), 40s);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(first);
    // The default is true, so an answer without an ok field fails here instead of passing as a
    // refusal.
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
        connected = d.invoke("substack_connect");
        shown = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        sign_in(d);
        // Looked up again because the close request below needs the window's id, and `shown` kept
        // only whether there was one.
        auto w = mapped_titled(screen, "Substack");
        ASSERT_TRUE(w);
        // Counted after signing in and before the close, so page loads made by the sign-in itself
        // do not look like a reload.
        homes_before = count_requests("/home");
        ASSERT_TRUE(screen.request_close(w->xid));
        hidden_by_close = eventually([&] { return !mapped_titled(screen, "Substack"); }, 20s);
        // Asked while the window is off the screen: the application must still know the view by
        // its label.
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

    // The first host has ended by now, so the child can know the session only from what was stored
    // under `root`. The fakes belong to the fixture and are still running for it.
    EXPECT_EQ(run_child("ServiceSecondStart.DISABLED_OnTheSameFoldersIsStillSignedIn", root), 0);
}

// Run by the test above as a child process on its folders, with its fakes.
TEST(ServiceSecondStart, DISABLED_OnTheSameFoldersIsStillSignedIn) {
    const char* root = std::getenv("IVLO_SERVICE_ROOT");
    ASSERT_TRUE(root && *root);
    prepare_folders(std::string(root));
    // The parent's test has already left requests with a session in the fakes' log, so the check
    // below compares with this count and not with zero.
    size_t with_session = count_requests("/api/v1/user/profile/self", true);
    std::optional<Json> read;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // There is no sign-in before this read; that is the point of the test.
        read = d.invoke("substack_read_profile");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(profile(*read).value("ok", false), true) << read->dump();
    EXPECT_EQ(profile(*read)["handle"], "ann");
    EXPECT_GT(count_requests("/api/v1/user/profile/self", true), with_session);
}

// Under the real policy of main's page: the control host is refused by the
// policy; the object store is not (without a network its fetch fails anyway).
TEST_F(ServiceSession, TheDebugSwitchShowsTheViewAndProbesMainsPolicyInItsConsole) {
    // Set before run_host, so that the variable is already there when the host is built.
    setenv("IVLO_SUBSTACK_DEBUG", "", 1);
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    bool shown = false;
    std::vector<Json> lines, refused;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        // The wrapper and the listener must be in place before the probe writes its lines, so they
        // are installed as soon as main's page answers. Both keep `send` and go on working after
        // report(true) has ended the script. The original warn is bound first and still called, so
        // the page's console keeps its output.
        ASSERT_TRUE(
            d.eval_in_main("const warn = console.warn.bind(console);"
                           "console.warn = (...a) => { send('console', a.map(String).join(' ')); warn(...a); };"
                           "document.addEventListener('securitypolicyviolation', (e) => send('refused', e.blockedURI));"
                           "report(true);"));
        shown = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        eventually([&] { return d.sent("console").size() >= 2; }, 60s);
        lines = d.sent("console");
        refused = d.sent("refused");
    });
    // The environment belongs to the whole process; left set, the switch would also apply to the
    // hosts of later tests.
    unsetenv("IVLO_SUBSTACK_DEBUG");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown);
    ASSERT_EQ(lines.size(), 2u);
    bool storage = false, control = false;
    for (const auto& l : lines) {
        std::string t = l.get<std::string>();
        // For the storage line just the prefix is checked, because its outcome depends on whether
        // there is a network. The control line must say BLOCKED.
        storage |= t.starts_with("[ivlo-debug] csp probe r2-storage ");
        control |= t.starts_with(std::string("[ivlo-debug] csp probe control-") + kControlHost + " BLOCKED ");
    }
    EXPECT_TRUE(storage) << Json(lines).dump();
    EXPECT_TRUE(control) << Json(lines).dump();
    // The console text alone cannot tell a refusal by the policy from a fetch that failed for lack
    // of a network. The violation events can: they must name the control host and must not name
    // the storage host.
    bool control_refused = false, storage_refused = false;
    for (const auto& r : refused) {
        std::string u = r.is_string() ? r.get<std::string>() : "";
        control_refused |= u.find(kControlHost) != std::string::npos;
        storage_refused |= u.find(storage_host()) != std::string::npos;
    }
    EXPECT_TRUE(control_refused) << Json(refused).dump();
    EXPECT_FALSE(storage_refused) << Json(refused).dump();
}

// The notes methods in the engine of the session view: a thread whose first note
// carries an image, then a note draft asked for twice and cancelled twice.
TEST_F(ServiceSession, NotesArePostedAsAThreadAndADraftIsScheduledOnceAndCancelled) {
    // The 3 by 2 size comes back below as imageWidth 3.
    const std::string image = png(3, 2, 'n');
    // The text and the handle are chosen for their edge cases. The run of line breaks must give
    // two paragraphs with no empty one between them, while the two spaces inside "second  line"
    // stay. The expected account "@Ann" must match the signed-in "ann" in spite of the sign and
    // the capital.
    const Json thread = {
        {"posts",
         {{{"text", "First line\n\n\nsecond  line"}, {"media", {{{"dataUrl", data_url("image/png", image)}}}}},
          {{"text", "a reply"}}}},
        {"expectedAccount", {{"handle", "@Ann"}}}};
    Json posted, scheduled, again, cancelled, gone;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        ASSERT_TRUE(d.invoke("substack_read_profile"));  // creates the view
        sign_in(d);
        posted = in_view(d, call("publish", {thread}));
        // The text goes in as a plain string here and as an object with a `text` field in the next
        // call; both forms must lead to the same draft.
        scheduled = in_view(d, call("scheduleNote", {"Later", "2100-01-01T10:00:00.000Z"}));
        // The same instant in another zone's notation is the same draft.
        again = in_view(d, call("scheduleNote", {{{"text", "Later"}}, "2100-01-01T12:00:00+02:00"}));
        // If scheduling failed, "none" is passed on, so the cancel calls still run and the checks
        // after the host has ended report what went wrong.
        const Json id = scheduled.is_object() ? scheduled.value("id", Json("none")) : Json("none");
        cancelled = in_view(d, call("cancelScheduledNote", {id}));
        gone = in_view(d, call("cancelScheduledNote", {id}));
    });
    EXPECT_EQ(code, 0);
    // The fakes keep what they were given after the host is gone, so this is the final state.
    // `first` and `reply` refer into `w`, which must therefore outlive them.
    Json w = ServiceFakes::written();
    ASSERT_EQ(w["notes"].size(), 2u) << w.dump();
    const Json& first = w["notes"][0]["request"];
    const Json& reply = w["notes"][1]["request"];
    EXPECT_EQ(posted, (Json{{"ok", true}, {"id", std::to_string(w["notes"][0]["id"].get<int>())}}));
    ASSERT_EQ(w["images"].size(), 1u);
    EXPECT_EQ(w["images"][0]["bytes"], image.size());
    EXPECT_EQ(w["images"][0]["imageWidth"], 3);
    ASSERT_EQ(w["attachments"].size(), 1u);
    EXPECT_EQ(w["attachments"][0]["imageUrl"], w["images"][0]["url"]);
    auto para = [](const std::string& t) {
        return Json{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", t}}}}};
    };
    EXPECT_EQ(first, (Json{{"bodyJson",
                            {{"type", "doc"},
                             {"attrs", {{"schemaVersion", "v1"}, {"title", nullptr}}},
                             {"content", {para("First line"), para("second  line")}}}},
                           {"replyMinimumRole", "everyone"},
                           {"tabId", "for-you"},
                           {"surface", "feed"},
                           {"attachmentIds", {w["attachments"][0]["id"]}}}));
    // The reply is tied to the first note by the id the service gave it, so the notes must be
    // posted one after the other. Its surface is "profile" and it has no tabId, unlike the first
    // note.
    EXPECT_EQ(reply["parent_id"], w["notes"][0]["id"]);
    EXPECT_EQ(reply["surface"], "profile");
    EXPECT_FALSE(reply.contains("tabId"));

    ASSERT_TRUE(scheduled.is_object());
    EXPECT_EQ(scheduled.value("ok", false), true) << scheduled.dump();
    EXPECT_EQ(again, scheduled);
    EXPECT_EQ(count_requests("/api/v1/comment/draft"), 1u) << "the second ask found the first draft";
    EXPECT_EQ(cancelled, (Json{{"ok", true}, {"id", scheduled["id"]}}));
    EXPECT_EQ(gone, cancelled) << "a note already gone counts as cancelled";
    EXPECT_EQ(w["noteDrafts"], Json::array());
}

// The web application's draft: the publication read first, then two body
// images and a cover by URL from a loopback server, tags, and the draft shown.
// The command never schedules; the same draft asked for with a release time
// through the page method is scheduled. Last, the publication's stats.
TEST_F(ServiceSession, AnArticleDraftWithTwoImagesAndACoverIsMadeShownAndScheduled) {
    // The account needs a publication before any read, since the publication read and both drafts
    // depend on it.
    ServiceFakes::account(ann_with_publication());
    ImageServer images;
    ASSERT_TRUE(images.ok());
    // The cover's literal is split on purpose: "c" is a hex digit, so written in one piece the
    // escape before it would swallow the first letter of "cover". Its length is 4 + 5 = 9 bytes.
    const std::string one = png(3, 2, 'a'), two = png(4, 5, 'b'),
                      cover = std::string(
                          "\xff\xd8\xff\xe0"
                          "cover",
                          9);
    images.serve("/one.png", "image/png", one);
    // The server's type has a parameter, and the article below claims image/gif for the same
    // picture. The upload must say image/png: the downloaded type wins over the claim and loses
    // its parameter.
    images.serve("/two", "image/png; charset=binary", two);
    images.serve("/cover.jpg", "image/jpeg", cover);
    // ivlo-media:N in the body stands for entry N of `media`, counted from 0. One image uses
    // double quotes and stands alone, the other uses single quotes inside a figure, so both
    // spellings must be found. The title's outer spaces must be gone in the draft.
    Json article = {
        {"title", "  Two pictures "},
        {"subtitle", "and a cover"},
        {"bodyHtml",
         "<p>Before <strong>bold</strong></p><img src=\"ivlo-media:0\"><p>Middle</p>"
         "<figure><img src='ivlo-media:1'></figure>"},
        {"media", {{{"url", images.url("/one.png")}}, {{"url", images.url("/two")}, {"mimeType", "image/gif"}}}},
        {"cover", {{"url", images.url("/cover.jpg")}}}};
    // 4102444800000 ms is midnight UTC on 1 January 2100, the trigger_at checked below. It is sent
    // with draftOnly false, yet the command must leave the draft unscheduled. "News" and "news"
    // count as one tag, so three entries become two.
    Json payload = {{"article", article},
                    {"triggerAtMs", 4102444800000},
                    {"draftOnly", false},
                    {"publication", {{"subdomain", "ann"}}},
                    {"sendEmail", true},
                    {"sendFreePreview", false},
                    {"audience", "everyone"},
                    {"commentPermission", "subscribers"},
                    {"tags", {"News", "Field work", "news"}}};
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    std::optional<Json> publication, drafted;
    Json released, stats;
    bool shown = false;
    std::string shown_url;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        ASSERT_TRUE(d.invoke("substack_read_profile"));
        sign_in(d);
        publication = d.invoke("substack_read_publication", Json::object(), 90s);
        drafted = d.invoke("substack_article_prepare", {{"payload", payload}}, 150s);
        shown = eventually([&] { return mapped_titled(screen, "Substack").has_value(); }, 20s);
        auto view = d.app().get_window("ivlo-substack");
        ASSERT_TRUE(view);
        // The window can be on the screen before the view has reached the draft's page, so the
        // address is awaited separately.
        eventually([&] { return view->url().value_or("").find("/publish/post/") != std::string::npos; }, 20s);
        shown_url = view->url().value_or("");
        std::this_thread::sleep_for(1s);
        screen.screenshot("service-host-article-draft");
        // A copy with the images inline, for the page method called directly. The first draft's
        // images are fetched from the loopback server; these need no download.
        Json inline_payload = payload;
        inline_payload["article"]["media"] = {{{"dataUrl", data_url("image/png", one)}},
                                              {{"dataUrl", data_url("image/png", two)}}};
        inline_payload["article"]["cover"] = {{"dataUrl", data_url("image/jpeg", cover)}};
        released = in_view(d, call("scheduleArticle", {inline_payload}), 120s);
        stats = in_view(d, call("readStats", {{{"subdomain", "ann"}, {"limit", 1}}}));
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->value("value", Json()), (Json{{"ok", true},
                                                         {"publicationId", "55"},
                                                         {"subdomain", "ann"},
                                                         {"customDomain", nullptr},
                                                         {"tags", {"News"}},
                                                         {"verified", true},
                                                         {"error", nullptr},
                                                         {"debug", "current-publish-host:200"}}))
        << "the second pass, on the publication's dashboard";

    // Three requests in all, body images first and the cover last; the second draft adds none.
    EXPECT_EQ(images.requested(), (std::vector<std::string>{"/one.png", "/two", "/cover.jpg"}));
    Json w = ServiceFakes::written();
    // Three images for each of the two drafts.
    ASSERT_EQ(w["images"].size(), 6u) << w.dump();
    // Index i % 3 picks the picture, as both drafts upload in the same order. The two PNGs are
    // equal in size and type, so this check singles out the cover; the widths and heights in the
    // draft's body tell the PNGs apart.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {one, "image/png"}, {two, "image/png"}, {cover, "image/jpeg"}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(w["images"][i]["bytes"], sent[i % 3].first.size()) << i;
        EXPECT_EQ(w["images"][i]["contentType"], sent[i % 3].second) << i;
    }
    ASSERT_EQ(w["drafts"].size(), 2u);
    const Json& draft = w["drafts"][0];
    const std::string id = std::to_string(draft["id"].get<int>());
    const std::string base = "https://ann.substack.com";
    ASSERT_TRUE(drafted);
    EXPECT_EQ(drafted->value("value", Json()),
              (Json{{"ok", true}, {"id", id}, {"url", base + "/publish/post/" + id}, {"error", nullptr}}));
    EXPECT_TRUE(shown);
    EXPECT_EQ(shown_url, base + "/publish/post/" + id) << "the draft's own page, revealed";

    EXPECT_EQ(draft["created"]["draft_bylines"], (Json{{{"id", 7}, {"is_guest", false}}}));
    // Title, settings, cover and body must arrive together in a single update.
    ASSERT_EQ(draft["updates"].size(), 1u);
    const Json& update = draft["updates"][0];
    EXPECT_EQ(update["draft_title"], "Two pictures");
    EXPECT_EQ(update["draft_subtitle"], "and a cover");
    // The cover is the third upload, hence index 2.
    EXPECT_EQ(update["cover_image"], w["images"][2]["url"]);
    EXPECT_EQ(update["should_send_email"], true);
    EXPECT_EQ(update["write_comment_permissions"], "subscribers");
    // The node expected for upload `i`. The redirect carries the image's address percent-encoded,
    // but the loop escapes just ':' and '/'. That is enough while the fakes' image addresses hold
    // no other character that needs escaping.
    auto picture = [&](size_t i, int width, int height, const std::string& bytes) {
        const std::string src = w["images"][i]["url"];
        std::string escaped;
        for (char c : src) {
            if (c == ':' || c == '/') escaped += c == ':' ? "%3A" : "%2F";
            else escaped += c;
        }
        return Json{{"type", "captionedImage"},
                    {"content",
                     {{{"type", "image2"},
                       {"attrs",
                        {{"src", src},
                         {"height", height},
                         {"width", width},
                         {"bytes", bytes.size()},
                         {"type", "image/png"},
                         {"internalRedirect", base + "/i/" + id + "?img=" + escaped},
                         {"belowTheFold", false},
                         {"topImage", false},
                         {"alt", nullptr},
                         {"title", nullptr},
                         {"href", nullptr}}}}}}};
    };
    // A text without marks must have no `marks` key at all; a null there would make the comparison
    // fail.
    auto text = [](const std::string& t, Json marks = nullptr) {
        Json n = {{"type", "text"}, {"text", t}};
        if (!marks.is_null()) n["marks"] = marks;
        return n;
    };
    const Json null_align = {{"textAlign", nullptr}};
    // draft_body is a string that itself holds JSON. It is parsed before comparing, so the order
    // of keys does not matter. The second picture stands directly between the blocks, with its
    // figure gone.
    EXPECT_EQ(Json::parse(update["draft_body"].get<std::string>()),
              (Json{{"type", "doc"},
                    {"content",
                     {{{"type", "paragraph"},
                       {"attrs", null_align},
                       {"content", {text("Before "), text("bold", {{{"type", "strong"}}})}}},
                      picture(0, 3, 2, one),
                      {{"type", "paragraph"}, {"attrs", null_align}, {"content", {text("Middle")}}},
                      picture(1, 4, 5, two)}}}));
    EXPECT_EQ(draft["tags"], (Json{"News", "Field work"}));
    EXPECT_EQ(w["tags"]["ann"].size(), 2u) << "News was known: only Field work was made";
    EXPECT_EQ(draft["schedules"], Json::array()) << "the command makes a draft only";
    EXPECT_EQ(draft["deleted"], false);

    const Json& scheduled = w["drafts"][1];
    ASSERT_EQ(scheduled["schedules"].size(), 1u) << scheduled.dump();
    EXPECT_EQ(scheduled["schedules"][0]["request"], (Json{{"trigger_at", "2100-01-01T00:00:00.000Z"},
                                                          {"post_audience", "everyone"},
                                                          {"email_audience", "everyone"}}));
    EXPECT_EQ(
        released,
        (Json{{"ok", true}, {"id", std::to_string(scheduled["id"].get<int>())}, {"url", base + "/p/two-pictures"}}));

    ASSERT_TRUE(stats.is_object());
    // The limit of 1 passed to readStats bounds the posts.
    EXPECT_EQ(stats["posts"].size(), 1u) << stats.dump();
    EXPECT_EQ(stats["subscribers"], (Json{{"total_count", 3}, {"source", "subscriber-stats"}}));
    EXPECT_EQ(stats["debug"], "post_management:200 n=1 | subs:subscriber-stats:200 total=3");
}

// Two pages of the Saved list through the command, the cursor carried over with
// white space around it; a signed-out read before marks the lane, the good one
// clears it. The page method reads the same first page as items. The first page
// is far longer than one page title holds.
TEST_F(ServiceSession, TheSavedListIsReadOverTwoPagesWithTheServicesCursor) {
    std::string long_text;
    // Each line has its own number, so a lost, repeated or swapped piece of the text would change
    // the result.
    for (int i = 0; long_text.size() < 120000; ++i) long_text += "line " + std::to_string(i) + " of the saved post\n";
    // Three shapes of entry: a post with its address and a saved time in seconds, a comment whose
    // id carries the prefix "c-", and a post with just a slug and its publication. The accented
    // title checks that text outside ASCII survives the trip.
    const Json items = {
        {{"post",
          {{"id", 801},
           {"title", "Field notes \u00e9t\u00e9"},
           {"canonical_url", "https://ann.substack.com/p/f"},
           {"body_text", long_text}}},
         {"saved_at", 1767434400}},
        {{"comment", {{"id", "c-9001"}, {"body", "A note & more"}, {"handle", "bob"}}}},
        {{"post", {{"id", 802}, {"title", "Older"}, {"slug", "older"}}}, {"publication", {{"subdomain", "ann"}}}},
    };
    // Three items at two a page give a full first page with a cursor and a last page with one item
    // and none.
    ServiceFakes::saved_list(items, 2);
    std::optional<Json> expired, first, second;
    Json bridged;
    std::vector<Json> heard;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        d.hear_in_main("substack-status");
        // Read before signing in, so that it is rejected and marks the bookmarks lane.
        expired = d.invoke("substack_read_bookmarks_page", Json::object(), 90s);
        sign_in(d);
        first = d.invoke("substack_read_bookmarks_page", {{"filter", "all"}}, 90s);
        // When the command was rejected its value is text, so the shape is checked before the
        // cursor is taken; otherwise the cursor stays empty and the checks below fail.
        std::string cursor;
        if (first && (*first)["value"].is_object() && (*first)["value"]["nextCursor"].is_string())
            cursor = (*first)["value"]["nextCursor"];
        // A null filter must be sent as "all", and the space and tab around the cursor must not
        // reach the service.
        second = d.invoke("substack_read_bookmarks_page", {{"filter", nullptr}, {"cursor", " " + cursor + "\t"}}, 90s);
        bridged = in_view(d, call("readBookmarks", {Json::object()}));
        eventually([&] { return d.heard("substack-status").size() >= 3; }, 10s);
        heard = d.heard("substack-status");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(expired && first && second);
    EXPECT_EQ(*expired, (Json{{"ok", false}, {"value", "saved 401: Substack session expired"}}));
    const Json page1 = (*first)["value"], page2 = (*second)["value"];
    ASSERT_TRUE(page1.is_object()) << first->dump();
    // The command hands the service's entries on untouched; the page method further down turns
    // them into items.
    EXPECT_EQ(page1["items"], (Json{items[0], items[1]}));
    ASSERT_TRUE(page1["nextCursor"].is_string());
    const std::string cursor = page1["nextCursor"];
    EXPECT_NE(cursor.find_first_of("+/="), std::string::npos) << "a cursor that needs its query encoding";
    EXPECT_EQ(page2, (Json{{"items", {items[2]}}, {"nextCursor", nullptr}}));
    std::vector<std::string> asked;
    // The rejected read carried no session and is left out here, which leaves two command reads
    // and one by the page method.
    for (const auto& r : ServiceFakes::requests())
        if (r.value("path", "").starts_with("/api/v1/reader/saved") && r.value("session", false))
            asked.push_back(r["path"]);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "/api/v1/reader/saved?filter=all");
    EXPECT_EQ(asked[1], "/api/v1/reader/saved?filter=all&cursor=" + ivlo::form_urlencode(cursor));

    ASSERT_TRUE(bridged.is_object());
    EXPECT_EQ(bridged.value("ok", false), true) << bridged.dump();
    EXPECT_EQ(bridged["nextCursor"], cursor);
    ASSERT_EQ(bridged["items"].size(), 2u) << bridged.dump();
    EXPECT_EQ(bridged["items"][0]["externalId"], "post:801");
    EXPECT_EQ(bridged["items"][0]["title"], "Field notes \u00e9t\u00e9");
    // The service's seconds become milliseconds: 1767434400 times 1000.
    EXPECT_EQ(bridged["items"][0]["savedAt"], 1767434400000);
    // The excerpt ends at 5000. The text is plain ASCII, so bytes and characters count the same
    // here.
    EXPECT_EQ(bridged["items"][0]["excerpt"], long_text.substr(0, 5000));
    // The prefix "c-" is dropped in externalId but kept in the address. A note has no title, so
    // its body serves as both title and excerpt, and no savedAt appears because the entry had
    // none.
    EXPECT_EQ(bridged["items"][1], (Json{{"externalId", "note:9001"},
                                         {"kind", "note"},
                                         {"url", "https://substack.com/@bob/note/c-9001"},
                                         {"title", "A note & more"},
                                         {"excerpt", "A note & more"},
                                         {"authorHandle", "bob"}}));

    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0]["connected"], false);
    EXPECT_EQ(heard[0]["reconnectLanes"], (Json{"bookmarks"}));
    EXPECT_EQ(heard[0]["lastError"], "saved 401: Substack session expired");
    EXPECT_EQ(heard[1]["connected"], true);
    EXPECT_EQ(heard[1]["reconnectLanes"], Json::array());
    EXPECT_EQ(heard[1]["lastError"], nullptr);
}

// The service refuses an image after the draft exists: the page's answer is the
// command's, the draft is deleted again, and nothing is shown.
TEST_F(ServiceSession, AnImageTheServiceRefusesDiscardsTheDraftAndShowsNothing) {
    ServiceFakes::account(ann_with_publication());
    // The status and the body text given here make up the error expected below, "image upload 500:
    // busy".
    ServiceFakes::route(
        {{"host", "ann.substack.com"}, {"path", "/api/v1/image"}, {"status", 500}, {"bodyText", "busy"}});
    const Json payload = {{"article",
                           {{"title", "Refused"},
                            {"bodyHtml", "<p>x</p><img src=\"ivlo-media:0\">"},
                            {"media", {{{"dataUrl", data_url("image/png", png(1, 1, 'r'))}}}}}},
                          {"triggerAtMs", 0},
                          {"publication", {{"subdomain", "ann"}}},
                          {"sendEmail", false},
                          {"sendFreePreview", false},
                          {"audience", "everyone"},
                          {"tags", {"News"}}};
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    std::optional<Json> answer;
    // Starts as true, so a script that ends early cannot pass for a window that stayed hidden.
    bool shown = true;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        ASSERT_TRUE(d.invoke("substack_read_profile"));
        sign_in(d);
        answer = d.invoke("substack_article_prepare", {{"payload", payload}}, 150s);
        // Gives a window that was wrongly revealed time to appear before its absence is recorded.
        std::this_thread::sleep_for(1s);
        shown = mapped_titled(screen, "Substack").has_value();
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(answer);
    // The page's refusal is a result and not a rejection, so it arrives under an outer ok of true.
    // A failed download, in the next test, rejects the command instead.
    const Json refused = {{"ok", false}, {"id", nullptr}, {"url", nullptr}, {"error", "image upload 500: busy"}};
    EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", refused}}));
    EXPECT_FALSE(shown);
    Json drafts = ServiceFakes::written()["drafts"];
    ASSERT_EQ(drafts.size(), 1u);
    // The fakes keep a deleted draft on record, which shows that it was made and then removed.
    // With no updates and no tags, the upload must have failed before either step.
    EXPECT_EQ(drafts[0]["deleted"], true);
    EXPECT_EQ(drafts[0]["updates"], Json::array());
    EXPECT_EQ(drafts[0]["tags"], Json::array());
}

// An image server that takes the request and never answers: the command gives
// up at the download's own bound, with the text for that image, before the
// view is moved to the publication or anything is written there.
TEST_F(ServiceSession, ADraftWhoseImageServerStallsFailsWithinTheDownloadBound) {
    ServiceFakes::account(ann_with_publication());
    ImageServer images;
    ASSERT_TRUE(images.ok());
    // The good image comes first, so the failure is in the second entry, and the error must count
    // from one: "article image 2".
    images.serve("/fine.png", "image/png", png(1, 1, 'f'));
    images.stall("/stalled.png");
    const Json payload = {{"article",
                           {{"title", "Stalled"},
                            {"bodyHtml", "<img src=\"ivlo-media:0\"><img src=\"ivlo-media:1\">"},
                            {"media", {{{"url", images.url("/fine.png")}}, {{"url", images.url("/stalled.png")}}}}}},
                          {"triggerAtMs", 0},
                          {"publication", {{"subdomain", "ann"}}},
                          {"sendEmail", false},
                          {"sendFreePreview", false},
                          {"audience", "everyone"},
                          {"tags", Json::array()}};
    const auto bound = std::chrono::milliseconds(IVLO_SETTING_MEDIA_TOTAL_TIMEOUT_MS);
    std::optional<Json> answer;
    std::chrono::milliseconds took{0};
    // The run's limit is raised to the download bound plus 150 s. With the default, a long bound
    // could let the limit end the app with 124 before the command had given its answer.
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("substack_read_profile"));
            sign_in(d);
            // A steady clock, so that a change of the system time during the long wait cannot
            // distort the measure.
            auto start = std::chrono::steady_clock::now();
            answer = d.invoke("substack_article_prepare", {{"payload", payload}}, bound + 60s);
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        },
        std::chrono::duration_cast<std::chrono::seconds>(bound) + 150s);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(answer);
    // An outer ok of false: the host itself rejected the command, with no answer from the page
    // involved.
    EXPECT_EQ(*answer, (Json{{"ok", false}, {"value", "Could not download article image 2."}}));
    EXPECT_EQ(images.requested(), (std::vector<std::string>{"/fine.png", "/stalled.png"}));
    EXPECT_GE(took, bound) << "it waited for the stalled image";
    EXPECT_LT(took, bound + 30s) << "it gave up at the download's bound, not at the draft's";
    // Path and session are left open, so any request to the publication's host counts, even a
    // plain page load.
    EXPECT_EQ(count_requests(std::nullopt, std::nullopt, "ann.substack.com"), 0u);
    EXPECT_EQ(ServiceFakes::written()["drafts"], Json::array());
}

}  // namespace
}  // namespace svctest
