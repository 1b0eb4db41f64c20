// The updater against the loopback HTTPS feed: signatures made by the minisign
// command, the package download, and every way an install must fail while
// leaving the installed executable byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../fakes/update_fixture.hpp"
#include "fw/updater.hpp"
#include "harness.hpp"
#include "state.hpp"
#include "states.hpp"
#include "updater.hpp"

namespace ivlo {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using fw::log::Level;
using testing::Harness;

// Passed to every signing call in Feed, whose constructor later searches a finished signature for
// this exact text to forge it, so the signatures must carry it verbatim.
constexpr const char* kComment = "ivlo test release 1.3.0";

// One feed for the whole suite: keys, signatures and routes are made once.
struct Feed {
    // Declared first because the initialisers of pki, key and other read dir.path. Members are
    // destroyed in reverse order, so the server goes before the directory it was given.
    fakes::TempDir dir{"ivlo-feed"};
    fakes::Pki pki = fakes::make_pki(dir.path);
    fakes::SigningKey key = fakes::make_signing_key(dir.path, "release");
    // A second, unrelated key pair. It gives both a signature the release key must refuse and a
    // public key that must refuse the release signatures.
    fakes::SigningKey other = fakes::make_signing_key(dir.path, "other");
    std::string package, package_file, prehashed, legacy, other_prehashed;
    std::unique_ptr<fakes::UpdateServer> server;

    Feed() {
        // The loopback feed is reached directly whatever proxy the environment names.
        setenv("no_proxy", "127.0.0.1", 1);
        // Both spellings are set because libcurl reads either one, and the final 1 overwrites a
        // value inherited from the environment.
        setenv("NO_PROXY", "127.0.0.1", 1);
        package.resize(300'000);
        // A repeatable binary pattern, cut to one byte per position: i = 0 gives 0, i = 1 gives
        // 7919 >> 3 = 989, which is 221 modulo 256. Byte 0 is a NUL, so code that handled the
        // package as a C string would show up.
        for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
        package_file = dir.path + "/ivlo-1.3.0";
        fakes::write_file(package_file, package);
        // The third argument picks the form: false yields the prehashed signature, true the legacy
        // one. MinisignSignatures confirms this from the first characters of each signature line.
        prehashed = fakes::sign(key, package_file, false, kComment);
        legacy = fakes::sign(key, package_file, true, kComment);
        other_prehashed = fakes::sign(other, package_file, false, kComment);
        std::string tampered = package;
        // One flipped bit keeps the length at 300000, so neither the size nor the transfer can
        // reveal the change; only the signature check can.
        tampered[123'456] ^= 1;
        fakes::write_file(dir.path + "/tampered", tampered);

        // The trusted comment changed after signing.
        std::string comment = prehashed;
        // Only the comment text is altered; the global signature that covers it stays as signed.
        // If kComment were absent, find would return npos and replace would throw.
        comment.replace(comment.find(kComment), std::string(kComment).size(), "ivlo test release 9.9.9");

        Json routes = Json::object();
        // Every host or test reads its own feed: the boot check of a host sees the
        // running version, every later check the offer of 1.3.0.
        auto offer = [&](const std::string& name, const std::string& sig, const std::string& pkg) {
            // The list holds the answers in the order they are served: first 1.2.94, then 1.3.0. A
            // test that makes an extra check, or skips the boot check, therefore sees the wrong
            // one.
            routes["/" + name + "/latest.json"] =
                Json::array({{{"body", fakes::manifest("1.2.94", "{{origin}}" + pkg, sig)}},
                             {{"body", fakes::manifest("1.3.0", "{{origin}}" + pkg, sig)}}});
        };
        routes["/pkg/good"] = Json::array({{{"bodyFile", package_file}}});
        // Sent without a length, so the download cannot know its size beforehand; the matching
        // DownloadCase expects an empty total.
        routes["/pkg/chunked"] = Json::array({{{"bodyFile", package_file}, {"length", "none"}}});
        routes["/pkg/redirect"] =
            Json::array({{{"status", 302}, {"headers", {{"Location", "{{origin}}/pkg/good"}}}, {"body", "Moved"}}});
        routes["/pkg/tampered"] = Json::array({{{"bodyFile", dir.path + "/tampered"}}});
        // The body breaks off after 100000 of 300000 bytes, which is where the "200000 bytes
        // remaining" in the expected error comes from.
        routes["/pkg/truncated"] =
            Json::array({{{"bodyFile", package_file}, {"mode", "truncate"}, {"at", 100'000}}});
        routes["/pkg/missing"] = Json::array({{{"status", 404}, {"body", "no such package"}}});
        // Part of the body arrives before the silence, so this exercises a stall in mid-transfer
        // and not a missing answer.
        routes["/pkg/stalled"] = Json::array({{{"bodyFile", package_file}, {"mode", "stall"}, {"at", 50'000}}});
        // Redirects from HTTPS to plain HTTP. The expected error is about the protocol, so the
        // redirect must be refused for its scheme and not because nothing answered on that port.
        routes["/pkg/plain"] = Json::array(
            {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/pkg/good"}}}, {"body", ""}}});
        // These feeds serve identical, valid content. In the last three the failure comes from the
        // test's side: another public key, a lower size limit, or no CA file.
        for (const char* name : {"good", "wrongkey", "oversize", "untrusted"}) offer(name, prehashed, "/pkg/good");
        offer("legacy", legacy, "/pkg/good");
        offer("chunked", prehashed, "/pkg/chunked");
        offer("redirect", prehashed, "/pkg/redirect");
        offer("tampered", prehashed, "/pkg/tampered");
        offer("otherkey", other_prehashed, "/pkg/good");
        offer("comment", comment, "/pkg/good");
        offer("truncated", prehashed, "/pkg/truncated");
        offer("missing", prehashed, "/pkg/missing");
        offer("stalled", prehashed, "/pkg/stalled");
        offer("plain", prehashed, "/pkg/plain");
        // The second body has a doubled comma, so it fails as JSON before any field is looked at.
        routes["/malformed/latest.json"] = Json::array({{{"body", "{}"}}, {{"body", "{\"version\": \"1.3.0\",,}"}}});
        // Two feeds with the same behaviour, because two cases use them with different timeouts
        // and each needs its own sequence of answers.
        for (const char* name : {"/stalledfeed/latest.json", "/stalledfeed2/latest.json"})
            routes[name] = Json::array({{{"body", "{\"version\":\"1.2.94\"}"}}, {{"mode", "stall"}}});
        // Stalls on the very first request, so the boot check itself is the one that hangs.
        routes["/stalledboot/latest.json"] = Json::array({{{"mode", "stall"}}});
        routes["/gone/latest.json"] = Json::array({{{"body", "{}"}}, {{"status", 404}, {"body", "gone"}}});
        // Built last, since it takes the finished route table and the certificates.
        server = std::make_unique<fakes::UpdateServer>(pki, routes, dir.path);
    }
};

// Built on the first call, which happens inside a test body. The parameter lists below hold only
// feed names, so registering or listing tests makes no keys and starts no server.
Feed& feed() {
    static Feed f;  // shared by the suite
    return f;
}

fw::UpdaterOptions test_options(const std::string& executable) {
    fw::UpdaterOptions o;
    o.ca_file = feed().pki.ca;
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.manifest_timeout = std::chrono::milliseconds(2000);
    // Kept below the 2 second manifest_timeout so that a silent feed trips the stall rule first.
    // The stalledfeed2 case raises it to 30 seconds to let the whole-request limit fire instead.
    o.stall_timeout = std::chrono::seconds(1);
    o.executable = executable;
    return o;
}

fw::Context context_for(const std::string& feed_name, const std::string& pubkey) {
    fw::Context ctx = generated_context();
    // Replaces the generated updater settings entirely, leaving the named feed as the one
    // endpoint. The caller picks the public key, so a test can trust a key that did not sign the
    // package.
    ctx.config.facilities["updater"] = {{"endpoints", {feed().server->origin() + "/" + feed_name + "/latest.json"}},
                                       {"pubkey", pubkey}};
    return ctx;
}

// An "installed" executable in a folder of its own.
struct Installed {
    fakes::TempDir dir{"ivlo-installed"};
    std::string path = dir.path + "/ivlo";
    ino_t inode = 0;
    Installed() {
        fakes::write_file(path, "#!old build\n");
        chmod(path.c_str(), 0755);
        struct stat st {};
        stat(path.c_str(), &st);
        // Remembered because a new file renamed over this one would have another inode, even with
        // identical bytes.
        inode = st.st_ino;
    }
    bool untouched() const {
        struct stat st {};
        // All four conditions must hold: the file exists, is the same inode, has the same bytes,
        // and is alone in its folder. The last one catches a temporary file left behind by an
        // abandoned install.
        return stat(path.c_str(), &st) == 0 && st.st_ino == inode && fakes::read_file(path) == "#!old build\n" &&
               std::distance(fs::directory_iterator(dir.path), {}) == 1;
    }
};

TEST(MinisignSignatures, BothFormsVerifyAndEveryAlterationIsRefused) {
    auto key = fw::updater::parse_public_key(feed().key.config);
    ASSERT_TRUE(key.ok()) << key.error().text;
    const std::string& data = feed().package;
    EXPECT_TRUE(fw::updater::verify_signature(*key, data, feed().prehashed).ok());
    EXPECT_TRUE(fw::updater::verify_signature(*key, data, feed().legacy).ok());
    // The line after the untrusted comment starts with the base64 of a two-letter algorithm tag:
    // "ED" encodes to "RU" for prehashed, "Ed" to "RW" for legacy.
    EXPECT_EQ(feed().prehashed.substr(feed().prehashed.find('\n') + 1, 2), "RU") << "not the prehashed form";
    EXPECT_EQ(feed().legacy.substr(feed().legacy.find('\n') + 1, 2), "RW") << "not the legacy form";

    auto line = [](const std::string& sig, int n) {
        size_t b = 0;
        for (int i = 0; i < n; ++i) b = sig.find('\n', b) + 1;
        return std::make_pair(b, sig.find('\n', b) - b);
    };
    auto replace_line = [&](std::string sig, int n, const std::string& text) {
        auto [b, len] = line(sig, n);
        return sig.replace(b, len, text);
    };
    auto flip_in_line = [&](std::string sig, int n, size_t at) {
        auto [b, len] = line(sig, n);
        // Swapping in A or B guarantees a different character that is still valid base64. The min
        // keeps the change off the last two characters, where padding may stand, so the failure is
        // a wrong signature and not a decoding error.
        sig[b + std::min(at, len - 3)] = sig[b + std::min(at, len - 3)] == 'A' ? 'B' : 'A';
        return sig;
    };
    // The signature line's bytes with `bytes` written at `at`.
    auto with_sig_bytes = [&](std::string sig, size_t at, const std::string& bytes) {
        // The decoded line is 2 bytes of algorithm, 8 bytes of key id, then the signature. Writing
        // at 0 changes the algorithm and at 2 the id, and re-encoding keeps the line well formed.
        auto [b, len] = line(sig, 1);
        auto raw = fw::updater::base64_decode(sig.substr(b, len));
        raw->replace(at, bytes.size(), bytes);
        return sig.replace(b, len, fakes::base64(*raw));
    };
    const std::string our_id = fw::updater::base64_decode(
        feed().prehashed.substr(line(feed().prehashed, 1).first, line(feed().prehashed, 1).second))->substr(2, 8);
    std::string tampered = data;
    tampered[0] ^= 0x20;
    auto other = fw::updater::parse_public_key(feed().other.config);
    ASSERT_TRUE(other.ok());

    struct Case {
        const char* name;
        std::string data, sig;
        // Points at the key or other local of this test, which must outlive the table.
        const fw::updater::PublicKey* key;
        std::string error;
    };
    // The keys are generated for each run, so their ids can't be written out here. The signer's id
    // comes first, then the id of the key doing the checking.
    const std::string wrong_key = "the update was signed with another key (key id " +
                                  fw::updater::key_id_text(key->key_id) + ", expected " +
                                  fw::updater::key_id_text(other->key_id) + ")";
    // Each row alters one thing and expects the exact message, which pins down which check refused
    // it. A flip at character 40 of the signature line lands at byte 30, past the 10 bytes of
    // algorithm and key id, so it damages the signature itself.
    const Case cases[] = {
        {"package changed, prehashed", tampered, feed().prehashed, &*key,
         "the update signature does not match the package"},
        {"package changed, legacy", tampered, feed().legacy, &*key, "the update signature does not match the package"},
        {"package cut short", data.substr(0, data.size() - 1), feed().prehashed, &*key,
         "the update signature does not match the package"},
        {"another key", data, feed().prehashed, &*other, wrong_key},
        {"trusted comment changed", data, replace_line(feed().prehashed, 2, "trusted comment: forged"), &*key,
         "the trusted comment of the update signature does not verify"},
        {"global signature changed", data, flip_in_line(feed().prehashed, 3, 10), &*key,
         "the trusted comment of the update signature does not verify"},
        {"signature bytes changed", data, flip_in_line(feed().legacy, 1, 40), &*key,
         "the update signature does not match the package"},
        {"no trusted comment", data, replace_line(feed().prehashed, 2, "comment: x"), &*key,
         "invalid update signature: no trusted comment"},
        {"only two lines", data, feed().prehashed.substr(0, line(feed().prehashed, 2).first), &*key,
         "invalid update signature: not a minisign signature"},
        {"not base64", data, replace_line(feed().prehashed, 1, "RU!!"), &*key,
         "invalid update signature: bad signature line"},
        {"unknown algorithm", data, with_sig_bytes(feed().prehashed, 0, "XX"), &*key,
         "invalid update signature: unknown algorithm"},
        // Another key's signature carrying our key id: the id is a label, not the check.
        {"another key under our id", data, with_sig_bytes(feed().other_prehashed, 2, our_id), &*key,
         "the update signature does not match the package"},
    };
    for (const auto& c : cases) {
        auto st = fw::updater::verify_signature(*c.key, c.data, c.sig);
        // Stops at the first altered signature that is accepted, because error() below has meaning
        // only for a failed status.
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().text, c.error) << c.name;
    }
}

// Each case builds a host of its own; one process per case (ctest) keeps one
// host's late timers away from the next.
std::string case_name(const char* feed) {
    std::string n = feed;
    // Test names in GoogleTest may hold only letters, digits and underscores. The cast matters
    // because isalnum is undefined for negative char values.
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

struct DownloadCase {
    const char* feed;
    // The size the progress callback must report, empty when the server sends no length.
    std::optional<uint64_t> total;
};

class UpdaterDownload : public ::testing::TestWithParam<DownloadCase> {};

// The framework updater alone: check, download and install into a scratch file.
TEST_P(UpdaterDownload, ThePackageArrivesVerifiedWithItsProgressAndIsInstalled) {
    const auto& c = GetParam();
    // Declared before the harness, whose setup function refers to it, so it also outlives the
    // host.
    Installed installed;
    fw::Context ctx = context_for(c.feed, feed().key.config);
    // Equal to the feed's first answer and older than its second, so the first check finds nothing
    // and the second finds 1.3.0.
    ctx.config.version = "1.2.94";
    Harness h(false, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(test_options(installed.path))); },
              ctx);
    auto updater = fw::updater_for_app(h.app);
    ASSERT_TRUE(updater.ok()) << updater.error().text;
    auto none = (*updater)->check_for_update();  // the feed's first answer: the running version
    ASSERT_TRUE(none.ok()) << none.error().text;
    EXPECT_FALSE(*none);
    auto found = (*updater)->check_for_update();
    ASSERT_TRUE(found.ok()) << found.error().text;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.3.0");

    uint64_t received = 0;
    size_t chunks = 0, largest = 0;
    std::optional<uint64_t> total;
    bool finished = false;
    auto bytes = (*updater)->download_update(
        **found,
        [&](size_t len, std::optional<uint64_t> t) {
            // No progress may be reported once the finish callback has run.
            EXPECT_FALSE(finished);
            received += len;
            ++chunks;
            largest = std::max(largest, len);
            total = t;
        },
        [&] { finished = true; });
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    EXPECT_TRUE(finished);
    EXPECT_EQ(received, 300'000u);
    // With at most 16384 bytes per call, 300000 bytes take at least 19 calls; a single report at
    // the end would fail here.
    EXPECT_GT(chunks, 1u);
    EXPECT_LE(largest, 16'384u);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(*bytes, feed().package);

    ASSERT_TRUE((*updater)->install_update_package(**found, *bytes).ok());
    EXPECT_EQ(fakes::read_file(installed.path), feed().package);
    struct stat st {};
    stat(installed.path.c_str(), &st);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the new file must have
    // exactly the old executable's mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(Feeds, UpdaterDownload,
                         ::testing::Values(DownloadCase{"good", 300'000}, DownloadCase{"legacy", 300'000},
                                           DownloadCase{"chunked", std::nullopt},
                                           DownloadCase{"redirect", 300'000}),
                         [](const auto& info) { return case_name(info.param.feed); });

// The command on a whole host with the real updater: every failure leaves the
// executable as it was, writes no marker and puts the windows back.
struct FailureCase {
    const char* feed;
    Level level;
    std::string log_prefix;  // the Part's text
    std::string error;       // the updater's text, in the log and the rejection (a prefix where curl words it)
    // Set to false where the text ends in something that varies, such as curl's wording or
    // generated key ids; then only the start is compared.
    bool whole_error = true;
    // Adjusts the updater's options before the plugin is built from them; empty for cases that
    // keep the test defaults.
    std::function<void(fw::UpdaterOptions&)> options = {};
    // Configures the host with the second public key while the feed is still signed by the release
    // key.
    bool other_key = false;
};

class InstallOverHttps : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallOverHttps, FailsLeavingTheInstalledExecutableUnchanged) {
    const auto& c = GetParam();
    // Created before the host so that it is already in place for everything the host logs.
    fw::log::CaptureSink sink;
    Installed installed;
    auto options = test_options(installed.path);
    if (c.options) c.options(options);
    // The feed answers the boot check with the running version (the untrusted
    // certificate fails it), so the command makes the install attempt.
    Harness h(true, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(options)); },
              context_for(c.feed, c.other_key ? feed().other.config : feed().key.config));
    (void)h.app.emit_to_all("desktop-main-ready", nullptr);
    h.driver.settle();

    auto a = h.driver.invoke("main", "install_update");
    // Allows 20 seconds, well above the 1 to 5 second limits in test_options, so a failing
    // transfer ends by its own limit and not by this one.
    ASSERT_TRUE(h.driver.pump_until([&] { return a->done(); }, std::chrono::seconds(20)));
    h.driver.settle();
    EXPECT_FALSE(a->ok);
    ASSERT_TRUE(a->value.is_string());
    std::string text = a->value.get<std::string>();
    if (c.whole_error) EXPECT_EQ(text, c.error);
    else EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    // The log line must be the case's prefix followed by the very text the page received, so the
    // two can't drift apart.
    EXPECT_TRUE(sink.contains(c.level, "ombrel_desktop_lib", c.log_prefix + text));

    EXPECT_TRUE(installed.untouched()) << "the installed executable changed";
    auto st = load_desktop_state(h.app);
    ASSERT_TRUE(st.ok());
    // A leftover marker would record a relaunch into a version that was not installed.
    EXPECT_FALSE(st->update_relaunch_version) << "a marker was left";
    EXPECT_FALSE(h.driver.exists("splash"));
    EXPECT_TRUE(h.driver.window("main")->visible);
    auto& status = h.app.state<SplashStatus>();
    // The status has its own mutex, held here while the phase is read. The phase must be back at
    // "starting" after the failed attempt.
    std::lock_guard lk(status.mu);
    EXPECT_EQ(status.value.phase, "starting");
}

const std::string kWrongKey = "the update was signed with another key";
const std::string kDownload = "update download failed: ";
const std::string kCheck = "update check failed: ";

// The prefix shows how far each case gets: kCheck failures end at the manifest and are warnings,
// while kDownload failures come after an accepted offer and are errors. A new case needs a feed
// route of the same name in Feed.
INSTANTIATE_TEST_SUITE_P(
    Feeds, InstallOverHttps,
    ::testing::Values(
        FailureCase{"tampered", Level::Error, kDownload, "the update signature does not match the package"},
        FailureCase{"otherkey", Level::Error, kDownload, kWrongKey, false},
        FailureCase{"wrongkey", Level::Error, kDownload, kWrongKey, false, {}, true},
        FailureCase{"comment", Level::Error, kDownload, "the trusted comment of the update signature does not verify"},
        FailureCase{"truncated", Level::Error, kDownload, "transfer closed with 200000 bytes remaining to read"},
        FailureCase{"missing", Level::Error, kDownload, "Download request failed with status: 404"},
        FailureCase{"stalled", Level::Error, kDownload, "Operation too slow", false},
        FailureCase{"plain", Level::Error, kDownload, "Protocol \"http\" not supported", false},
        FailureCase{"oversize", Level::Error, kDownload, "the update package is larger than 100000 bytes", true,
                    [](fw::UpdaterOptions& o) { o.max_package_bytes = 100'000; }},
        FailureCase{"malformed", Level::Warn, kCheck, "invalid release manifest: not JSON"},
        // A feed that never answers: the stall rule, and the whole-request bound behind it.
        FailureCase{"stalledfeed", Level::Warn, kCheck, "Operation too slow", false},
        FailureCase{"stalledfeed2", Level::Warn, kCheck, "Operation timed out", false,
                    [](fw::UpdaterOptions& o) { o.stall_timeout = std::chrono::seconds(30); }},
        FailureCase{"gone", Level::Warn, kCheck, "release manifest request failed with status: 404"},
        FailureCase{"untrusted", Level::Warn, kCheck, "SSL certificate problem", false,
                    [](fw::UpdaterOptions& o) { o.ca_file.clear(); }}),
    [](const auto& info) { return case_name(info.param.feed); });

TEST(BootCheckOverHttps, AStalledFeedEndsTheCheckSoTheRevealFollows) {
    fw::log::CaptureSink sink;
    Installed installed;
    Harness h(true, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(test_options(installed.path))); },
              context_for("stalledboot", feed().key.config));
    // The check has to end by itself through the 1 second stall limit; 10 seconds is only the
    // ceiling for waiting. The ready event is sent afterwards, so the window check below covers a
    // reveal that follows a failed check.
    ASSERT_TRUE(h.driver.pump_until([&] { return h.app.state<BootUpdateGate>().boot_check_done; },
                                    std::chrono::seconds(10)));
    bool logged = false;
    // Compares only the start of each message, since the rest of the sentence is curl's own.
    for (const auto& r : sink.records())
        logged |= r.level == Level::Warn && r.message.rfind("boot update check failed: Operation too slow", 0) == 0;
    EXPECT_TRUE(logged);
    (void)h.app.emit_to_all("desktop-main-ready", nullptr);
    h.driver.settle();
    EXPECT_TRUE(h.driver.window("main")->visible);
    EXPECT_TRUE(installed.untouched());
}

}  // namespace
}  // namespace ivlo
