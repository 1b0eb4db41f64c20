// The updater's parsers and the in-place file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fw/app.hpp"
#include "fw/runtime.hpp"
#include "fw/updater.hpp"

namespace fw::updater {
namespace {

namespace fs = std::filesystem;

// Compares each pair both ways round, so an order that holds in only one direction fails. "beta.2"
// before "beta.11" shows that numeric parts compare as numbers; as text, 11 would come first.
TEST(UpdaterVersion, PrecedenceFollowsSemanticVersioning) {
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {
        {"1.2.94", "1.2.94", 0},
        {"1.2.95", "1.2.94", 1},
        {"1.10.0", "1.9.9", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.3.0-beta.1", "1.3.0", -1},
        {"1.3.0-alpha", "1.3.0-alpha.1", -1},
        {"1.3.0-alpha.1", "1.3.0-alpha.beta", -1},
        {"1.3.0-beta.2", "1.3.0-beta.11", -1},
        {"1.3.0-rc.1", "1.3.0-beta.11", 1},
        {"1.3.0+build.7", "1.3.0", 0},
        {"1.2.94", "1.3.0-rc.1", -1},
        {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        int got = compare_versions(*a, *b);
        // Turns the result into -1, 0 or 1, since only its sign matters here.
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
        int back = compare_versions(*b, *a);
        EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
    }
    // Parsing takes the whole string or nothing: no leading "v", space or zero, no missing or
    // empty part. The last entry is one above the largest 64-bit number and is refused rather than
    // wrapped.
    for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x", " 1.2.3",
                            "1.2.3-a..b", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterManifest, OffersOnlyNewerReleasesForThisPlatform) {
    const auto current = *parse_version("1.2.94");
    const std::string platform = "linux-x86_64";
    // Puts the version and the packages into an otherwise valid manifest, so each case below
    // varies just one of them.
    auto manifest = [](const std::string& version, Json platforms) {
        return Json{{"version", version}, {"notes", "n"}, {"platforms", platforms}}.dump();
    };
    Json here = {{"linux-x86_64", {{"url", "https://dl.example/ivlo-1.3.0"}, {"signature", "c2ln"}}}};

    auto newer = parse_manifest(manifest("1.3.0", here), current, "1.2.94", platform);
    ASSERT_TRUE(newer.ok()) << newer.error().text;
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->version, "1.3.0");
    EXPECT_EQ((*newer)->current_version, "1.2.94");
    EXPECT_EQ((*newer)->download_url, "https://dl.example/ivlo-1.3.0");
    EXPECT_EQ((*newer)->signature, "c2ln");
    EXPECT_EQ((*newer)->notes, "n");

    // Equal, older, a pre-release of the current version, and the same version with other build
    // data. The platform list is empty, yet the result is ok, so the version is compared before a
    // package is looked for; a release that isn't newer needs no package for this platform.
    for (const char* v : {"1.2.94", "1.2.93", "1.2.94-rc.1", "1.2.94+rebuild"}) {
        auto same = parse_manifest(manifest(v, Json::object()), current, "1.2.94", platform);
        ASSERT_TRUE(same.ok()) << v << ": " << same.error().text;
        EXPECT_FALSE(*same) << v;
    }

    // The first broken rule decides the text. "latest" comes without platforms too, but the
    // version is reported, and a version that is a number counts as missing.
    struct Bad {
        std::string body, error;
    } bad[] = {
        {"{", "invalid release manifest: not JSON"},
        {"[]", "invalid release manifest: not an object"},
        {R"({"platforms":{}})", "invalid release manifest: no version"},
        {R"({"version":1})", "invalid release manifest: no version"},
        {R"({"version":"latest"})", "invalid release manifest: version \"latest\" is not a semantic version"},
        {R"({"version":"1.3.0"})", "invalid release manifest: no platforms"},
        {manifest("1.3.0", {{"windows-x86_64", here["linux-x86_64"]}}),
         "invalid release manifest: no package for linux-x86_64"},
        {manifest("1.3.0", {{"linux-x86_64", {{"signature", "c2ln"}}}}), "invalid release manifest: no package url"},
        {manifest("1.3.0", {{"linux-x86_64", {{"url", "https://dl.example/x"}}}}),
         "invalid release manifest: no package signature"},
        {manifest("1.3.0", {{"linux-x86_64", {{"url", "http://dl.example/x"}, {"signature", "c2ln"}}}}),
         "invalid release manifest: the package url is not an https URL"},
        {manifest("1.3.0", {{"linux-x86_64", {{"url", "file:///etc/passwd"}, {"signature", "c2ln"}}}}),
         "invalid release manifest: the package url is not an https URL"},
    };
    for (const auto& b : bad) {
        auto r = parse_manifest(b.body, current, "1.2.94", platform);
        ASSERT_FALSE(r.ok()) << b.body;
        EXPECT_EQ(r.error().text, b.error) << b.body;
    }
}

// Blanks around the number are dropped, but the rest must be digits to the end: "1e6" gives no
// total rather than 1. A value one above UINT64_MAX gives no total either, so the progress falls
// back to the rule for an unknown length.
TEST(UpdaterContentLength, OnlyDecimalNumbersThatFitAreATotal) {
    struct Case {
        const char* value;
        std::optional<uint64_t> total;
    } cases[] = {
        {"10000000", 10'000'000},
        {" 42 ", 42},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1e6", std::nullopt},
        {"12 34", std::nullopt},
        {"0x10", std::nullopt},
        {"\xc2\xb9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.total) << c.value;
}

TEST(UpdaterRelaunch, KeepsArgumentsButNotTheLaunchLink) {
    struct Case {
        std::vector<std::string> launch, expected;
    } cases[] = {
        {{"./ivlo"}, {"/opt/ivlo/ivlo"}},
        {{"ivlo", "ivlo://open/item?x=1"}, {"/opt/ivlo/ivlo"}},
        {{"ivlo", "IVLO:other"}, {"/opt/ivlo/ivlo"}},
        {{"ivlo", "--verbose", "ivlo://x"}, {"/opt/ivlo/ivlo", "--verbose"}},
        {{"ivlo", "ivlox://x", "; rm -rf /"}, {"/opt/ivlo/ivlo", "ivlox://x", "; rm -rf /"}},
        {{}, {"/opt/ivlo/ivlo"}},
    };
    for (const auto& c : cases) EXPECT_EQ(relaunch_args("/opt/ivlo/ivlo", c.launch, {"ivlo"}), c.expected);
}

struct TempDir {
    fs::path dir;
    TempDir() {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array, not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ivlo-replace-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    // Counts direct children only; the tests use it to notice temporary files left behind.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

// Goes through the stream buffer in binary mode, so zero bytes and line ends come back unchanged.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(UpdaterInstall, ReplacesTheFileInOneStepKeepingItsMode) {
    TempDir t;
    auto exe = t.dir / "ivlo";
    std::ofstream(exe) << "old build";
    // A mode that new files don't get by default, so finding it afterwards means it was copied
    // from the old file. chmod isn't narrowed by the umask.
    chmod(exe.c_str(), 0751);
    struct stat before {};
    stat(exe.c_str(), &before);

    // Over 3 MiB and not a round size, so a write that stops after a first piece or loses the last
    // few bytes shows up. The pattern below contains zero bytes, which would cut the data short if
    // it were handled as a C string.
    std::string fresh(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(replace_file(exe.string(), fresh).ok());
    EXPECT_EQ(read(exe), fresh);
    struct stat after {};
    stat(exe.c_str(), &after);
    // The mask removes the file type bits and leaves the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    // A rename puts a new inode under the old name. A running program keeps the old inode, and
    // nobody can open a half-written file.
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place instead of renamed over";
    EXPECT_EQ(t.entries(), 1u) << "a temporary file was left beside it";
}

TEST(UpdaterInstall, AFailureLeavesTheOldFileAndNoLeftovers) {
    TempDir t;
    auto exe = t.dir / "ivlo";
    std::ofstream(exe) << "old build";
    // A folder the process may not write to (root ignores modes, so use a
    // target whose folder is gone) and a target that is not a regular file.
    auto missing = replace_file((t.dir / "gone" / "ivlo").string(), "new");
    ASSERT_FALSE(missing.ok());
    // Looks for the system's text anywhere in the message, as the words around it aren't fixed
    // here.
    EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos) << missing.error().text;
    fs::create_directory(t.dir / "folder");
    auto folder = replace_file((t.dir / "folder").string(), "new");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text, (t.dir / "folder").string() + " is not a regular file");
    EXPECT_EQ(read(exe), "old build");
    // The old program and the folder made above; neither refusal added a third entry.
    EXPECT_EQ(t.entries(), 2u);
}

// An install killed before its rename leaves its copy of the program beside
// it; the next start removes that, and only that.
TEST(UpdaterInstall, AStartRemovesTheCopyAKilledInstallLeft) {
    TempDir t;
    auto exe = t.dir / "ivlo";
    std::ofstream(exe) << "running build";
    // Has a six-character suffix like those mkstemp makes. The file below shares the prefix but
    // not the length, so matching on "ivlo.tmp." alone would delete it as well.
    std::ofstream(t.dir / "ivlo.tmp.q3ZrT0") << "half a new build";
    std::ofstream(t.dir / "ivlo.tmp.mine") << "a file of the user's";
    fw::UpdaterOptions options;
    // Points the clean-up at the temporary folder instead of the one that holds the test program.
    options.executable = exe.string();
    fw::HttpUpdater updater(options);
    fw::App none;
    ASSERT_TRUE(updater.init(none).ok());
    // The removal runs in the background after init returns, so the folder is looked at only once
    // that work is done.
    ASSERT_TRUE(fw::wait_idle(std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(t.dir / "ivlo.tmp.q3ZrT0"));
    EXPECT_EQ(read(exe), "running build");
    EXPECT_EQ(read(t.dir / "ivlo.tmp.mine"), "a file of the user's");
    EXPECT_EQ(t.entries(), 2u);
}

TEST(UpdaterKey, TheConfiguredKeyMustBeAMinisignKey) {
    // The shipped key of this build decodes; ids print as the signing tool shows them.
    auto shipped = parse_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjI5MkRDMkI1QTJBMzVFClJXUmVvNksxd2kwcEN6cWhaYnlzK01Db2x1eH"
        "lrai"
        "9BUU1RNmV5WXMwdll1cFhnS00xRUFmdmNrCg==");
    ASSERT_TRUE(shipped.ok()) << shipped.error().text;
    // Fifteen digits for an eight-byte id: a leading zero isn't printed, so text padded to sixteen
    // would not match.
    EXPECT_EQ(key_id_text(shipped->key_id), "B292DC2B5A2A35E");
    // One entry for each stage of parsing, in order: the base64 wrapping, the key line inside it,
    // then the algorithm of the key. Each has its own text, so a wrong setting can be told from
    // the log.
    struct Bad {
        const char *config, *error;
    } bad[] = {
        {"not base64!", "the public key is not base64"},
        {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "the public key has no valid key line"},  // comment only
        // The shipped key with its algorithm bytes changed from "Ed" to "Xd".
        {"dW50cnVzdGVkIGNvbW1lbnQ6IHgKV0dSZW82SzF3aTBwQ3pxaFpieXMrTUNvbHV4eWtqL0FRTVE2ZXlZczB2WXVwWGdLTTFFQWZ2Y2sK",
         "the public key is not an Ed25519 minisign key"},
    };
    for (const auto& b : bad) {
        auto r = parse_public_key(b.config);
        ASSERT_FALSE(r.ok()) << b.config;
        EXPECT_EQ(r.error().text, b.error) << b.config;
    }
}

}  // namespace
}  // namespace fw::updater
