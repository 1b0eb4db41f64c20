// What an outside page may save and under which name: only an inline image,
// named safely in the download folder, never over a file that is there.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "downloads.hpp"

namespace {

using fw::gtk::download_file_name;
using fw::gtk::inline_image_bytes;
using fw::gtk::save_new_file;

// The scheme, the type and the base64 marker match in either case, and a parameter such as name=a
// may stand between them. Percent escapes are undone before base64 is decoded, so aGk%3D becomes
// aGk= and then "hi". Without the marker the percent-decoded text itself is the image, as in the
// SVG case.
TEST(Downloads, OnlyAnInlineImageGivesBytes) {
    struct Case {
        const char* uri;
        std::optional<std::string> bytes;
    } cases[] = {
        {"data:image/png;base64,aGk=", "hi"},
        {"DATA:Image/PNG;BASE64,aGk=", "hi"},
        {"data:image/png;name=a;base64,aGk%3D", "hi"},
        {"data:image/svg+xml,%3Csvg%2F%3E", "<svg/>"},
        {"data:image/png;base64,a$b=", std::nullopt},
        {"data:image/;base64,aGk=", std::nullopt},
        {"data:text/html;base64,aGk=", std::nullopt},
        {"data:,image/png", std::nullopt},
        {"data:image/png", std::nullopt},
        {"https://x.com/image/png", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_image_bytes(c.uri), c.bytes) << c.uri;
}

// Only the part after the last slash or backslash counts. Leading dots go, as do trailing dots and
// spaces, and a name with nothing left becomes "image". Other characters are replaced byte by
// byte, so the two-byte ü gives two underscores.
TEST(Downloads, ThePagesNameStaysInTheFolder) {
    struct Case {
        const char* suggested;
        const char* name;
    } cases[] = {
        {"article-cover.svg+xml", "article-cover.svg+xml"},
        {"../../.bashrc", "bashrc"},
        {"a/b\\c (2).png", "c (2).png"},
        {"x\ny;$(rm).png", "x_y__(rm).png"},
        {"\xc3\xbc.png", "__.png"},
        {"", "image"},
        {"..", "image"},
        {"cover. . ", "cover"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
    // 300 letters and ".png" make 304 characters, cut to 120.
    EXPECT_EQ(download_file_name(std::string(300, 'a') + ".png").size(), 120u);
}

std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Downloads, ASavedFileTakesTheFirstFreeNameAndLeavesTheOthers) {
    char tmpl[] = "/tmp/fw-downloads-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    // Neither "made" nor "here" exists yet, so the first save also has to create the folders.
    const std::filesystem::path dir = std::string(tmpl) + "/made/here";
    auto first = save_new_file(dir, "cover.png", "one");
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(*first, "cover.png");
    std::ofstream(dir / "cover (1).png") << "theirs";
    auto third = save_new_file(dir, "cover.png", "three");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, "cover (2).png");
    // Without an extension the number goes at the end of the name.
    std::ofstream(dir / "notes") << "x";
    auto bare = save_new_file(dir, "notes", "y");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(*bare, "notes (1)");
    EXPECT_EQ(read(dir / "cover.png"), "one");
    EXPECT_EQ(read(dir / "cover (1).png"), "theirs");
    EXPECT_EQ(read(dir / "cover (2).png"), "three");
    // The five are cover.png, its two numbered siblings, notes and notes (1).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 5)
        << "a temporary file was left behind";
    std::filesystem::remove_all(tmpl);
}

}  // namespace
