// The asset table generator and the table it builds: perfect-hash layout,
// script hashes, brotli streams, determinism.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "assets_support.hpp"
#include "context/asset_table.hpp"

namespace {

namespace fs = std::filesystem;
using ivlo::AssetTable;
using ivlo::assetgen::File;

// Binary mode keeps CR LF as it is on disk. A file that cannot be opened reads as "", the same as
// an empty one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> chunk_paths(size_t n) {
    std::vector<std::string> keys;
    // 100003 is prime, so the numbers do not repeat for n up to 100003, and build_layout refuses
    // duplicates. For i = 13, 102947 % 100003 = 2944 gives "/assets/chunk-2944-Xy.js".
    for (size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919 % 100003) + "-Xy.js");
    return keys;
}

TEST(AssetLayout, EveryKeyFindsItsOwnEntryAndMissingKeysFindNone) {
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 11, 64, 319, 1595, 4000}) {
        SCOPED_TRACE("entries: " + std::to_string(n));
        auto keys = chunk_paths(n);
        auto layout = ivlo::assetgen::build_layout(keys);
        // One displacement for every five keys, rounded up: none for 0 keys, 1 for 5, 2 for 6 and
        // 3 for 11.
        EXPECT_EQ(layout.disps.size(), (n + 4) / 5);
        ASSERT_EQ(layout.slots.size(), n);
        std::vector<ivlo::AssetEntry> entries;
        // The map expects entries in slot order. They refer to the strings in keys, which live
        // until the end of the round.
        for (size_t slot : layout.slots) entries.push_back({keys[slot], ""});
        ivlo::PhfMap<ivlo::AssetEntry> map{layout.key, layout.disps, entries};
        for (const auto& k : keys) {
            const auto* e = map.find(k);
            ASSERT_NE(e, nullptr) << k;
            EXPECT_EQ(e->path, k);
        }
        // The hash leads an unknown key to some slot as well, so find has to compare the stored
        // path before it answers. One of the missing keys is an existing path with "/assets" in
        // upper case, and the empty map must return null too.
        for (const std::string& missing : {std::string("/assets/nope.js"), std::string(""), std::string("/"),
                                           n ? std::string("/ASSETS") + keys[0].substr(7) : std::string("/x")})
            EXPECT_EQ(map.find(missing), nullptr) << missing;
    }
}

TEST(AssetLayout, SameKeysGiveTheSameLayout) {
    auto keys = chunk_paths(500);
    auto a = ivlo::assetgen::build_layout(keys), b = ivlo::assetgen::build_layout(keys);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.slots, b.slots);
    ASSERT_EQ(a.disps.size(), b.disps.size());
    // Equal keys and slots are not enough: lookups also depend on both displacement values, so
    // these must repeat as well.
    for (size_t i = 0; i < a.disps.size(); ++i) {
        EXPECT_EQ(a.disps[i].d1, b.disps[i].d1);
        EXPECT_EQ(a.disps[i].d2, b.disps[i].d2);
    }
}

TEST(AssetLayout, DuplicateKeysAreRefused) {
    // Equal keys hash alike under whatever hash key is tried, so no layout could give them
    // separate slots.
    EXPECT_THROW(ivlo::assetgen::build_layout({"/a", "/b", "/a"}), std::runtime_error);
}

TEST(AssetGenerator, RunsTwiceToTheSameSource) {
    std::string out1 = testing::TempDir() + "gen1.cpp", out2 = testing::TempDir() + "gen2.cpp";
    for (const auto& out : {out1, out2}) {
        std::string cmd = std::string(IVLO_ASSETGEN) + " --dist " + IVLO_FIXTURE_DIR + " --out " + out +
                          " --function ivlo::testing::fixture_assets";
        // The output file is read only after the generator has reported success.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string a = slurp(out1), b = slurp(out2);
    // Two missing or empty files would also compare equal, so the size is checked first.
    EXPECT_GT(a.size(), 1000u);
    EXPECT_EQ(a, b);
}

TEST(AssetGenerator, RefusesPathsThatDifferOnlyInCase) {
    fs::path dir = fs::path(testing::TempDir()) / "case_dist";
    // Clears what an earlier run may have left in the shared temporary folder.
    fs::remove_all(dir);
    fs::create_directories(dir / "assets");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // folder is read. The test needs a case-sensitive file system; elsewhere both writes would
    // land in one file.
    std::ofstream(dir / "assets" / "Main.js") << "1";
    std::ofstream(dir / "assets" / "main.js") << "2";
    EXPECT_THROW(ivlo::assetgen::read_dist(dir), std::runtime_error);
}

TEST(ScriptHashes, GlobalListCoversScriptsOnlyOrderedByUpperCaseFoldedPath) {
    // Upper-case folding puts "[" and "_" after the letters; lower-case folding would not.
    std::vector<File> files = {{"/assets/Zeta.js", "z"},     {"/assets/_under.js", "u"}, {"/assets/alpha.js", "a"},
                               {"/assets/[x].js", "x"},      {"/splash.js", "s"},        {"/assets/style.css", "c"},
                               {"/index.html", "<p>hi</p>"}, {"/assets/data.json", "{}"}};
    // Folded, the order is ALPHA, ZETA, [X], _UNDER within /ASSETS/, then /SPLASH.JS. The style
    // sheet, page and JSON file give no global hash.
    auto hashes = ivlo::assetgen::script_hashes(files);
    auto h = [](const char* text) { return ivlo::assetgen::sha256_source(text, false); };
    EXPECT_EQ(hashes.global, (std::vector<std::string>{h("a"), h("z"), h("x"), h("u"), h("s")}));
}

TEST(ScriptHashes, SourceFormAndLineEnds) {
    // The last two rows share one hash: with crlf_as_lf set, "a\r\nb\r\n" is hashed as "a\nb\n".
    struct Case {
        std::string text;
        bool crlf_as_lf;
        std::string expected;
    } cases[] = {
        {"", false, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"alert(1)", false, "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"},
        {"a\nb\n", false, "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
        {"a\r\nb\r\n", true, "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
    };
    for (const auto& c : cases) {
        auto s = ivlo::assetgen::sha256_source(c.text, c.crlf_as_lf);
        EXPECT_EQ(s, c.expected);
        // A SHA-256 digest is 32 bytes, which makes 44 base64 characters. The opening quote and
        // "sha256-" add 8 and the closing quote 1.
        EXPECT_EQ(s.size(), 53u);
    }
    // A lone CR is not a line end of a script file.
    EXPECT_NE(ivlo::assetgen::sha256_source("a\rb", true), ivlo::assetgen::sha256_source("a\nb", true));
}

TEST(ScriptHashes, InlineScriptsOfAPage) {
    // Here a lone CR does become LF, unlike in a script file, because an HTML parser normalises
    // line ends before the browser hashes the script. An empty script still yields one entry, "",
    // whereas a page without scripts yields none.
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> scripts;
    } cases[] = {
        {"plain and module", "<script>a()</script><script type=\"module\">b()</script>", {"a()", "b()"}},
        {"external skipped",
         "<script src=\"/x.js\"></script><script defer src=/y.js></script><script>c</script>",
         {"c"}},
        {"data-src is not src", "<script data-src=\"/x.js\">d</script>", {"d"}},
        {"quoted >", "<script data-x=\"a>b\">e</script>", {"e"}},
        {"upper case tags", "<SCRIPT>f</SCRIPT >", {"f"}},
        {"in a comment", "<!-- <script>g</script> --><script>h</script>", {"h"}},
        {"line ends as parsed", "<script>\r\ni\r\nj\rk\n</script>", {"\ni\nj\nk\n"}},
        {"a name that only starts so", "<scripts>x</scripts><script>l</script>", {"l"}},
        {"empty", "<script></script>", {""}},
        {"none", "<p>no script</p>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ivlo::assetgen::inline_scripts(c.html), c.scripts) << c.name;
}

TEST(ScriptHashes, FixturePagesCarryTheirOwnInlineHashes) {
    const AssetTable& t = ivlo::testing::fixture_assets();
    // Returns an empty list both for an unknown page and for one without inline scripts, so the
    // splash page is looked up on its own first.
    auto own = [&](const char* page) {
        const auto* p = t.pages.find(page);
        return p ? std::vector<std::string_view>(p->hashes.begin(), p->hashes.end()) : std::vector<std::string_view>{};
    };
    ASSERT_NE(t.pages.find("/splash.html"), nullptr);
    EXPECT_TRUE(own("/splash.html").empty());
    EXPECT_EQ(own("/index.html"),
              std::vector<std::string_view>{ivlo::assetgen::sha256_source("window.__mainInline = true;", false)});
    EXPECT_EQ(own("/csp.html").size(), 2u);
    EXPECT_EQ(t.pages.entries.size(), 5u);  // every ".html", docs/index.html included
    EXPECT_EQ(t.pages.find("/splash.js"), nullptr);
    // splash.js has CR LF line ends: its hash reads them as LF, its stored bytes keep them.
    std::string splash = slurp(fs::path(IVLO_FIXTURE_DIR) / "splash.js");
    // If the fixture had lost its CR LF line ends, the checks below would pass without testing the
    // conversion.
    ASSERT_NE(splash.find("\r\n"), std::string::npos);
    EXPECT_EQ(t.get("/splash.js").value(), splash);
    bool listed = false;
    for (const auto& h : t.global_hashes) listed |= h.source == ivlo::assetgen::sha256_source(splash, true);
    EXPECT_TRUE(listed);
}

// Compares the path sets in both directions, then decodes each stream twice, with the brotli
// command and with the table's own decoder. The ASSERT macros return from the function, so it has
// to be void.
void expect_table_matches_folder(const AssetTable& t, const fs::path& dir) {
    std::set<std::string> on_disk, in_table;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dir).generic_string());
    for (auto p : t.paths()) in_table.insert(std::string(p));
    EXPECT_EQ(in_table, on_disk);

    const std::string brotli = IVLO_BROTLI_COMMAND;
    ASSERT_FALSE(brotli.empty()) << "Debian's brotli command is missing";
    for (const auto& e : t.assets.entries) {
        SCOPED_TRACE(std::string(e.path));
        // Named for this process: another run of this test may share the temporary folder.
        const std::string own = std::to_string(::getpid());
        fs::path stream = fs::path(testing::TempDir()) / ("stream-" + own + ".br"),
                 plain = fs::path(testing::TempDir()) / ("plain-" + own);
        // The unnamed stream is closed at the end of the statement, so the command below reads a
        // complete file.
        std::ofstream(stream, std::ios::binary).write(e.stored.data(), std::streamsize(e.stored.size()));
        std::string cmd = brotli + " -d -f -c " + stream.string() + " > " + plain.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The leading "/" has to go: joined to dir as it stands, the path would count as absolute
        // and replace dir.
        std::string original = slurp(dir / std::string(e.path).substr(1));
        EXPECT_EQ(slurp(plain), original);
        EXPECT_EQ(t.get(e.path).value(), original);
        fs::remove(stream);
        fs::remove(plain);
    }
}

TEST(EmbeddedAssets, StreamsDecompressWithTheBrotliCommandToTheBuiltFiles) {
    expect_table_matches_folder(ivlo::embedded_assets(), IVLO_WEB_DIST);
    expect_table_matches_folder(ivlo::testing::fixture_assets(), IVLO_FIXTURE_DIR);
}

TEST(EmbeddedAssets, HoldThePagesScriptsAndIcons) {
    const AssetTable& t = ivlo::embedded_assets();
    for (const char* p : {"/index.html", "/floating.html", "/splash.html", "/splash.js", "/manifest.webmanifest",
                          "/favicon.ico", "/icon-192.png", "/icon-512.png", "/apple-touch-icon.png", "/icons.svg"})
        EXPECT_NE(t.assets.find(p), nullptr) << p;
    size_t scripts = 0, modules = 0;
    for (auto p : t.paths()) {
        // Adds a bool, so a path counts as 1 when it matches and 0 when it does not.
        scripts += p.ends_with(".js");
        modules += p.starts_with("/assets/") && p.ends_with(".js");
    }
    // Each script file has one global hash, and no other kind of file adds any.
    EXPECT_EQ(t.global_hashes.size(), scripts);
    EXPECT_EQ(scripts, modules + 1);  // the one classic script is /splash.js
    EXPECT_EQ(t.pages.entries.size(), 3u);
    EXPECT_NE(t.get("/splash.html").value().find("<script src=\"/splash.js\" defer>"), std::string::npos);
}

// The table's size only sizes the buffer: a wrong one still gives the bytes.
TEST(BrotliDecompress, AnySizeHintGivesTheSameBytesAndDamageStaysAnError) {
    std::string plain;
    for (int i = 0; i < 50000; ++i) plain += std::to_string(i * 40503u % 65521) + (i % 9 ? "," : "\n");
    std::string stored = ivlo::assetgen::brotli_compress(plain);
    // Hints of 0 and 1 are far too small for the output, and three times the size leaves spare
    // room that must not appear in the result.
    for (size_t hint : {plain.size(), size_t{0}, size_t{1}, plain.size() - 1, plain.size() + 1, plain.size() * 3}) {
        SCOPED_TRACE(hint);
        auto out = ivlo::brotli_decompress(stored, hint);
        ASSERT_TRUE(out.ok()) << out.error().text;
        EXPECT_EQ(*out, plain);
        // One byte after a complete stream is an error rather than ignored input, whatever the
        // hint.
        auto trailing = ivlo::brotli_decompress(stored + "x", hint);
        ASSERT_FALSE(trailing.ok());
        EXPECT_NE(trailing.error().text.find("trailing"), std::string::npos);
        auto cut = ivlo::brotli_decompress(stored.substr(0, stored.size() - 3), hint);
        ASSERT_FALSE(cut.ok());
        EXPECT_NE(cut.error().text.find("truncated"), std::string::npos);
    }
    EXPECT_EQ(ivlo::brotli_decompress(ivlo::assetgen::brotli_compress(""), 0).value(), "");
}

TEST(AssetTableGet, EveryCallDecompressesAFreshCopyAndDamageIsAnError) {
    std::string big;
    // Unsigned arithmetic wraps modulo 2^32. The text starts "0,427799,", since 2654435761 %
    // 1000003 = 427799.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i * 2654435761u % 1000003) + ",";
    ivlo::testing::OwnedTable owned({{"/assets/big.js", big}, {"/index.html", "<p>x</p>"}});
    auto a = owned.table.get("/assets/big.js"), b = owned.table.get("/assets/big.js");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, big);
    // Both results are alive here, so different addresses mean separate buffers.
    EXPECT_NE(a->data(), b->data());
    // The table matches paths exactly and does not fall back to "/index.html"; fallbacks are the
    // server's work.
    EXPECT_FALSE(owned.table.get("/assets/BIG.js").ok());

    // A copy of the intact stream, from which both kinds of damage below are made.
    std::string stored(owned.table.assets.find("/assets/big.js")->stored);
    owned.replace_stream("/assets/big.js", stored.substr(0, stored.size() / 2));
    auto truncated = owned.table.get("/assets/big.js");
    ASSERT_FALSE(truncated.ok());
    EXPECT_NE(truncated.error().text.find("truncated"), std::string::npos);
    std::string flipped = stored;
    // Inverts all bits of every seventh byte from offset 10 on and keeps the length, so the damage
    // lies in the content rather than in a cut.
    for (size_t i = 10; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
    owned.replace_stream("/assets/big.js", flipped);
    // The error's wording is left open here, unlike for the truncated stream above.
    EXPECT_FALSE(owned.table.get("/assets/big.js").ok());
}

}  // namespace
