#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/text.hpp"
#include "tray.hpp"

namespace {

using namespace std::literals;
namespace fs = std::filesystem;

struct Case {
    std::string_view in, lower, upper;
};

// The same answers in every locale.
const std::vector<Case> kCases = {
    {"SHIFT+ALT+I", "shift+alt+i", "SHIFT+ALT+I"},
    {"shift+alt+i", "shift+alt+i", "SHIFT+ALT+I"},  // "i" never becomes "İ"
    {"\u0131", "\u0131", "I"},                      // dotless ı
    {"\u0130", "i\u0307", "\u0130"},                // İ lower-cases to i and a combining dot
    {"\u00df", "\u00df", "SS"},                     // full mappings can grow the text
    {"\uFB03", "\uFB03", "FFI"},
    {"\u0149", "\u0149", "\u02BCN"},
    {"\u01C5", "\u01C6", "\u01C4"},  // titlecase ǅ
    {"\u00C9t\u00E9", "\u00E9t\u00E9", "\u00C9T\u00C9"},
    // Final sigma: σ inside a word, ς at its end after a cased letter, σ standing alone.
    {"\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1\u03C2",
     "\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3"},
    {"\u03A3", "\u03C3", "\u03A3"},
    {"", "", ""},
    // Ill-formed bytes are kept as they are; the text around them is still mapped.
    {"A\xFF"
     "B",
     "a\xFF"
     "b",
     "A\xFF"
     "B"},
    {"\xC3", "\xC3", "\xC3"},
    {"A\xE2\x82"
     "B",
     "a\xE2\x82"
     "b",
     "A\xE2\x82"
     "B"},
    {"\xED\xA0\x80"
     "a",
     "\xED\xA0\x80"
     "a",
     "\xED\xA0\x80"
     "A"},                           // an encoded surrogate
    {"A\0b"sv, "a\0b"sv, "A\0B"sv},  // NUL does not end the text
};

void expect_cases() {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "input: \"" << c.in << "\"");
        EXPECT_EQ(fw::utf8_lower(c.in), c.lower);
        EXPECT_EQ(fw::utf8_upper(c.in), c.upper);
    }
}

TEST(Utf8Case, FullMappingsWithoutLocaleTailoring) { expect_cases(); }

// Runs a test under tr_TR.UTF-8, whose own case rules map I to ı and i to İ. Without that
// locale on the system it is compiled once into the build folder and found through LOCPATH.
class TurkishLocale : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (const char* p = std::getenv("LOCPATH")) saved_locpath_ = p;
        if (!std::setlocale(LC_ALL, kName)) {
            const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "locale";
            if (!fs::exists(dir / kName)) compile_into(dir);
            setenv("LOCPATH", dir.c_str(), 1);
            if (!std::setlocale(LC_ALL, kName))
                GTEST_SKIP() << "no " << kName << " locale, and localedef could not make one in " << dir;
        }
        // A mapping that follows the process locale would now go wrong.
        ASSERT_EQ(std::towlower(L'I'), L'\u0131');
    }
    void TearDown() override {
        std::setlocale(LC_ALL, saved_.c_str());
        if (saved_locpath_) setenv("LOCPATH", saved_locpath_->c_str(), 1);
        else unsetenv("LOCPATH");
    }

  private:
    static constexpr const char* kName = "tr_TR.UTF-8";

    // Tests may run in parallel: each compiles into its own folder and the first rename wins.
    static void compile_into(const fs::path& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path tmp = dir / (std::string(kName) + ".tmp" + std::to_string(getpid()));
        const std::string cmd = "localedef -c -i tr_TR -f UTF-8 '" + tmp.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) fs::rename(tmp, dir / kName, ec);
        fs::remove_all(tmp, ec);
    }

    std::string saved_;
    std::optional<std::string> saved_locpath_;
};

TEST_F(TurkishLocale, CaseMappingIgnoresIt) { expect_cases(); }

TEST_F(TurkishLocale, TrayShortcutHintsKeepTheirLetters) {
    EXPECT_EQ(ivlo::tray_accelerator_text("SHIFT+ALT+I"), "Alt+Shift+I");
    EXPECT_EQ(ivlo::tray_accelerator_text("alt+i"), "Alt+I");
    EXPECT_EQ(ivlo::tray_accelerator_text("COMMAND+OPTION+I"), "Ctrl+Alt+I");
}

}  // namespace
