// The photo service's reads and X's article composer in the real host against
// the services' fakes: a read in the signed-in page and a signed-out one, a page
// of saved posts longer than a page title holds, and the composer window filled
// from a payload whose images the host downloads from a loopback server; its card
// on pages that fall short; two quick calls leave the second payload.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "context/settings.hpp"
#include "fw/codec.hpp"
#include "host.hpp"
#include "instagram.hpp"
#include "service_checks.hpp"
#include "service_host.hpp"
#include "substack_channel.hpp"

namespace svctest {
namespace {

using hosttest::eventually;

// One of the test's image files, as bytes.
std::string image_file(const std::string& name) {
    std::ifstream f(std::string(IVLO_X_IMAGES) + "/" + name, std::ios::binary);
    std::stringstream body;
    body << f.rdbuf();
    return body.str();
}

std::string percent_decoded(const std::string& s) { return fw::percent_decode(s); }

// The composer page's state reports, oldest first.
std::vector<Json> composer_reports() {
    static const std::string kPrefix = "/__x/report?s=";
    std::vector<Json> out;
    Json all = ServiceFakes::requests();
    if (!all.is_array()) return out;
    for (const auto& r : all) {
        std::string path = r.value("path", "");
        if (r.value("host", "") != "x.com" || !path.starts_with(kPrefix)) continue;
        auto v = Json::parse(percent_decoded(path.substr(kPrefix.size())), nullptr, false);
        if (!v.is_discarded()) out.push_back(v);
    }
    return out;
}

std::optional<Json> final_report() {
    auto all = composer_reports();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const Json& card = (*it)["card"];
        if (card.is_array() && !card.empty() && card.back().get<std::string>().starts_with("Review the draft"))
            return *it;
    }
    return std::nullopt;
}

class PhotoAndComposer : public ::testing::Test {
  protected:
    void SetUp() override {
        prepare_folders();
        ASSERT_TRUE(fakes.ok()) << "the services' fakes did not start";
    }
    ServiceFakes fakes;
};

Json status(bool connected, bool needs, Json error) {
    return {{"connected", connected}, {"needsReconnect", needs}, {"lastError", std::move(error)}};
}

TEST_F(PhotoAndComposer, AReadRunsInTheSignedInPageAndASignedOutOneAsksToReconnect) {
    const std::string path = "/api/v1/feed/saved/posts/?max_id=a b";
    std::optional<Json> signed_out, after_out, signed_in, after_in, hostile;
    std::vector<Json> heard;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        d.hear_in_main("instagram-status");
        signed_out = d.invoke("instagram_read_page", {{"path", path}});
        after_out = d.invoke("instagram_status");
        // The user signs in in the shown view; the read never navigates it.
        ASSERT_TRUE(d.invoke("instagram_connect"));
        auto view = d.app().get_window("ivlo-instagram");
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->navigate("https://www.instagram.com/accounts/login/").ok());
        ASSERT_TRUE(eventually([&] { return count_requests("/", std::nullopt, "www.instagram.com") >= 2; }, 30s));
        ASSERT_TRUE(d.invoke("instagram_hide"));
        signed_in = d.invoke("instagram_read_page", {{"path", path}});
        after_in = d.invoke("instagram_status");
        hostile = d.invoke("instagram_read_page", {{"path", "/api/v1/%2e%2e/accounts/edit/"}});
        eventually([&] { return d.heard("instagram-status").size() >= 2; }, 10s);
        heard = d.heard("instagram-status");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(*signed_out, (Json{{"ok", false}, {"value", "instagram 401"}}));
    ASSERT_TRUE(after_out);
    EXPECT_EQ((*after_out)["value"], status(false, true, "instagram 401"));

    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->value("ok", false), true) << signed_in->dump();
    const Json& page = (*signed_in)["value"];
    ASSERT_EQ(page["items"].size(), 2u);
    // White space the engine would collapse in a title comes back as the service wrote it.
    EXPECT_EQ(page["items"][0]["media"]["caption"]["text"], "Morning  light\tover the bay\nand a second line");
    EXPECT_EQ(page["items"][1]["media"]["caption"]["text"], "caf\xc3\xa9 \xe2\x98\x95");
    EXPECT_EQ(page["seen"], (Json{{"query", "?max_id=a%20b"},
                                  {"appId", ivlo::kInstagramAppId},
                                  {"requestedWith", "XMLHttpRequest"},
                                  {"accept", "*/*"}}));
    ASSERT_TRUE(after_in);
    EXPECT_EQ((*after_in)["value"], status(true, false, nullptr));

    ASSERT_TRUE(hostile);
    EXPECT_EQ(*hostile, (Json{{"ok", false}, {"value", "unsupported instagram path"}}));
    EXPECT_EQ(count_requests("/api/accounts/edit/", std::nullopt, "www.instagram.com"), 0u);

    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], status(false, true, "instagram 401"));
    EXPECT_EQ(heard[1], status(true, false, nullptr));
}

// A page of saved posts far longer than one page title holds arrives whole, its
// white space and non-ASCII text as the service wrote them.
TEST_F(PhotoAndComposer, ALargePageOfSavedPostsArrivesWhole) {
    Json items = Json::array();
    for (size_t i = 0, size = 0; size < 150000; ++i, size += items.back().dump().size())
        items.push_back(
            {{"media",
              {{"id", std::to_string(5000 + i)},
               {"code", "Cy" + std::to_string(i)},
               {"caption",
                {{"text", "post " + std::to_string(i) + ":  caf\xc3\xa9 \xe2\x98\x95\tover\nthe bay & more"}}}}}});
    const Json page = {{"items", items}, {"more_available", true}, {"next_max_id", "Cy-next"}};
    ServiceFakes::route({{"host", "www.instagram.com"}, {"path", "/api/v1/feed/saved/posts/"}, {"body", page}});
    std::optional<Json> read, after;
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        read = d.invoke("instagram_read_page", {{"path", "/api/v1/feed/saved/posts/"}});
        after = d.invoke("instagram_status");
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->value("ok", false), true) << read->dump().substr(0, 300);
    EXPECT_EQ((*read)["value"]["items"].size(), items.size());
    EXPECT_TRUE((*read)["value"] == page);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["value"], status(true, false, nullptr));
}

// The article as the web application sends it: body images by address, the same
// images as media, and a cover; the composer opens on the drafts list, whose
// "Write" link the page script follows.
TEST_F(PhotoAndComposer, TheComposerIsFilledWithTitleBodyCoverAndTwoImages) {
    ImageServer images;
    ASSERT_TRUE(images.ok());
    images.serve("/one.png", "image/png", image_file("one.png"));
    images.serve("/two.png", "image/png", image_file("two.png"));
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    const std::string one = images.url("/one.png"), two = images.url("/two.png");
    const Json payload = {
        {"title", "Tide tables for beginners"},
        {"bodyHtml", "<h2>Why the sea moves</h2><p>The moon pulls the water toward it.</p><img src=\"" + one +
                         "\" alt=\"Harbour\"><p>Twice a day the harbour fills.</p><img src='" + two +
                         "'><ul><li>Spring tides</li><li>Neap tides</li></ul>"},
        {"cover", {{"url", one}}},
        {"media", {{{"url", one}, {"alt", "Harbour"}}, {{"url", two}}, {{"url", images.url("/missing.png")}}}},
    };
    std::optional<Json> answer;
    std::optional<Json> done;
    bool shown = false;
    std::string shot;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            answer = d.invoke("x_article_prepare", {{"payload", payload}});
            shown = eventually([&] { return mapped_titled(screen, "X Articles").has_value(); }, 20s);
            eventually([&] { return (done = final_report()).has_value(); }, 90s);
            std::this_thread::sleep_for(500ms);  // the card's last paint
            shot = screen.screenshot("x-article-composer-filled");
        },
        180s);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", {{"ok", true}, {"opened", true}}}}));
    EXPECT_TRUE(shown);
    ASSERT_TRUE(done) << Json(composer_reports()).dump();
    EXPECT_EQ((*done)["path"], "/compose/articles/edit/new");
    EXPECT_EQ((*done)["title"], "Tide tables for beginners");
    std::string text = (*done)["text"].get<std::string>();
    for (const char* part : {"Why the sea moves", "The moon pulls the water toward it.",
                             "Twice a day the harbour fills.", "Spring tides", "Neap tides"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    EXPECT_EQ((*done)["images"], (Json{{{"name", "article-image-1.png"}, {"src", "data:image/png;base64,"}},
                                       {{"name", "article-image-2.png"}, {"src", "data:image/png;base64,"}}}));
    EXPECT_EQ((*done)["cover"], "cover.png");
    EXPECT_EQ((*done)["cropped"], true);
    EXPECT_EQ((*done)["card"], (Json{"Title filled ✓", "Body filled ✓", "2 body images inserted ✓", "Cover attached ✓",
                                     "Review the draft, then let X save it."}));
    EXPECT_EQ((*done)["buttons"], Json::array());
    std::cout << "screenshot: " << shot << "\n";
}

// The card's buttons pressed with the pointer, as a user does: the copies land on
// the clipboard, and the cover (an inline image) is saved into the XDG download
// folder beside a file of the same name, which stays. Downloads the page starts
// of anything but an inline image save nothing.
TEST_F(PhotoAndComposer, TheCardsButtonsCopyTitleAndBodyAndSaveOnlyTheInlineCoverUnderAFreeName) {
    const std::string folder = std::string(std::getenv("HOME")) + "/Fetched";
    {
        std::ofstream dirs(std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs");
        dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    }
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/article-cover.png") << "kept";
    const std::string png = image_file("one.png");
    gsize n = png.size();
    g_autofree gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), n);
    // A body image without its media entry: the card keeps its buttons.
    const Json payload = {
        {"title", "Harbour  notes"},
        {"bodyHtml", "<h3>Low water</h3><p>Boats rest on the mud.</p><img src=\"https://img.invalid/lost.png\">"},
        {"cover", {{"dataUrl", std::string("data:image/png;base64,") + b64}, {"mimeType", "image/png"}}},
    };
    hosttest::Screen screen;
    ASSERT_TRUE(screen.ok());
    std::optional<Json> done, title_copied, body_copied;
    std::vector<Json> reports;
    std::optional<std::string> title_text, body_text, body_html;
    std::set<std::string> files;
    std::string shot;
    // The last report whose button `i` reads `label`.
    auto report_with = [&](size_t i, const std::string& label) -> std::optional<Json> {
        auto all = composer_reports();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)["buttons"].size() > i && (*it)["buttons"][i] == label) return *it;
        return std::nullopt;
    };
    auto listed = [&] {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    };
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            ASSERT_TRUE(d.invoke("x_article_prepare", {{"payload", payload}}));
            ASSERT_TRUE(eventually([&] { return (done = final_report()).has_value(); }, 90s))
                << Json(composer_reports()).dump();
            std::this_thread::sleep_for(700ms);  // the card laid out: its buttons where they stay
            done = final_report();
            auto window = mapped_titled(screen, "X Articles");
            ASSERT_TRUE(window);
            auto press = [&](size_t i) {
                const Json& at = (*done)["at"][i];
                hosttest::run_shell("xdotool mousemove --window " + std::to_string(window->xid) + " " +
                                    std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) +
                                    " click 1");
            };
            press(0);
            eventually([&] { return (title_copied = report_with(0, "Copied \u2713")).has_value(); }, 10s);
            title_text = d.app().clipboard_text(std::chrono::seconds(2)).value_or(std::nullopt);
            std::this_thread::sleep_for(1600ms);  // the first button reads its label again
            press(1);
            eventually([&] { return (body_copied = report_with(1, "Copied \u2713")).has_value(); }, 10s);
            body_text = d.app().clipboard_text(std::chrono::seconds(2)).value_or(std::nullopt);
            body_html = clipboard_contents("text/html");
            press(2);
            eventually([&] { return listed().size() == 2; }, 20s);
            std::this_thread::sleep_for(800ms);  // the confirmation drawn
            shot = screen.screenshot("x-article-cover-saved");
            // What the page may start on its own: anything but an inline image.
            auto view = d.app().get_window("ivlo-x-article");
            ASSERT_TRUE(view);
            ASSERT_TRUE(
                view->eval("for (const [href, name] of [['data:text/html,<b>page</b>', 'page.html'],"
                           " ['https://x.com/compose/articles', 'x.html'], ['data:,plain', 'plain.txt']]) {"
                           " const a = document.createElement('a'); a.href = href; a.download = name; a.click(); }")
                    .ok());
            std::this_thread::sleep_for(3s);  // the refused downloads had their chance
            files = listed();
            reports = composer_reports();
        },
        180s);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["buttons"], (Json{"Copy title", "Copy body", "Download cover"}));
    EXPECT_TRUE(title_copied) << Json(composer_reports()).dump();
    EXPECT_EQ(title_text, "Harbour  notes");
    EXPECT_TRUE(body_copied);
    // Each button showed its label again afterwards.
    std::vector<Json> buttons;
    for (const auto& r : reports) buttons.push_back(r["buttons"]);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["buttons"], (Json{"Copy title", "Copy body", "Download cover"})) << Json(buttons).dump();
    EXPECT_EQ(body_text, "Low water\nBoats rest on the mud.");
    // The engine may restyle the markup it puts there; the heading, one level up, and no image.
    ASSERT_TRUE(body_html);
    for (const char* part : {"<h2", "Low water", "Boats rest on the mud."})
        EXPECT_NE(body_html->find(part), std::string::npos) << part << " in " << *body_html;
    EXPECT_EQ(body_html->find("<img"), std::string::npos) << *body_html;
    EXPECT_EQ(files, (std::set<std::string>{"article-cover.png", "article-cover (1).png"}));
    std::ifstream kept(folder + "/article-cover.png"), fresh(folder + "/article-cover (1).png", std::ios::binary);
    std::stringstream a, b;
    a << kept.rdbuf();
    b << fresh.rdbuf();
    EXPECT_EQ(a.str(), "kept");
    EXPECT_TRUE(b.str() == png) << "the saved cover is not the image's bytes";
    std::cout << "screenshot: " << shot << "\n";
}

// Composer pages that fall short of what the page script looks for: the card says
// what is left to do by hand and offers the buttons for it.
TEST_F(PhotoAndComposer, TheCardSaysWhatIsLeftWhenTheEditorTheCoverInputOrTheCropIsMissing) {
    const std::string png = image_file("one.png");
    g_autofree gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    const Json payload = {
        {"title", "Harbour notes"},
        {"bodyHtml", "<p>Boats rest on the mud.</p>"},
        {"cover", {{"dataUrl", std::string("data:image/png;base64,") + b64}, {"mimeType", "image/png"}}},
    };
    const Json copy_and_download = {"Copy title", "Copy body", "Download cover"};
    struct Case {
        const char* name;
        const char* page;  // the composer's stand-in, as x_fakes.mjs names it
        Json card, buttons, cover;
    } cases[] = {
        {"no cover input",
         "no-cover-input",
         {"Title filled ✓", "Body filled ✓", "Add the cover manually (download below)",
          "Review the draft, then let X save it."},
         copy_and_download,
         nullptr},
        {"a crop that is never shown",
         "no-crop",
         {"Title filled ✓", "Body filled ✓", "Cover attached — confirm the crop X is showing",
          "Review the draft, then let X save it."},
         Json::array(),
         "cover.png"},
        {"no editor and nothing that opens one",
         "no-editor",
         {"Couldn't find X's Article editor on this page.", "Open a new Article, then use these to fill it:"},
         copy_and_download,
         nullptr},
    };
    std::set<std::string> docs;  // each case's document is a new one
    // The newest report of a new document whose card has its last word.
    auto settled = [&]() -> std::optional<Json> {
        auto all = composer_reports();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const Json& card = (*it)["card"];
            if (docs.count((*it)["doc"].get<std::string>()) == 0 && card.is_array() && !card.empty() &&
                card[0] != "Waiting for X's Article editor…")
                return *it;
        }
        return std::nullopt;
    };
    std::vector<std::optional<Json>> seen;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            for (const auto& c : cases) {
                ServiceFakes::reset();
                ServiceFakes::route(
                    {{"host", "x.com"},
                     {"path", "/compose/articles"},
                     {"status", 302},
                     {"headers",
                      {{"Location", std::string("https://x.com/compose/articles/edit/new?fake=") + c.page}}}});
                ASSERT_TRUE(d.invoke("x_article_prepare", {{"payload", payload}}));
                std::optional<Json> done;
                // The editor is looked for 90 s before the card gives up on it.
                eventually([&] { return (done = settled()).has_value(); }, 120s);
                seen.push_back(done);
                if (done) docs.insert((*done)["doc"].get<std::string>());
            }
        },
        280s);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(seen[i]);
        EXPECT_EQ((*seen[i])["card"], cases[i].card);
        EXPECT_EQ((*seen[i])["buttons"], cases[i].buttons);
        EXPECT_EQ((*seen[i])["cover"], cases[i].cover);
    }
}

// The second call comes while the first call's evaluations still run, its fill
// already under way in the first document: the page sent back to the compose
// page is filled once, with the second payload.
TEST_F(PhotoAndComposer, TwoQuickCallsLeaveTheSecondPayloadInThePage) {
    auto article = [](const std::string& title, const std::string& body) {
        return Json{{"payload", {{"title", title}, {"bodyHtml", "<p>" + body + "</p>"}}}};
    };
    auto titled = [](const std::string& title) -> std::optional<Json> {
        for (const auto& r : composer_reports())
            if (r["title"] == title) return r;
        return std::nullopt;
    };
    std::optional<Json> first, second, first_fill, done;
    std::vector<Json> reports;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            first = d.invoke("x_article_prepare", article("First draft", "Words of the first."));
            ASSERT_TRUE(eventually([&] { return (first_fill = titled("First draft")).has_value(); }, 60s));
            second = d.invoke("x_article_prepare", article("Second draft", "Words of the second."));
            eventually([&] { return (done = final_report()).has_value() && (*done)["title"] == "Second draft"; }, 90s);
            std::this_thread::sleep_for(4s);  // what the first call's task would still do
            reports = composer_reports();
        },
        180s);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["value"], (Json{{"ok", true}, {"opened", true}}));
    EXPECT_EQ((*second)["value"], (Json{{"ok", true}, {"opened", true}}));
    ASSERT_TRUE(first_fill);
    ASSERT_TRUE(done) << Json(reports).dump();
    ASSERT_FALSE(reports.empty());
    const Json& last = reports.back();
    EXPECT_NE(last["doc"], (*first_fill)["doc"]) << "the second call starts a new document";
    EXPECT_EQ(last["doc"], (*done)["doc"]);
    EXPECT_EQ(last["title"], "Second draft") << Json(reports).dump();
    EXPECT_EQ(last["text"], "Words of the second.");
    for (const auto& r : reports)
        if (r["doc"] == last["doc"]) { EXPECT_NE(r["title"], "First draft") << r.dump(); }
}

}  // namespace
}  // namespace svctest
