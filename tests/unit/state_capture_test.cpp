// The capture configuration: its reading rules and its silent defaults.
#include <gtest/gtest.h>

#include "capture_state.hpp"
#include "fw/log.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;

// Stores one text at a time at the capture state path and loads it, so the file layer and the
// parser are exercised together, then calls the parser directly for the error texts that a load
// swallows. Bad content gives a default config, while a path that cannot be read gives an error.
// The last test saves twice and compares the exact bytes left.
const fw::App kNoApp;

TEST(CaptureConfigReader, ReadsWhatIsThereAndFallsBackSilentlyOnAnyFault) {
    struct Case {
        const char* name;
        const char* text;
        CaptureConfig want;
    };
    // A null counts as absent for refreshToken and apiBaseUrl, but initialValue takes only a text,
    // so there a null costs the whole config, mode included.
    const Case cases[] = {
        {"only the mode", R"({"mode":"link"})", {std::nullopt, std::nullopt, "", "link"}},
        {"everything",
         R"({"refreshToken":"t","apiBaseUrl":"https://a","initialValue":"hi","mode":"text","x":[]})",
         {StoredToken{"t"}, "https://a", "hi", "text"}},
        {"null optional keys",
         R"({"refreshToken":null,"apiBaseUrl":null,"mode":"text"})",
         {std::nullopt, std::nullopt, "", "text"}},
        // The faults: each gives the defaults.
        {"a null initial value", R"({"initialValue":null,"mode":"link"})", {}},
        {"a mode that is not a text", R"({"mode":1})", {}},
        {"a token that is not a text", R"({"refreshToken":true,"mode":"link"})", {}},
        {"a key given twice", R"({"mode":"link","mode":"text"})", {}},
        {"not an object", R"("text")", {}},
        {"blanks", " \n", {}},
        {"cut short", R"({"mode":"li)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(state_path(kCaptureStateFile), c.text);
        fw::log::CaptureSink sink;
        auto got = load_capture_config(kNoApp);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(*got, c.want);
        EXPECT_TRUE(sink.records().empty());
    }
    // Column 22 is the colon just past the second `mode`, whose closing quote is column 21.
    EXPECT_EQ(parse_capture_config(R"({"mode":"link","mode":"text"})").error().text,
              "duplicate field `mode` at line 1 column 22");
    EXPECT_EQ(parse_capture_config(R"({"initialValue":null})").error().text,
              "invalid type: null, expected a string at line 1 column 20");
}

TEST(CaptureConfigReader, ReadFailuresAreErrorsNotDefaults) {
    // A folder in the file's place makes the read itself fail, before there is any content to
    // judge.
    std::filesystem::create_directories(state_path(kCaptureStateFile));
    auto got = load_capture_config(kNoApp);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "Is a directory");
}

TEST(CaptureConfigWriter, ReplacesTheWholeFileAndLeavesAbsentKeysOut) {
    ASSERT_TRUE(save_capture_config(kNoApp, {StoredToken{"t"}, "https://a", "x", "text"}).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {std::nullopt, std::nullopt, "", "link"}).ok());
    EXPECT_EQ(*slurp(state_path(kCaptureStateFile)), "{\n  \"initialValue\": \"\",\n  \"mode\": \"link\"\n}");
}

}  // namespace
}  // namespace ivlo
