// One record reader serves the state files and the pages' answers, whose rules part ways on
// repeated keys, short and long arrays, and absent members.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json.hpp"

namespace ivlo {
namespace {

// The members differ in how they may be absent: on must be given, note reads as null, name falls
// back to its initialiser "anon", and tail, also defaulted, starts as nullopt and then drops out
// of the output.
struct Sample {
    bool on = false;
    std::optional<std::string> note;
    std::string name = "anon";
    std::optional<std::string> tail;
};

// Table order matters twice: it is the order in which members are written and the position each
// takes in the array form, so [true,"n"] fills on and then note. Absent::Null makes an empty note
// print as null, while an empty tail, without that flag, is left out.
constexpr Field<Sample> kFields[] = {
    field<&Sample::on, FlagCodec>("on", Need::Required),
    field<&Sample::note, TextCodec>("note", Need::Optional, Absent::Null),
    field<&Sample::name, TextCodec>("name", Need::Default),
    field<&Sample::tail, TextCodec>("tail", Need::Default),
};

constexpr RecordRules kFile{.expected = "struct Sample"};
constexpr RecordRules kAnswer{.expected = "struct Sample", .array_form = true, .duplicate_at_key = true};
// count_extra_elements changes the report for an array that is too long. With six elements for
// four members, kAnswer stops at the fifth, column 20, with trailing characters, while kPayload
// reads on to the closing bracket at column 27 and reports length 6.
constexpr RecordRules kPayload{
    .expected = "struct Sample", .array_form = true, .duplicate_at_key = true, .count_extra_elements = true};

// A successful read is written back as compact text, so one string shows which defaults were
// filled in; a failed read gives its message with the position.
std::string outcome(std::string_view text, const RecordRules& rules) {
    auto rec = parse_record<Sample>(text, kFields, rules);
    if (!rec.ok()) return "error: " + rec.error().text;
    return compact_record<Sample>(*rec, kFields).value();
}

TEST(RecordCodec, TheRulesOfEachKindOfText) {
    // Need::Optional lets note be absent from an object but not from an array: [true] fails under
    // both array rules, yet [true,"n"] passes, since name and tail after it have defaults.
    struct Case {
        const char* text;
        std::string file, answer, payload;
    } cases[] = {
        {R"({"on":true})", R"({"on":true,"note":null,"name":"anon"})", R"({"on":true,"note":null,"name":"anon"})",
         R"({"on":true,"note":null,"name":"anon"})"},
        {R"({"name":"x"})", "error: missing field `on` at line 1 column 12",
         "error: missing field `on` at line 1 column 12", "error: missing field `on` at line 1 column 12"},
        // A repeated key: after its colon in a file, right after the key in a page's text.
        {R"({"on":true,"on":true})", "error: duplicate field `on` at line 1 column 16",
         "error: duplicate field `on` at line 1 column 15", "error: duplicate field `on` at line 1 column 15"},
        {R"([true,"n"])", "error: invalid type: sequence, expected struct Sample at line 1 column 1",
         R"({"on":true,"note":"n","name":"anon"})", R"({"on":true,"note":"n","name":"anon"})"},
        // Stopping before a member without a default names how many it had to hold.
        {R"([true])", "error: invalid type: sequence, expected struct Sample at line 1 column 1",
         "error: invalid length 1, expected struct Sample with 4 elements at line 1 column 6",
         "error: invalid length 1, expected struct Sample with 4 elements at line 1 column 6"},
        {R"([true,null,"x","t","u","v"])", "error: invalid type: sequence, expected struct Sample at line 1 column 1",
         "error: trailing characters at line 1 column 20",
         "error: invalid length 6, expected fewer elements in array at line 1 column 27"},
        {R"("x")", R"(error: invalid type: string "x", expected struct Sample at line 1 column 3)",
         R"(error: invalid type: string "x", expected struct Sample at line 1 column 3)",
         R"(error: invalid type: string "x", expected struct Sample at line 1 column 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(c.text, kFile), c.file);
        EXPECT_EQ(outcome(c.text, kAnswer), c.answer);
        EXPECT_EQ(outcome(c.text, kPayload), c.payload);
    }
}

// The pretty and compact forms follow table order and print the empty note as null; the Json form
// comes out with its keys in alphabetical order.
TEST(RecordCodec, PrettyAndCompactFormsOfOneTable) {
    Sample s{.on = true, .note = std::nullopt, .name = "a\"b", .tail = "t"};
    PrettyWriter pretty;
    ASSERT_TRUE(write_record<Sample>(pretty, s, kFields).ok());
    EXPECT_EQ(pretty.take(), "{\n  \"on\": true,\n  \"note\": null,\n  \"name\": \"a\\\"b\",\n  \"tail\": \"t\"\n}");
    EXPECT_EQ(compact_record<Sample>(s, kFields).value(), R"({"on":true,"note":null,"name":"a\"b","tail":"t"})");
    // The command form leaves absent members out whatever the writer does.
    EXPECT_EQ(record_to_json<Sample>(s, kFields).dump(), R"({"name":"a\"b","on":true,"tail":"t"})");
}

}  // namespace
}  // namespace ivlo
