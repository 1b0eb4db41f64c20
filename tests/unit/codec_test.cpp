// The shared byte decoders, where their callers' edge cases part ways.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fw/codec.hpp"

namespace {

using namespace std::literals;

TEST(Codec, HexDigitsAndPercentEscapes) {
    EXPECT_EQ(fw::hex_digit('0'), 0);
    EXPECT_EQ(fw::hex_digit('9'), 9);
    EXPECT_EQ(fw::hex_digit('a'), 10);
    EXPECT_EQ(fw::hex_digit('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(fw::hex_digit(c), -1) << int(c);

    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a%20b", "a b"},     {"%e2%82%AC", "\xe2\x82\xac"},
        {"%", "%"},           {"%4", "%4"},    // too short at the end
        {"%4g%g4", "%4g%g4"}, {"%%41", "%A"},  // a bad escape's '%' stays and the next one counts
        {"%2541", "%41"},                      // decoded once only
        {"%00", "\0"sv},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::percent_decode(c.in), c.out) << c.in;
}

// The URL parser repairs each maximal ill-formed subpart; the asset server a whole announced
// sequence at once.
TEST(Codec, LossyRepairBySubpartOrBySequence) {
    auto r = [](int n) {
        std::string s;
        while (n--) s += "\xef\xbf\xbd";
        return s;
    };
    struct Case {
        std::string_view in;
        std::string subpart, sequence;
    } cases[] = {
        {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9"},
        {"a\x80z", "a" + r(1) + "z", "a" + r(1) + "z"},
        {"\xc0\xaf", r(2), r(1)},               // overlong
        {"\xed\xa0\x80", r(3), r(1)},           // a surrogate
        {"\xf4\x90\x80\x80", r(4), r(1)},       // past U+10FFFF
        {"\xe2\x82x", r(1) + "x", r(1) + "x"},  // cut short
        {"\xe2\x82", r(1), r(1)},
        {"\xff\xfe", r(2), r(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        bool clean = false;
        EXPECT_EQ(fw::to_utf8_lossy(c.in, fw::Utf8Repair::Subpart, &clean), c.subpart);
        EXPECT_EQ(clean, c.subpart == c.in);
        EXPECT_EQ(fw::to_utf8_lossy(c.in, fw::Utf8Repair::Sequence, &clean), c.sequence);
        EXPECT_EQ(clean, c.sequence == c.in);
    }
}

// The bridge keeps lone surrogates the page may send; the state reader refuses them, naming
// where it stopped.
TEST(Codec, JsonEscapesKeepOrRefuseLoneSurrogates) {
    using F = fw::EscapeFault;
    struct Side {
        std::string out;
        F fault;
        size_t stop;  // where p stands afterwards
    };
    struct Case {
        std::string_view in;  // from the escape letter on
        Side keep, refuse;
    } cases[] = {
        {"n!", {"\n", F::None, 1}, {"\n", F::None, 1}},
        {"/", {"/", F::None, 1}, {"/", F::None, 1}},
        {"x", {"", F::BadEscape, 0}, {"", F::BadEscape, 0}},
        {"", {"", F::End, 0}, {"", F::End, 0}},
        {"u00e9", {"\xc3\xa9", F::None, 5}, {"\xc3\xa9", F::None, 5}},
        {"u00E", {"", F::End, 4}, {"", F::End, 4}},
        {"u00g9", {"", F::BadHex, 3}, {"", F::BadHex, 3}},
        {"ud83d\\ude00", {"\xf0\x9f\x98\x80", F::None, 11}, {"\xf0\x9f\x98\x80", F::None, 11}},
        {"udc00", {"\xed\xb0\x80", F::None, 5}, {"", F::LoneTrailing, 5}},
        {"ud800x", {"\xed\xa0\x80", F::None, 5}, {"", F::UnpairedLeading, 5}},
        {"ud800", {"\xed\xa0\x80", F::None, 5}, {"", F::End, 5}},
        {"ud800\\", {"\xed\xa0\x80", F::None, 5}, {"", F::UnpairedLeading, 5}},
        {"ud800\\u0041", {"\xed\xa0\x80", F::None, 5}, {"", F::LoneLeading, 11}},
        {"ud800\\ud800", {"\xed\xa0\x80", F::None, 5}, {"", F::LoneLeading, 11}},
        {"ud800\\u00", {"\xed\xa0\x80", F::None, 5}, {"", F::End, 9}},
        {"ud800\\uzz00", {"\xed\xa0\x80", F::None, 5}, {"", F::BadHex, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        for (auto [lone, want] :
             {std::pair{fw::LoneSurrogates::Keep, c.keep}, std::pair{fw::LoneSurrogates::Refuse, c.refuse}}) {
            std::string out;
            const char* p = c.in.data();
            EXPECT_EQ(fw::decode_json_escape(p, c.in.data() + c.in.size(), out, lone), want.fault);
            EXPECT_EQ(size_t(p - c.in.data()), want.stop);
            if (want.fault == F::None) { EXPECT_EQ(out, want.out); }
        }
    }
}

}  // namespace
