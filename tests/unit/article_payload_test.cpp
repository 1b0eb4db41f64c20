// The article draft payload: every field's reading rule and error text, the
// untagged media shapes, and the compact form the page script receives.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "service_views.hpp"
#include "substack_records.hpp"

namespace ivlo {
namespace {

// A payload text with `article` and `rest` spliced in; the defaults are the least that reads.
std::string payload(
    std::string article = R"({"title":"T","bodyHtml":"<p>x</p>"})",
    std::string rest =
        R"("triggerAtMs":0,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","tags":[])") {
    // The 11 characters before `article` shift every column in the errors below: an article text
    // starts at column 12. An empty `rest` also drops the comma, so the text stays valid JSON with
    // the article alone.
    return "{\"article\":" + article + (rest.empty() ? "" : "," + rest) + "}";
}

// Puts reading and writing into one string, so that a table row can want either a written form or
// an error. A failed write has a prefix no row asks for, so it can't pass as an expected reading
// error.
std::string read_and_write(const std::string& text) {
    auto p = parse_schedule_article_payload(text);
    if (!p.ok()) return "error: " + p.error().text;
    auto w = serialize_schedule_article_payload(*p);
    return w.ok() ? *w : "write error: " + w.error().text;
}

// What payload() with its defaults turns into: draftOnly and commentPermission are filled in, here
// as false and "everyone", while the absent subtitle, media and cover stay out. An empty
// publication is still written. Rows whose extra input must leave no trace, such as nulls and
// unknown keys, want this same text.
constexpr const char* kLeast =
    R"({"article":{"title":"T","bodyHtml":"<p>x</p>"},"triggerAtMs":0,"draftOnly":false,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","commentPermission":"everyone","tags":[]})";

// One input and the exact result wanted for it. A row about a wrong type may leave out required
// fields, because reading stops at the bad value before missing fields are looked for.
struct Case {
    const char* name;
    std::string text;
    std::string want;  // the written form, or "error: " and the reader's text
};

// Built once, on the first call. Columns in the wanted errors count from 1 over the whole payload
// text, so they must be recounted when a row's text changes. A body of 16 characters without a
// title ends at 11 + 16, hence column 27. A missing field is reported at the closing brace, a
// repeated one at the end of its second key, a wrong scalar at the end of its value, a wrong map
// at its opening brace and an unmatched media entry at its end.
const std::vector<Case>& cases() {
    // For arrays that are too short, the length in the error is the zero-based position of the
    // first absent member without a default, not the number of values given. With two values,
    // draftOnly at position 2 takes its default and publication at 3 is missing, hence 3; with
    // seven, commentPermission at 7 is filled in and tags at 8 is missing, hence 8. The body's
    // optional members have no such default in array form: `["T"]` fails at position 1, the
    // subtitle, which would have to be given as null.
    static const std::vector<Case> k = {
        {"the least payload takes the defaults", payload(), kLeast},
        {"every key written in field order from any order",
         R"({"tags":["a","b"],"commentPermission":"none","audience":"only_paid","sendFreePreview":true,"sendEmail":true,)"
         R"("publication":{"customDomain":"ann.blog","subdomain":"ann"},"draftOnly":true,"triggerAtMs":-1,)"
         R"("article":{"cover":{"url":"https://i/c.png"},"media":[{"dataUrl":"data:image/png;base64,AA=="}],"bodyHtml":"b","subtitle":"S","title":"T"}})",
         R"({"article":{"title":"T","subtitle":"S","bodyHtml":"b","media":[{"dataUrl":"data:image/png;base64,AA=="}],"cover":{"url":"https://i/c.png","mimeType":null}},)"
         R"("triggerAtMs":-1,"draftOnly":true,"publication":{"subdomain":"ann","customDomain":"ann.blog"},"sendEmail":true,"sendFreePreview":true,"audience":"only_paid","commentPermission":"none","tags":["a","b"]})"},
        {"nulls of the optional body members mean none",
         payload(R"({"title":"T","subtitle":null,"bodyHtml":"<p>x</p>","media":null,"cover":null})"), kLeast},
        {"an empty media list is kept as read", payload(R"({"title":"T","bodyHtml":"<p>x</p>","media":[]})"),
         R"({"article":{"title":"T","bodyHtml":"<p>x</p>","media":[]},"triggerAtMs":0,"draftOnly":false,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","commentPermission":"everyone","tags":[]})"},
        {"unknown keys skipped whatever they hold",
         payload(
             R"({"title":"T","x":{"title":[1,{"a":null}]},"bodyHtml":"<p>x</p>"})",
             R"("triggerAtMs":0,"publication":{"other":1},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","tags":[],"extra":{"deep":[true]})"),
         kLeast},
        {"media: both url and dataUrl is inline; url alone is fetched; the array form is inline",
         payload(
             R"({"title":"T","bodyHtml":"b","media":[{"url":"u","dataUrl":"d","mimeType":"image/png"},{"url":"u"},["d2",null]]})"),
         R"({"article":{"title":"T","bodyHtml":"b","media":[{"dataUrl":"d","mimeType":"image/png"},{"url":"u","mimeType":null},{"dataUrl":"d2"}]},"triggerAtMs":0,"draftOnly":false,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","commentPermission":"everyone","tags":[]})"},
        {"the array form of the payload",
         R"([["T",null,"b",null,null],5,true,[null,"ann.blog"],false,true,"everyone","subscribers",["x"]])",
         R"({"article":{"title":"T","bodyHtml":"b"},"triggerAtMs":5,"draftOnly":true,"publication":{"customDomain":"ann.blog"},"sendEmail":false,"sendFreePreview":true,"audience":"everyone","commentPermission":"subscribers","tags":["x"]})"},
        {"non-ASCII written as UTF-8, controls escaped",
         payload("{\"title\":\"\xc3\xa9\\u2028\",\"bodyHtml\":\"a\\nb\\u0001\"}"),
         "{\"article\":{\"title\":\"\xc3\xa9\xe2\x80\xa8\",\"bodyHtml\":\"a\\nb\\u0001\"},\"triggerAtMs\":0,"
         "\"draftOnly\":false,\"publication\":{},\"sendEmail\":false,\"sendFreePreview\":false,\"audience\":"
         "\"everyone\",\"commentPermission\":\"everyone\",\"tags\":[]}"},
        {"the largest trigger",
         payload(
             R"({"title":"T","bodyHtml":"<p>x</p>"})",
             R"("triggerAtMs":9223372036854775807,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","tags":[])"),
         R"({"article":{"title":"T","bodyHtml":"<p>x</p>"},"triggerAtMs":9223372036854775807,"draftOnly":false,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone","commentPermission":"everyone","tags":[]})"},

        // Missing and repeated keys.
        {"no tags",
         payload(R"({"title":"T","bodyHtml":"b"})",
                 R"("triggerAtMs":0,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"everyone")"),
         "error: missing field `tags` at line 1 column 137"},
        {"no article and no tags: the first in field order",
         R"({"triggerAtMs":0,"publication":{},"sendEmail":false,"sendFreePreview":false,"audience":"e"})",
         "error: missing field `article` at line 1 column 91"},
        {"no title", payload(R"({"bodyHtml":"b"})"), "error: missing field `title` at line 1 column 27"},
        {"no bodyHtml", payload(R"({"title":"T"})"), "error: missing field `bodyHtml` at line 1 column 24"},
        {"no audience",
         payload(R"({"title":"T","bodyHtml":"b"})",
                 R"("triggerAtMs":0,"publication":{},"sendEmail":false,"sendFreePreview":false,"tags":[])"),
         "error: missing field `audience` at line 1 column 125"},
        {"title twice", payload(R"({"title":"T","title":"U","bodyHtml":"b"})"),
         "error: duplicate field `title` at line 1 column 31"},
        {"tags twice", payload(R"({"title":"T","bodyHtml":"b"})", R"("tags":[],"triggerAtMs":0,"tags":[])"),
         "error: duplicate field `tags` at line 1 column 72"},

        // Types.
        {"commentPermission null", payload(R"({"title":"T","bodyHtml":"b"})", R"("commentPermission":null)"),
         "error: invalid type: null, expected a string at line 1 column 64"},
        {"draftOnly null", payload(R"({"title":"T","bodyHtml":"b"})", R"("draftOnly":null)"),
         "error: invalid type: null, expected a boolean at line 1 column 56"},
        {"sendEmail a text", payload(R"({"title":"T","bodyHtml":"b"})", R"("sendEmail":"yes")"),
         "error: invalid type: string \"yes\", expected a boolean at line 1 column 57"},
        {"audience null", payload(R"({"title":"T","bodyHtml":"b"})", R"("audience":null)"),
         "error: invalid type: null, expected a string at line 1 column 55"},
        {"trigger with a fraction", payload(R"({"title":"T","bodyHtml":"b"})", R"("triggerAtMs":1.0)"),
         "error: invalid type: floating point `1.0`, expected i64 at line 1 column 57"},
        {"trigger with an exponent", payload(R"({"title":"T","bodyHtml":"b"})", R"("triggerAtMs":1e12)"),
         "error: invalid type: floating point `1000000000000.0`, expected i64 at line 1 column 58"},
        {"trigger above the range", payload(R"({"title":"T","bodyHtml":"b"})", R"("triggerAtMs":9223372036854775808)"),
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 73"},
        {"trigger a text", payload(R"({"title":"T","bodyHtml":"b"})", R"("triggerAtMs":"0")"),
         "error: invalid type: string \"0\", expected i64 at line 1 column 57"},
        {"tags not a list", payload(R"({"title":"T","bodyHtml":"b"})", R"("tags":"a")"),
         "error: invalid type: string \"a\", expected a sequence at line 1 column 50"},
        {"media not a list", payload(R"({"title":"T","bodyHtml":"b","media":{}})"),
         "error: invalid type: map, expected a sequence at line 1 column 48"},
        {"article a text", payload(R"("T")"),
         "error: invalid type: string \"T\", expected struct ArticleBody at line 1 column 14"},
        {"publication a number", payload(R"({"title":"T","bodyHtml":"b"})", R"("publication":1)"),
         "error: invalid type: integer `1`, expected struct SchedulePublication at line 1 column 55"},
        {"payload a text", R"("x")",
         "error: invalid type: string \"x\", expected struct ScheduleArticlePayload at line 1 column 3"},
        {"subdomain a number", payload(R"({"title":"T","bodyHtml":"b"})", R"("publication":{"subdomain":1})"),
         "error: invalid type: integer `1`, expected a string at line 1 column 68"},

        // Untagged media.
        {"media entry with only mimeType",
         payload(R"({"title":"T","bodyHtml":"b","media":[{"mimeType":"image/png"}]})"),
         "error: data did not match any variant of untagged enum ArticleMediaInput at line 1 column 72"},
        {"media entry whose url is null", payload(R"({"title":"T","bodyHtml":"b","media":[{"url":null}]})"),
         "error: data did not match any variant of untagged enum ArticleMediaInput at line 1 column 60"},
        {"media entry a bare text", payload(R"({"title":"T","bodyHtml":"b","media":["u"]})"),
         "error: data did not match any variant of untagged enum ArticleMediaInput at line 1 column 51"},
        {"cover a one-value array", payload(R"({"title":"T","bodyHtml":"b","cover":["d"]})"),
         "error: data did not match any variant of untagged enum ArticleMediaInput at line 1 column 52"},

        // Array forms.
        {"payload array of two", R"([["T",null,"b",null,null],0])",
         "error: invalid length 3, expected struct ScheduleArticlePayload with 9 elements at line 1 column 28"},
        {"payload array of seven", R"([["T",null,"b",null,null],0,false,[null,null],false,false,"e"])",
         "error: invalid length 8, expected struct ScheduleArticlePayload with 9 elements at line 1 column 62"},
        {"body array without its optional members", payload(R"(["T"])"),
         "error: invalid length 1, expected struct ArticleBody with 5 elements at line 1 column 16"},
        {"publication array too long", payload(R"({"title":"T","bodyHtml":"b"})", R"("publication":[null,null,null])"),
         "error: invalid length 3, expected fewer elements in array at line 1 column 70"},
    };
    return k;
}

TEST(ArticlePayload, ReadsEveryFieldByItsRuleAndWritesTheCompactForm) {
    // EXPECT lets the loop go on after a mismatch, so one run shows every failing row with its
    // name and input.
    for (const auto& c : cases()) EXPECT_EQ(read_and_write(c.text), c.want) << c.name << "\n" << c.text;
}

// Checks the values themselves, since the table above sees only text. The keys alone choose the
// shape: dataUrl makes an entry inline, even beside a url, and a url alone makes it pending. The
// two also differ when written without a type: a pending entry has "mimeType":null, an inline one
// leaves the key out.
TEST(ArticlePayload, MediaShapesAndTheListRebuild) {
    auto p = parse_schedule_article_payload(payload(
        R"({"title":"T","bodyHtml":"b","media":[{"dataUrl":"d"},{"url":"u","mimeType":"image/gif"}],"cover":{"url":"c"}})"));
    // ASSERT stops the test here and at the next line, because the checks after them dereference
    // the payload and its media list.
    ASSERT_TRUE(p.ok()) << p.error().text;
    ASSERT_TRUE(p->article.media);
    // Comparing with a whole ArticleMediaInput checks both which shape was chosen and its members;
    // a type that wasn't given must be nullopt, not an empty string.
    EXPECT_EQ((*p->article.media)[0], ArticleMediaInput(DataUrlMedia{"d", std::nullopt}));
    EXPECT_EQ((*p->article.media)[1], ArticleMediaInput(PendingMedia{"u", "image/gif"}));
    EXPECT_EQ(p->article.cover, std::optional<ArticleMediaInput>(PendingMedia{"c", std::nullopt}));
    // payload() doesn't set commentPermission, so this value can come only from the reader's
    // default.
    EXPECT_EQ(p->comment_permission, default_comment_permission());
    // Wraps inline media back into the general input type. Order must be kept, and the entry
    // without a type must stay without one, which the two written forms below show.
    auto list = collect_article_media({DataUrlMedia{"a", "image/png"}, DataUrlMedia{"b", std::nullopt}});
    // The size is asserted first because both entries are indexed next.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(serialize_article_media_input(list[0]), R"({"dataUrl":"a","mimeType":"image/png"})");
    EXPECT_EQ(serialize_article_media_input(list[1]), R"({"dataUrl":"b"})");
}

// A null mimeType and keys that aren't there must both end as nullopt, and the unknown key is
// dropped. The two spaces inside alt must survive reading and writing, so the text isn't trimmed
// or collapsed. The written form then holds url and alt alone, with no null for the empty members.
TEST(ArticlePayload, XMediaReferenceKeepsOnlyWhatIsThere) {
    JsonReader r(R"({"url":"u","alt":"a  b","mimeType":null,"other":1})");
    auto m = deserialize_x_article_media_ref(r);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(*m, (XArticleMediaRef{"u", std::nullopt, std::nullopt, "a  b"}));
    EXPECT_EQ(serialize_x_article_media_ref(*m), R"({"url":"u","alt":"a  b"})");
}

}  // namespace
}  // namespace ivlo

namespace ivlo {
namespace {

// The command reads its argument before its body runs: a bad payload is the
// framework's argument error and leaves no session view behind.
TEST(ArticlePayload, TheCommandRefusesAnUnreadablePayloadBeforeItsBody) {
    testing::Harness h;
    // Three ways to fail: no payload key at all, an object without a title, and a value that isn't
    // an object. The last two carry the reader's own text behind the framework's prefix. Their
    // columns count from the start of the payload, not of the arguments around it: the missing
    // title is at 27, as in the table above, and the text "x" ends at 3.
    const std::pair<fw::Json, std::string> cases[] = {
        {fw::Json::object(),
         "invalid args `payload` for command `substack_article_prepare`: command substack_article_prepare missing "
         "required key payload"},
        {fw::Json{{"payload", fw::Json::parse(payload(R"({"bodyHtml":"b"})"))}},
         "invalid args `payload` for command `substack_article_prepare`: missing field `title` at line 1 column 27"},
        {fw::Json{{"payload", "x"}},
         "invalid args `payload` for command `substack_article_prepare`: invalid type: string \"x\", expected struct "
         "ScheduleArticlePayload at line 1 column 3"},
    };
    for (const auto& [args, want] : cases) {
        auto a = h.call("substack_article_prepare", args);
        EXPECT_FALSE(a->ok);
        // The error arrives as a plain JSON string and is compared whole, so a change in the
        // prefix or in the reader's text fails here.
        EXPECT_EQ(a->value, fw::Json(want));
    }
    // All three calls share one harness, so a single check after the loop shows that none of them
    // left the view behind.
    EXPECT_FALSE(h.driver.exists(kSubstackLabel));
}

}  // namespace
}  // namespace ivlo
