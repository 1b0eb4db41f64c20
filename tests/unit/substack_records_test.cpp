// The bridge's result records: what the readers accept and refuse (exact texts
// with their positions) and what the writers make of what was read.
#include <gtest/gtest.h>

#include "substack_records.hpp"

namespace ivlo {
namespace {

// The written record for a text that reads, else the reader's error.
template <class R>
std::string round_trip(std::string_view text, fw::Result<R> (*parse)(std::string_view),
                       std::string (*write)(const R&)) {
    // Reading and writing run as one step, so a row pins both halves at once: a value the reader
    // drops or the writer misplaces shows up as a different record.
    auto r = parse(text);
    // The prefix keeps the two outcomes apart in one string. The written records expected here
    // begin with a brace, so a refusal can't match one, and a text that unexpectedly reads fails
    // with its whole record shown.
    return r.ok() ? write(*r) : "error: " + r.error().text;
}

// These three wrappers each bind one reader to its own writer. That leaves a single signature
// without the template parameter, which is what lets one table hold rows for all three record
// types.
std::string profile(std::string_view t) { return round_trip(t, parse_profile_result, serialize_profile_result); }
std::string publication(std::string_view t) {
    return round_trip(t, parse_publication_result, serialize_publication_result);
}
std::string publish(std::string_view t) { return round_trip(t, parse_publish_result, serialize_publish_result); }

// One row: the text goes through run, and want is either the full written record or "error: " plus
// the exact message. The texts are plain C strings turned into a view by their length, so a NUL
// inside one would cut it short there.
struct Case {
    const char* name;
    std::string (*run)(std::string_view);
    const char* text;
    const char* want;
};

// The writer puts out every key in a fixed order, with null for what was not given. Several
// accepted texts therefore end in this same record, however little or however much they held.
constexpr const char* kProfileNulls =
    R"({"ok":true,"userId":null,"handle":null,"name":null,"avatarUrl":null,"error":null})";

// Columns count from 1, and a type error points at the last character of a scalar: in {"ok":"yes"}
// the text covers columns 7 to 11, so 11 is reported. An object or array is refused at its opening
// bracket, so {"ok":true,"debug":{}} gives 20. A repeated known key is refused at the end of its
// second name, before its value, which is why two nulls still clash. A missing field is reported
// at the closing brace. After a line feed the column starts again, as the last row shows.
const Case kCases[] = {
    // Object form.
    {"profile with the bridge's extra keys", profile,
     R"({"ok":true,"userId":"7","handle":"ann","name":"Ann Lee","avatarUrl":"https://x/a.png","via":"self","debug":{"a":[1,2]}})",
     R"({"ok":true,"userId":"7","handle":"ann","name":"Ann Lee","avatarUrl":"https://x/a.png","error":null})"},
    {"only ok: every other key null", profile, R"({"ok":true})", kProfileNulls},
    {"nulls read as absent", profile, R"({"ok":true,"userId":null,"handle":null})", kProfileNulls},
    {"ok false without an error", profile, R"({"ok":false})",
     R"({"ok":false,"userId":null,"handle":null,"name":null,"avatarUrl":null,"error":null})"},
    {"publication with only ok: tags empty, verified null", publication, R"({"ok":true})",
     R"({"ok":true,"publicationId":null,"subdomain":null,"customDomain":null,"tags":[],"verified":null,"error":null,"debug":null})"},
    {"publication in full", publication,
     R"({"ok":true,"publicationId":"9","subdomain":"ann","customDomain":"ann.blog","tags":["a","b"],"verified":false,"error":null,"debug":"self;pubs"})",
     R"({"ok":true,"publicationId":"9","subdomain":"ann","customDomain":"ann.blog","tags":["a","b"],"verified":false,"error":null,"debug":"self;pubs"})"},
    {"publish with only ok", publish, R"({"ok":true})", R"({"ok":true,"id":null,"url":null,"error":null})"},
    {"landing check answer", publish, R"({"ok":false,"error":"wrong host"})",
     R"({"ok":false,"id":null,"url":null,"error":"wrong host"})"},
    {"white space around the object", profile, " \t\r\n{\"ok\":true} \n", kProfileNulls},
    {"a repeated unknown key", profile, R"({"ok":true,"via":1,"via":2})", kProfileNulls},
    {"a key in other letter case is unknown", profile, R"({"OK":true})",
     "error: missing field `ok` at line 1 column 11"},
    {"escapes resolved, written back", profile, R"({"ok":true,"name":"A\u0020\"B\"\\\/\u00e9\t\u0001"})",
     "{\"ok\":true,\"userId\":null,\"handle\":null,\"name\":\"A "
     "\\\"B\\\"\\\\/\xc3\xa9\\t\\u0001\",\"avatarUrl\":null,\"error\":null}"},
    {"empty object", profile, "{}", "error: missing field `ok` at line 1 column 2"},
    {"repeated key, both null", profile, R"({"ok":true,"name":null,"name":null})",
     "error: duplicate field `name` at line 1 column 29"},
    {"ok null", profile, R"({"ok":null})", "error: invalid type: null, expected a boolean at line 1 column 10"},
    {"ok 1", profile, R"({"ok":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 7"},
    {"ok a text", profile, R"({"ok":"yes"})",
     "error: invalid type: string \"yes\", expected a boolean at line 1 column 11"},
    {"userId a number", profile, R"({"ok":true,"userId":7})",
     "error: invalid type: integer `7`, expected a string at line 1 column 21"},
    {"publicationId a number", publication, R"({"ok":true,"publicationId":12})",
     "error: invalid type: integer `12`, expected a string at line 1 column 29"},
    {"tags null", publication, R"({"ok":true,"tags":null})",
     "error: invalid type: null, expected a sequence at line 1 column 22"},
    {"a number in tags", publication, R"({"ok":true,"tags":["a",2]})",
     "error: invalid type: integer `2`, expected a string at line 1 column 24"},
    {"verified a text", publication, R"({"ok":true,"verified":"no"})",
     "error: invalid type: string \"no\", expected a boolean at line 1 column 26"},
    {"debug an object", publication, R"({"ok":true,"debug":{}})",
     "error: invalid type: map, expected a string at line 1 column 20"},
    {"error an array", publish, R"({"ok":false,"error":[]})",
     "error: invalid type: sequence, expected a string at line 1 column 21"},
    {"error a float", profile, R"({"ok":false,"error":1.5})",
     "error: invalid type: floating point `1.5`, expected a string at line 1 column 23"},
    {"an unknown key's malformed value", profile, R"({"ok":true,"via":nul})",
     "error: expected ident at line 1 column 21"},
    // Array form.
    {"profile as six elements", profile, R"([true,"7","ann","Ann",null,null])",
     R"({"ok":true,"userId":"7","handle":"ann","name":"Ann","avatarUrl":null,"error":null})"},
    {"profile with a seventh element", profile, R"([true,"7","ann","Ann",null,null,1])",
     "error: trailing characters at line 1 column 33"},
    {"profile array of one element", profile, "[true]",
     "error: invalid length 2, expected struct ProfileResult with 6 elements at line 1 column 6"},
    {"profile array of two elements", profile, R"([true,"7"])",
     "error: invalid length 2, expected struct ProfileResult with 6 elements at line 1 column 10"},
    {"empty profile array", profile, "[]",
     "error: invalid length 0, expected struct ProfileResult with 6 elements at line 1 column 2"},
    {"a comma before the close", profile, R"([true,"7","ann","Ann",null,null,])",
     "error: trailing comma at line 1 column 33"},
    {"publish array of two elements", publish, R"([true,"d1"])",
     "error: invalid length 3, expected struct PublishResult with 4 elements at line 1 column 11"},
    {"publish as four elements", publish, R"([false,null,null,"no"])",
     R"({"ok":false,"id":null,"url":null,"error":"no"})"},
    {"publication array of four elements", publication, R"([true,"9","ann",null])",
     "error: invalid length 5, expected struct PublicationResult with 8 elements at line 1 column 21"},
    // Neither form.
    {"a string", profile, R"("ok")",
     "error: invalid type: string \"ok\", expected struct ProfileResult at line 1 column 4"},
    {"a string for a publication", publication, "true",
     "error: invalid type: boolean `true`, expected struct PublicationResult at line 1 column 4"},
    {"null for a publish result", publish, "null",
     "error: invalid type: null, expected struct PublishResult at line 1 column 4"},
    // Whole text.
    {"empty text", profile, "", "error: EOF while parsing a value at line 1 column 0"},
    {"blank text", profile, "  \n", "error: EOF while parsing a value at line 2 column 0"},
    {"something after the object", profile, R"({"ok":true} x)", "error: trailing characters at line 1 column 13"},
    {"an object left open", profile, R"({"ok":true)", "error: EOF while parsing an object at line 1 column 10"},
    {"a missing colon", profile, R"({"ok" true})", "error: expected `:` at line 1 column 7"},
    {"not JSON at all", profile, "undefined", "error: expected value at line 1 column 1"},
    {"members without a comma", profile, R"({"ok":true "name":null})",
     "error: expected `,` or `}` at line 1 column 12"},
    {"a key that is no string", profile, R"({ok:true})", "error: key must be a string at line 1 column 2"},
    {"a comma before the brace", profile, R"({"ok":true,})", "error: trailing comma at line 1 column 12"},
    {"elements without a comma", profile, R"([true "7"])", "error: expected `,` or `]` at line 1 column 7"},
    {"an array left open", profile, R"([true,"7")", "error: EOF while parsing a list at line 1 column 9"},
    {"a line feed counts lines", profile, "{\n\"ok\": 1}",
     "error: invalid type: integer `1`, expected a boolean at line 2 column 7"},
};

// Each row is independent and checked with EXPECT, so one wrong text doesn't hide the rows after
// it. A change to any message or key order has to be carried into the table, as nothing is matched
// loosely.
TEST(SubstackRecords, ReadersAcceptAndRefuseWithTheirTexts) {
    // The left side is a std::string, so the comparison is by content although want is a pointer.
    // The row's name is printed only on a mismatch.
    for (const auto& c : kCases) EXPECT_EQ(c.run(c.text), c.want) << c.name;
}

// The deep value sits under a key the profile reader doesn't know, so this also shows that skipped
// values count towards the nesting limit. Without that, an ignored key could drive the reader as
// deep as the text asks.
TEST(SubstackRecords, NestingBeyondTheLimitIsRefused) {
    // 200 opening and 200 closing brackets make a well-formed value, so depth is the one thing
    // left to refuse.
    std::string deep = R"({"ok":true,"debugTrail":)" + std::string(200, '[') + std::string(200, ']') + "}";
    std::string got = profile(deep);
    // A result of 0 from rfind with start 0 means the text begins with the prefix. The column
    // after it is left open, so the test doesn't depend on the exact depth at which the reader
    // gives up.
    EXPECT_EQ(got.rfind("error: recursion limit exceeded at line 1 column ", 0), 0u) << got;
}

// These records are built in code instead of being read, so the writers are tested without a
// reader having filled the fields first. The keys that were never set must still appear as null.
TEST(SubstackRecords, AFailureRecordIsWrittenWithEveryKey) {
    EXPECT_EQ(
        serialize_profile_result(profile_failure("webview call timed out")),
        R"({"ok":false,"userId":null,"handle":null,"name":null,"avatarUrl":null,"error":"webview call timed out"})");
    // ok is left untouched and is expected as false in the output, so a fresh record reads as a
    // failure until something sets it.
    PublicationResult p;
    // The table covers verified as null and as false; this adds the third state.
    p.verified = true;
    // The tag holds a bare quotation mark, x"y, which must come out as x\"y. Tags are written by
    // the list path, so their escaping needs its own check beside that of the name field.
    p.tags = {"x\"y"};
    EXPECT_EQ(
        serialize_publication_result(p),
        R"({"ok":false,"publicationId":null,"subdomain":null,"customDomain":null,"tags":["x\"y"],"verified":true,"error":null,"debug":null})");
}

}  // namespace
}  // namespace ivlo
