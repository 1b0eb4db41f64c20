// The X article composer command on the virtual clock: the payload as the page
// sends it, the fill payload and script the page gets, the window, the 30 s of
// evaluations, and a newer call taking over from an older one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "scripts.hpp"
#include "service_views.hpp"
#include "x_article.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::Harness;

// Takes the fields in the order of the array form: url, dataUrl, mimeType, alt. Passing {} leaves
// a field absent, which the tests tell apart from an empty string.
XArticleMediaRef ref(std::optional<std::string> url, std::optional<std::string> data, std::optional<std::string> mime,
                     std::optional<std::string> alt) {
    return XArticleMediaRef{std::move(url), std::move(data), std::move(mime), std::move(alt)};
}

// The object form ignores unknown keys and matches names exactly, so "Title" is not "title". The
// array form needs all four places, with null for what is absent. A null media reads as absent and
// [] as an empty list, and the comparison keeps these two distinct.
TEST(XArticle, ThePayloadIsReadInEitherFormWithTheReadersTexts) {
    using P = XArticlePreparePayload;
    struct Case {
        const char* json;
        // Holds the payload for a successful read or the exact error text for a refused one.
        // Elements are judged from left to right, so ["T",7,null] reports the 7 and not the
        // missing fourth place.
        std::variant<P, std::string> want;
    } cases[] = {
        {R"({"title":"T","bodyHtml":"<p>b</p>"})", P{"T", "<p>b</p>", {}, {}}},
        {R"({"title":"T","bodyHtml":"","cover":null,"media":null,"extra":{"x":[1]},"Title":5})", P{"T", "", {}, {}}},
        {R"({"title":"a","title":"b","bodyHtml":"B"})", P{"b", "B", {}, {}}},
        {R"({"title":"T","bodyHtml":"B","cover":{"dataUrl":"data:,x"},"media":[{"url":"u","alt":"a  b"},["u2","d2","m2","a2"]]})",
         P{"T", "B", ref({}, "data:,x", {}, {}), std::vector{ref("u", {}, {}, "a  b"), ref("u2", "d2", "m2", "a2")}}},
        {R"(["T","B",[null,"data:,c",null,null],[]])",
         P{"T", "B", ref({}, "data:,c", {}, {}), std::vector<XArticleMediaRef>{}}},
        {R"(["T","B",null,null])", P{"T", "B", {}, {}}},
        {R"(["T","B",null])", "invalid length 3, expected struct XArticlePreparePayload with 4 elements"},
        {R"([])", "invalid length 0, expected struct XArticlePreparePayload with 4 elements"},
        {R"(["T","B",null,null,1])", "invalid length 5, expected fewer elements in array"},
        {R"(["T",7,null])", "invalid type: integer `7`, expected a string"},
        {R"({"title":null,"bodyHtml":"B"})", "invalid type: null, expected a string"},
        {R"({})", "missing field `title`"},
        {R"({"title":"T"})", "missing field `bodyHtml`"},
        {R"({"bodyHtml":"B"})", "missing field `title`"},
        // Keys are judged in byte order: bodyHtml, cover, media, title.
        {R"({"title":5,"media":7,"cover":true})", "invalid type: boolean `true`, expected struct XArticleMediaRef"},
        {R"({"title":5,"media":{}})", "invalid type: map, expected a sequence"},
        {R"({"title":"T","bodyHtml":"B","media":[null]})", "invalid type: null, expected struct XArticleMediaRef"},
        {R"({"title":"T","bodyHtml":"B","media":[["u","d","m"]]})",
         "invalid length 3, expected struct XArticleMediaRef with 4 elements"},
        {R"({"title":"T","bodyHtml":"B","cover":["u","d","m","a","x"]})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"title":"T","bodyHtml":"B","cover":{"url":"u","alt":1.5}})",
         "invalid type: floating point `1.5`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct XArticlePreparePayload"},
        {R"(null)", "invalid type: null, expected struct XArticlePreparePayload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = read_x_article_payload(Json::parse(c.json));
        if (const auto* want = std::get_if<P>(&c.want)) {
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text, std::get<std::string>(c.want));
        }
    }
}

// Absent fields are left out altogether and not written as null, but a cover that is present with
// no fields still appears as {}. The result is compared as text because the order of the keys is
// part of what is tested.
TEST(XArticle, TheFillPayloadHoldsOnlyWhatIsPresentInItsOrder) {
    struct Case {
        XArticlePreparePayload p;
        const char* want;
    } cases[] = {
        {{"T", "<p>b</p>", {}, {}}, R"({"title":"T","bodyHtml":"<p>b</p>"})"},
        {{"T", "B", ref({}, {}, {}, {}), std::vector{ref("u", "data:image/png;base64,QQ==", "image/png", "A")}},
         R"({"title":"T","bodyHtml":"B","cover":{},"media":[{"url":"u","dataUrl":"data:image/png;base64,QQ==","mimeType":"image/png","alt":"A"}]})"},
        {{"T", "B", ref("c", "data:,c", {}, {}), std::vector{ref({}, "d", {}, "x"), ref("u", "e", "m", {})}},
         R"({"title":"T","bodyHtml":"B","cover":{"url":"c","dataUrl":"data:,c"},"media":[{"dataUrl":"d","alt":"x"},{"url":"u","dataUrl":"e","mimeType":"m"}]})"},
        // Spliced into a script as an object literal: quotes, backslashes and control
        // characters are escaped, so no text can end the literal.
        {{"\"});alert(1);({\"", "a\\b\n</script>\x01", {}, {}},
         R"({"title":"\"});alert(1);({\"","bodyHtml":"a\\b\n</script>\u0001"})"},
    };
    for (const auto& c : cases) {
        std::string got = serialize_x_article_fill_payload(c.p);
        EXPECT_EQ(got, c.want);
        // Checks the escaping independently of the expected text: the output must also parse as
        // JSON.
        EXPECT_TRUE(Json::accept(got));
    }
}

TEST(XArticle, TheFillScriptStartsTheFillOncePerDocument) {
    // The flag lives on window, so running the script again in the same document does nothing,
    // while a newly loaded document starts without it and is filled. It is set only once the
    // bridge object exists, so a run that comes too early leaves the next one free to try. The
    // payload is pasted in unchanged and must already be a valid literal.
    EXPECT_EQ(x_article_fill_script(R"({"title":"T"})"),
              "(function() {\n"
              "            if (window.__ivloXArticle && !window.__ivloXArticleFillStarted) {\n"
              "                window.__ivloXArticleFillStarted = true;\n"
              "                void window.__ivloXArticle.fill({\"title\":\"T\"});\n"
              "            }\n"
              "        })();");
}

// Drives the command from the main window and reads back which scripts the composer window
// received. Members are initialized in the order declared, so the virtual clock is installed
// before the harness is built.
struct Composer {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;

    // Returns only once the command has answered, so it cannot be used for a call that must stay
    // pending.
    std::shared_ptr<fw::headless::Answer> prepare(Json payload) {
        auto a = h.driver.invoke("main", "x_article_prepare", Json{{"payload", std::move(payload)}});
        h.driver.pump_until([&] { return a->done(); });
        h.driver.settle();
        return a;
    }
    // Virtual time moves only through this call. Settling afterwards lets the work that has become
    // due run before the test looks at it.
    void advance(fw::Duration d) {
        clock->advance(d);
        h.driver.settle();
    }
    // A missing window and one that has received no script both give an empty list. The list
    // belongs to the window: it carries on across page loads and starts again when the window is
    // rebuilt.
    std::vector<std::string> scripts() {
        auto w = h.driver.window(kXArticleLabel);
        return w ? w->scripts : std::vector<std::string>{};
    }
};

// The title is what later tells one call's scripts from another's. The image brings its own data,
// so the call has nothing to download.
Json payload(const std::string& title) {
    return {{"title", title},
            {"bodyHtml", "<p>a</p><img src=\"u1\">"},
            {"media", {{{"url", "u1"}, {"dataUrl", "data:image/png;base64,QQ=="}, {"mimeType", "image/png"}}}}};
}

// The script is evaluated at once and then each second: 1 + 28 = 29 after 28 s, 30 after 29 s, and
// still 30 ten seconds later. Repeating it does no harm because the script itself guards against a
// second fill.
TEST(XArticle, TheCommandOpensTheComposerAndHandsThePayloadOverForThirtySeconds) {
    Composer c;
    auto a = c.prepare(payload("First"));
    ASSERT_TRUE(a->ok) << a->value;
    EXPECT_EQ(a->value, (Json{{"ok", true}, {"opened", true}}));
    auto w = c.h.driver.window(kXArticleLabel);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible && w->focused);
    EXPECT_EQ(w->cfg.init_scripts, std::vector<std::string>{std::string(x_article_bridge_script())});
    const std::string want = x_article_fill_script(
        R"({"title":"First","bodyHtml":"<p>a</p><img src=\"u1\">","media":[{"url":"u1","dataUrl":"data:image/png;base64,QQ==","mimeType":"image/png"}]})");
    ASSERT_EQ(c.scripts().size(), 1u);  // the first at once
    EXPECT_EQ(c.scripts()[0], want);
    c.advance(28s);
    EXPECT_EQ(c.scripts().size(), 29u);
    c.advance(1s);
    EXPECT_EQ(c.scripts().size(), 30u);
    c.advance(10s);
    // Compares the texts as well as the count, so all thirty evaluations must carry the same
    // payload.
    EXPECT_EQ(c.scripts(), std::vector<std::string>(30, want));
}

// An image that cannot be fetched does not fail the command; the composer opens without it. When
// no entry of media is left the key goes too, and the same holds for a list that was empty from
// the start.
TEST(XArticle, ImagesThatCannotBeHadAreLeftOut) {
    struct Case {
        const char* payload;
        const char* want;  // the fill payload
    } cases[] = {
        {R"({"title":"T","bodyHtml":"","media":[]})", R"({"title":"T","bodyHtml":""})"},
        // A scheme the host does not fetch, and a reference with nothing to fetch.
        {R"({"title":"T","bodyHtml":"","cover":{"url":"file:///etc/hostname","mimeType":"image/png"},
             "media":[{"url":"ftp://127.0.0.1/a.png"},{"alt":"only alt"}]})",
         R"({"title":"T","bodyHtml":""})"},
        {R"({"title":"T","bodyHtml":"","cover":{"dataUrl":"data:,c"},
             "media":[{"url":"ftp://127.0.0.1/a.png"},{"dataUrl":"data:,k","alt":"kept"}]})",
         R"({"title":"T","bodyHtml":"","cover":{"dataUrl":"data:,c"},"media":[{"dataUrl":"data:,k","alt":"kept"}]})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.want);
        // A new composer for each case, so that the first script in the list belongs to this
        // payload.
        Composer c;
        auto a = c.prepare(Json::parse(k.payload));
        ASSERT_TRUE(a->ok) << a->value;
        EXPECT_EQ(a->value, (Json{{"ok", true}, {"opened", true}}));
        ASSERT_FALSE(c.scripts().empty());
        EXPECT_EQ(c.scripts()[0], x_article_fill_script(k.want));
    }
}

TEST(XArticle, ABadPayloadIsRefusedBeforeAnyWindow) {
    Composer c;
    struct Case {
        Json args;
        const char* want;
    } cases[] = {
        {Json::object(),
         "invalid args `payload` for command `x_article_prepare`: command x_article_prepare missing required key "
         "payload"},
        {{{"payload", Json::array({"T", "B", nullptr})}},
         "invalid args `payload` for command `x_article_prepare`: invalid length 3, expected struct "
         "XArticlePreparePayload with 4 elements"},
        {{{"payload", {{"bodyHtml", "B"}, {"title", nullptr}}}},
         "invalid args `payload` for command `x_article_prepare`: invalid type: null, expected a string"},
    };
    for (const auto& k : cases) {
        // Calls the command directly because prepare() would wrap the arguments in a "payload"
        // key, and the first case tests that key being absent.
        auto a = c.h.call("x_article_prepare", k.args);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, Json(k.want));
    }
    // Checked after all three calls, so none of them may have opened the composer before reading
    // its arguments.
    EXPECT_FALSE(c.h.driver.exists(kXArticleLabel));
}

// The newest call wins: once it has started, an older call's evaluations stop,
// so the page sent back to the compose page can only get the newer payload.
TEST(XArticle, ANewerCallEndsTheOlderCallsEvaluations) {
    Composer c;
    ASSERT_TRUE(c.prepare(payload("First"))->ok);
    c.advance(5s);
    c.h.driver.page_load(kXArticleLabel, std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles/edit/1");
    // One evaluation at once and five more in 5 s make six, which leaves the older call 24 of its
    // thirty.
    const size_t before = c.scripts().size();
    ASSERT_EQ(before, 6u);
    ASSERT_TRUE(c.prepare(payload("Second"))->ok);
    EXPECT_EQ(c.h.driver.window(kXArticleLabel)->url,
              std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles");
    c.advance(40s);
    auto all = c.scripts();
    // Exactly thirty more. Had the older call kept going, its remaining 24 would be counted here
    // as well.
    ASSERT_EQ(all.size(), before + 30);
    for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].find("\"Second\""), std::string::npos) << i;

    // After the user closed the window, a call builds a new one; the old task's window is gone.
    c.h.driver.user_close(kXArticleLabel);
    ASSERT_TRUE(c.prepare(payload("Third"))->ok);
    c.advance(3s);
    auto fresh = c.scripts();
    // The rebuilt window starts with an empty list: one evaluation at once and three in 3 s.
    ASSERT_EQ(fresh.size(), 4u);
    for (const auto& s : fresh) EXPECT_NE(s.find("\"Third\""), std::string::npos);
}

TEST(XArticle, EvaluationsThatFailAreTriedAgain) {
    Composer c;
    // The window is opened beforehand so that the failure can be set on it before the command
    // sends its first script.
    ASSERT_TRUE(ensure_x_article_webview(c.h.app).ok());
    c.h.driver.fail_call(kXArticleLabel, "eval");
    auto a = c.prepare(payload("T"));
    // The command succeeds even though the evaluations fail, so its answer says that the composer
    // was opened and not that it was filled.
    EXPECT_TRUE(a->ok);
    // Goes past the thirty seconds of evaluations, so the whole series has had its chance before
    // the list is checked.
    c.advance(40s);
    EXPECT_TRUE(c.scripts().empty());
    // A new window after a close: its evaluations go through.
    c.h.driver.user_close(kXArticleLabel);
    ASSERT_TRUE(c.prepare(payload("Next"))->ok);
    EXPECT_EQ(c.scripts().size(), 1u);
}

// One image whose answer waits until the test releases it.
class HeldImage {
  public:
    // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
    // then reads back. The socket is listening before the thread starts, so url() works as soon as
    // the object exists and an early connection simply waits in the queue.
    HeldImage() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            // Reached when the object is destroyed before anyone has connected: the shutdown in
            // the destructor ends the waiting accept with an error.
            if (c < 0) return;
            // Set after the connection is accepted and before the wait, so a test that sees it
            // knows the download has begun and cannot finish yet.
            asked_ = true;
            while (!released_) usleep(5000);
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1\r\nConnection: close\r\n\r\nA";
            (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // The order matters. Setting released_ ends the waiting loop, shutdown wakes a thread still in
    // accept, and the join comes before close so the descriptor is not closed while the thread may
    // still use it.
    ~HeldImage() {
        released_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held.png"; }
    // Shared between the test and the server thread, so both are atomic. That thread waits in real
    // time and takes no notice of the virtual clock.
    std::atomic<bool> asked_{false}, released_{false};

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    // Started in the constructor body, after the other members have their values. It has to be
    // joined before it is destroyed, or the program would terminate.
    std::thread thread_;
};

// An older call still downloading when a newer one opens the composer touches
// nothing when its download ends: no navigation, no evaluations.
TEST(XArticle, ACallOvertakenWhileDownloadingLeavesTheComposerToTheNewerOne) {
    HeldImage held;
    Composer c;
    // Invoked directly and not through prepare(), which would pump for an answer that cannot come
    // until the image is released.
    auto first =
        c.h.driver.invoke("main", "x_article_prepare",
                          Json{{"payload", {{"title", "First"}, {"bodyHtml", ""}, {"cover", {{"url", held.url()}}}}}});
    ASSERT_TRUE(c.h.driver.pump_until([&] { return held.asked_.load(); }));
    ASSERT_TRUE(c.prepare(payload("Second"))->ok);
    c.advance(2s);
    // Moves the composer on to an edit page. If the older call still navigated once its download
    // ended, the address checked below would be back at the compose page.
    c.h.driver.page_load(kXArticleLabel, std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles/edit/2");
    held.released_ = true;
    ASSERT_TRUE(c.h.driver.pump_until([&] { return first->done(); }));
    c.h.driver.settle();
    // The overtaken call still reports success, so its caller cannot tell from the answer that a
    // newer one took over.
    EXPECT_EQ(first->value, (Json{{"ok", true}, {"opened", true}}));
    EXPECT_EQ(c.h.driver.window(kXArticleLabel)->url,
              std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles/edit/2");  // not sent back
    c.advance(30s);
    auto all = c.scripts();
    // The newer call's full thirty and nothing else: with the 2 s before the release, 32 s have
    // passed since it started, which is enough for its whole series.
    ASSERT_EQ(all.size(), 30u);
    for (const auto& s : all) EXPECT_NE(s.find("\"Second\""), std::string::npos);
}

}  // namespace
}  // namespace ivlo
