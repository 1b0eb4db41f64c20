// The configuration record compiled into the host.
#include <gtest/gtest.h>

#include <sodium.h>

#include "context/context.hpp"
#include "context/icon.hpp"
#include "harness.hpp"

namespace {

// Decodes standard base64, giving an empty string for malformed input. Four characters yield at
// most three bytes, so a buffer as long as the input is large enough; `len` then receives the real
// count and the resize cuts off the rest. No characters are set to be ignored, so a stray blank or
// line break also counts as malformed.
std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "";
    out.resize(len);
    return out;
}

TEST(Configuration, IdentityAndFacilities) {
    auto ctx = ivlo::generated_context();
    EXPECT_EQ(ctx.config.product_name, "Ivlo");
    EXPECT_EQ(ctx.config.version, "1.2.94");
    EXPECT_EQ(ctx.config.identifier.size(), 15u);
    EXPECT_TRUE(ctx.config.identifier.ends_with(".desktop"));

    const auto& f = ctx.config.facilities;
    // Two members in total, together with the two looked up by name below, leave no room for a
    // third facility.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f["deep-link"], fw::Json::parse(R"({"desktop":{"schemes":["ivlo"]}})"));
    ASSERT_EQ(f["updater"].size(), 2u);
    ASSERT_EQ(f["updater"]["endpoints"].size(), 1u);
    std::string endpoint = f["updater"]["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json")) << endpoint;
    EXPECT_EQ(endpoint.find('{'), std::string::npos) << "no placeholders";

    // The minisign public key text: a comment line and the key line.
    std::string pubkey = f["updater"]["pubkey"];
    // 152 base64 characters hold at most 114 bytes (152 / 4 * 3), which must fit both lines of the
    // key text.
    EXPECT_EQ(pubkey.size(), 152u);
    std::string text = unbase64(pubkey);
    ASSERT_FALSE(text.empty());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    std::string key = text.substr(nl + 1);
    // The final newline is optional and would otherwise be counted as a key character.
    if (key.ends_with('\n')) key.pop_back();
    // 56 characters decode to 42 bytes: a two-byte algorithm tag, an eight-byte key number and the
    // 32-byte Ed25519 key.
    EXPECT_EQ(key.size(), 56u);
    // Decoding happens a second time here, because the key line is base64 inside text that was
    // itself base64.
    EXPECT_EQ(unbase64(key).substr(0, 2), "Ed");
}

TEST(Configuration, MainWindowRecord) {
    auto w = ivlo::main_window_config();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Ivlo");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 1100);
    EXPECT_EQ(w.min_height, 720);
    // Tests presence, not value: a stored position of 0 would fail here too.
    EXPECT_FALSE(w.x || w.y);
    EXPECT_FALSE(w.visible);
    // The extra parentheses keep the macro from splitting the braces at their commas. 34 is 0x22,
    // the shade the icon test expects around the mark.
    EXPECT_EQ(w.background_color, (fw::Color{34, 34, 34, 255}));
    EXPECT_FALSE(w.background_throttling);
    EXPECT_TRUE(w.decorations && w.shadow && w.resizable && w.focus);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
}

TEST(Configuration, TheFrameworkCreatesMainHiddenFromTheRecord) {
    ivlo::testing::Harness h(false);
    auto w = h.driver.window("main");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->cfg.min_width, 1100);
    EXPECT_EQ(w->cfg.background_color, (fw::Color{34, 34, 34, 255}));
    auto page = h.app.context().assets->serve("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Ivlo | "), std::string::npos);
}

TEST(Configuration, DefaultWindowIconIsTheOpaqueMark) {
    auto ctx = ivlo::generated_context();
    ASSERT_TRUE(ctx.default_window_icon);
    const auto& img = *ctx.default_window_icon;
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.height, 32u);
    ASSERT_EQ(img.rgba.size(), 4096u);
    size_t white = 0, ground = 0;
    // Four bytes per pixel, with alpha last: 32 * 32 * 4 = 4096.
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        EXPECT_EQ(img.rgba[i + 3], 255);
        EXPECT_TRUE(img.rgba[i] == img.rgba[i + 1] && img.rgba[i + 1] == img.rgba[i + 2]) << "grey or white only";
        // One channel is enough for both counts, since the line before requires the three to be
        // equal. In-between greys at the edges of the mark fall in neither.
        white += img.rgba[i] == 255;
        ground += img.rgba[i] == 0x22;
    }
    EXPECT_GT(white, 40u) << "the mark shows";
    EXPECT_GT(ground, 500u) << "on the dark square";
    // Pixel indexes of the four corners, row * 32 + column: 0, 31, 992 and 1023. Times four gives
    // the pixel's first byte.
    for (size_t corner : {size_t(0), size_t(31), size_t(31 * 32), size_t(32 * 32 - 1)})
        EXPECT_EQ(img.rgba[corner * 4], 0x22);
}

TEST(Configuration, SemanticVersions) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    } cases[] = {
        {"1.2.94", "1.2.94"}, {"0.0.0", "0.0.0"},   {"1.2.3-beta.1+build.5", "1.2.3-beta.1+build.5"},
        {"1.2", nullptr},     {"1.2.3.4", nullptr}, {"01.2.3", nullptr},
        {"1.2.x", nullptr},   {"1.2.3-", nullptr},  {"", nullptr},
    };
    // Whether a version is accepted is compared first; the text is read only when there is one, so
    // a wrong refusal fails without dereferencing an empty result.
    for (const auto& c : cases) {
        auto v = ivlo::parse_semver(c.text);
        EXPECT_EQ(v.has_value(), c.canonical != nullptr) << c.text;
        if (v && c.canonical) { EXPECT_EQ(v->text(), c.canonical); }
    }
}

}  // namespace

namespace {

// The window icon and the web build's 32-pixel icon draw the same mark.
TEST(Configuration, WindowIconMatchesTheWebBuildsIcon) {
    // ImageMagick counts the images of an .ico from zero, so [1] is the second. The output is bare
    // RGBA bytes, laid out like the icon's own buffer.
    std::string cmd = std::string("convert '") + IVLO_WEB_DIST + "/favicon.ico[1]' -depth 8 rgba:-";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> web;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) web.insert(web.end(), buf, buf + n);
    // A non-zero exit stops the test here, so a missing tool or file is reported with its command
    // and not as a pixel mismatch.
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(web, ivlo::default_window_icon().rgba);
}

}  // namespace
