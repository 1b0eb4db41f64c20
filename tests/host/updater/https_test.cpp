// The updater against the loopback HTTPS feed: signatures made by the minisign
// command, the signed manifest and its record, the package download, and every
// way an install must fail while leaving the installed executable byte for byte
// as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "update_fixture.hpp"
#include "fw/runtime.hpp"
#include "fw/updater.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "state.hpp"
#include "states.hpp"
#include "updater.hpp"

namespace ivlo {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using fw::log::Level;
using testing::Harness;

// Drives the real updater against a local HTTPS server whose routes are prepared once, in Feed. A
// test picks its scenario by feed name: context_for turns the name into an endpoint with a public
// key, test_options supplies the authority and short time limits, and Installed provides a scratch
// executable. The first two tests call the verification functions directly; the later ones build a
// Harness, with the updater alone or with a whole host. A route lists its answers in request
// order, so the number of checks made before a step decides what that step sees.
const std::string kComment = fakes::release_comment("1.3.0");
constexpr uint64_t kDay = 86'400;

// One feed for the whole suite: keys, signatures and routes are made once.
struct Feed {
    // Declared first because the key and certificate makers below write into this folder while the
    // members are initialised in order. It is also destroyed last, after the server that reads
    // files from it.
    fakes::TempDir dir{"ivlo-feed"};
    fakes::Pki pki = fakes::make_pki(dir.path);
    fakes::SigningKey key = fakes::make_signing_key(dir.path, "release");
    // A complete, valid key pair that the tests normally do not configure, for signatures that are
    // well formed but not ours.
    fakes::SigningKey other = fakes::make_signing_key(dir.path, "other");
    std::string package, package_file, prehashed, legacy, other_prehashed;
    // When the routes were made, in seconds since 1970: manifests are dated from it.
    uint64_t made = fw::now_unix_ms() / 1000;
    std::unique_ptr<fakes::UpdateServer> server;

    // A package signature whose trusted comment is `comment`.
    std::string package_signed_as(const std::string& name, const std::string& comment) {
        // The signed bytes are the same package each time; only the trusted comment differs. A
        // refusal of such a signature can therefore come only from what the comment says.
        std::string file = dir.path + "/" + name;
        fakes::write_file(file, package);
        return fakes::sign(key, file, false, comment);
    }
    // The manifest's "sign" member for one published `age` days before `made` (negative: after).
    fw::Json published_days_ago(double age) {
        // The arithmetic is signed so that negative ages work: 31 days gives made minus 2,678,400
        // seconds, while -400 gives made plus 34,560,000.
        return fakes::signed_with(key, fakes::manifest_comment(std::to_string(static_cast<int64_t>(made) -
                                                                              static_cast<int64_t>(age * kDay))));
    }

    Feed() {
        // The loopback feed is reached directly whatever proxy the environment names.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
        package.resize(300'000);
        // A fixed pattern, so each run signs the same bytes, and varied enough that lost or
        // reordered chunks show. Byte 1 is 7919 >> 3 = 989, which is stored as 989 mod 256 = 221.
        for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
        package_file = dir.path + "/ivlo-1.3.0";
        fakes::write_file(package_file, package);
        // The third argument selects the signature form: false gives the prehashed one, true the
        // legacy one. The first test checks this on the results.
        prehashed = fakes::sign(key, package_file, false, kComment);
        legacy = fakes::sign(key, package_file, true, kComment);
        other_prehashed = fakes::sign(other, package_file, false, kComment);
        std::string tampered = package;
        // One bit is flipped and the length stays the same, so no size check can notice it and the
        // signature has to.
        tampered[123'456] ^= 1;
        fakes::write_file(dir.path + "/tampered", tampered);

        // The trusted comment changed after signing.
        std::string comment = prehashed;
        // The signature over the package still fits after this; what breaks is the global
        // signature, which covers the trusted comment.
        comment.replace(comment.find(kComment), kComment.size(), fakes::release_comment("9.9.9"));

        Json routes = Json::object();
        // Every host or test reads its own feed: the boot check of a host sees the
        // running version, every later check the offer of 1.3.0.
        auto offer = [&](const std::string& name, const std::string& sig, const std::string& pkg,
                         const std::string& version = "1.3.0") {
            // Two answers in order: the first names the running version, so a check finds nothing,
            // and the second carries the offer. The {{origin}} mark is left for the server to fill
            // in, since the server is made after the routes.
            routes["/" + name + "/latest.json"] =
                Json::array({{{"body", fakes::manifest("1.2.94", "{{origin}}" + pkg, sig)}},
                             {{"body", fakes::manifest(version, "{{origin}}" + pkg, sig)}}});
        };
        routes["/pkg/good"] = Json::array({{{"bodyFile", package_file}}});
        // Sent without a length, so the download has no total to report; UpdaterDownload expects
        // nullopt for it.
        routes["/pkg/chunked"] = Json::array({{{"bodyFile", package_file}, {"length", "none"}}});
        routes["/pkg/redirect"] =
            Json::array({{{"status", 302}, {"headers", {{"Location", "{{origin}}/pkg/good"}}}, {"body", "Moved"}}});
        routes["/pkg/tampered"] = Json::array({{{"bodyFile", dir.path + "/tampered"}}});
        // Ends after 100,000 of 300,000 bytes, which is where the 200,000 remaining bytes in the
        // expected error come from.
        routes["/pkg/truncated"] = Json::array({{{"bodyFile", package_file}, {"mode", "truncate"}, {"at", 100'000}}});
        routes["/pkg/missing"] = Json::array({{{"status", 404}, {"body", "no such package"}}});
        routes["/pkg/stalled"] = Json::array({{{"bodyFile", package_file}, {"mode", "stall"}, {"at", 50'000}}});
        // A redirect from HTTPS to plain HTTP. The expected error is about the protocol, so the
        // updater must refuse the scheme itself and not merely fail to connect.
        routes["/pkg/plain"] =
            Json::array({{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/pkg/good"}}}, {"body", ""}}});
        // These four serve the same sound offer. What sets them apart is on the client's side: the
        // key it trusts, its size limit or its certificate authority.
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
        // Packages whose signatures verify but name another release than the one offered.
        offer("relabelled", package_signed_as("for-1.2.0", fakes::release_comment("1.2.0")), "/pkg/good", "9.9.9");
        // Manifest and signature agree on 1.2.0, which is below the running 1.2.94. The version
        // comparison alone has to turn it down, and it does so before a download.
        offer("older", package_signed_as("older", fakes::release_comment("1.2.0")), "/pkg/good", "1.2.0");
        offer("otherplatform", package_signed_as("windows", fakes::release_comment("1.3.0", "windows-x86_64")),
              "/pkg/good");
        offer("otherproduct", package_signed_as("other-product", "product=Ovlo platform=linux-x86_64 version=1.3.0"),
              "/pkg/good");
        offer("nameless", package_signed_as("nameless", "ivlo test release 1.3.0"), "/pkg/good");
        // Manifests: unsigned, signed by another key, a signature of other bytes, no
        // publication time, and dated too long before the newest one accepted.
        auto manifests = [&](const std::string& name, const Json& sig_member) {
            // Both answers get the same signature member, so the boot check and the command's own
            // check meet the same defect.
            auto& list = routes["/" + name + "/latest.json"] = Json::array();
            for (const char* v : {"1.2.94", "1.3.0"}) {
                Json r = {{"body", fakes::manifest(v, "{{origin}}/pkg/good", prehashed)}};
                r.update(sig_member);
                list.push_back(r);
            }
        };
        // A null signer makes the signature request fail with 404, unlike an absent member, with
        // which the offers above still verify.
        manifests("unsigned", {{"sign", nullptr}});
        manifests("manifestkey", {{"sign", fakes::signed_with(other)}});
        // Signed with the right key and a proper publication comment, but over other bytes, so
        // that only the comparison with the manifest body can fail.
        fakes::write_file(dir.path + "/other-manifest", "{}");
        manifests("manifestbytes", {{"minisig", fakes::sign(key, dir.path + "/other-manifest", false,
                                                            fakes::manifest_comment(std::to_string(made)))}});
        manifests("manifestundated", {{"sign", fakes::signed_with(key, "timestamp:1766000000")}});
        manifests("manifestold", {{"sign", published_days_ago(31)}});
        // One manifest of the running version per record case, dated as the case says.
        for (auto [name, age] : {std::pair{"fresh", 0.0},
                                 {"month", 30.0},
                                 {"frozen", 61.0},
                                 {"quiet", 59.0},
                                 {"ahead", -400.0},
                                 {"stale", 31.0}})
            routes[std::string("/record-") + name + "/latest.json"] =
                Json::array({{{"body", fakes::manifest("1.2.94", "{{origin}}/pkg/good", prehashed)},
                              {"sign", published_days_ago(age)}}});
        // The second answer has a doubled comma and is not JSON. The command's check receives it,
        // because the boot check has used up the first one.
        routes["/malformed/latest.json"] = Json::array({{{"body", "{}"}}, {{"body", "{\"version\": \"1.3.0\",,}"}}});
        // Two feeds with equal answers, one for the stall rule and one for the whole-request
        // limit, so neither case uses up the other's answers.
        for (const char* name : {"/stalledfeed/latest.json", "/stalledfeed2/latest.json"})
            routes[name] = Json::array({{{"body", "{\"version\":\"1.2.94\"}"}}, {{"mode", "stall"}}});
        // Stalls from the first request on, so the boot check itself is what hangs.
        routes["/stalledboot/latest.json"] = Json::array({{{"mode", "stall"}}});
        routes["/gone/latest.json"] = Json::array({{{"body", "{}"}}, {{"status", 404}, {"body", "gone"}}});
        // Created last because it takes the finished routes. The key is passed along for answers
        // without a sign member of their own, which the tests expect to verify under it.
        server = std::make_unique<fakes::UpdateServer>(pki, routes, dir.path, &key);
    }
};

Feed& feed() {
    // Built on first use, not at program start, so listing the tests makes no keys. Parameter
    // tables hold plain feed names for the same reason.
    static Feed f;  // shared by the suite
    return f;
}

// The host's own settings (its record of manifests in the desktop state), with the feed's authority.
fw::UpdaterOptions test_options(const std::string& executable) {
    // Starting from the host's own options keeps its other settings under test; only the
    // authority, the time limits and the target file are replaced.
    fw::UpdaterOptions o = updater_options();
    o.ca_file = feed().pki.ca;
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.manifest_timeout = std::chrono::milliseconds(2000);
    // Shorter than the 2 second manifest limit, so a silent feed ends by the stall rule first. A
    // case that wants the other limit has to raise this one.
    o.stall_timeout = std::chrono::seconds(1);
    o.executable = executable;
    return o;
}

fw::Context context_for(const std::string& feed_name, const std::string& pubkey) {
    // The key is a parameter separate from the feed name, so that a host can be made to trust a
    // key the feed was not signed with.
    fw::Context ctx = generated_context();
    ctx.config.facilities["updater"] = {{"endpoints", {feed().server->origin() + "/" + feed_name + "/latest.json"}},
                                        {"pubkey", pubkey}};
    return ctx;
}

// The desktop state file an earlier run left with its record of the newest manifest.
void write_accepted(double days_ago) {
    // Call this before the Harness is built, because it stands for what an earlier run left
    // behind. Unlike published_days_ago it casts to an unsigned type, so days_ago must not be
    // negative. For 2.0 the record is made minus 172,800 seconds.
    Json state = {{"updateManifestPublishedAt", feed().made - static_cast<uint64_t>(days_ago * kDay)}};
    // XDG_CONFIG_HOME must be set, since a std::string cannot be built from a null pointer.
    fakes::write_file(std::string(std::getenv("XDG_CONFIG_HOME")) + "/Ombrel/desktop-state.json", state.dump(2));
}

// An "installed" executable in a folder of its own.
struct Installed {
    fakes::TempDir dir{"ivlo-installed"};
    std::string path = dir.path + "/ivlo";
    // Remembered so that a file replaced by another with equal content is still noticed.
    ino_t inode = 0;
    Installed() {
        fakes::write_file(path, "#!old build\n");
        chmod(path.c_str(), 0755);
        struct stat st {};
        stat(path.c_str(), &st);
        inode = st.st_ino;
    }
    // Three conditions together: the same inode, the same content, and exactly one entry in the
    // folder. The last one catches a temporary file that a failed install left beside the
    // executable.
    bool untouched() const {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && st.st_ino == inode && fakes::read_file(path) == "#!old build\n" &&
               std::distance(fs::directory_iterator(dir.path), {}) == 1;
    }
};

// Each case expects an exact error text, not just a refusal, so an alteration that is caught by
// the wrong check fails as well.
TEST(MinisignSignatures, BothFormsVerifyAndEveryAlterationIsRefused) {
    auto key = fw::updater::parse_public_key(feed().key.config);
    ASSERT_TRUE(key.ok()) << key.error().text;
    const std::string& data = feed().package;
    for (const auto* sig : {&feed().prehashed, &feed().legacy}) {
        auto comment = fw::updater::verify_signature(*key, data, *sig);
        ASSERT_TRUE(comment.ok()) << comment.error().text;
        EXPECT_EQ(*comment, kComment);
    }
    // The signature line is base64 and starts with the two algorithm letters: "ED" encodes to a
    // text beginning RU, "Ed" to one beginning RW.
    EXPECT_EQ(feed().prehashed.substr(feed().prehashed.find('\n') + 1, 2), "RU") << "not the prehashed form";
    EXPECT_EQ(feed().legacy.substr(feed().legacy.find('\n') + 1, 2), "RW") << "not the legacy form";

    // Offset and length of line n, counted from 0: untrusted comment, signature, trusted comment,
    // global signature.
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
        // Swapping one letter for A, or A for B, changes the decoded bytes and still leaves valid
        // base64. The bound keeps the change away from the end of the line, where padding may
        // stand. Position 40 in the signature line falls in decoded byte 30, well past the key id.
        sig[b + std::min(at, len - 3)] = sig[b + std::min(at, len - 3)] == 'A' ? 'B' : 'A';
        return sig;
    };
    // The signature line's bytes with `bytes` written at `at`.
    auto with_sig_bytes = [&](std::string sig, size_t at, const std::string& bytes) {
        auto [b, len] = line(sig, 1);
        auto raw = fw::updater::base64_decode(sig.substr(b, len));
        // The decoded line is two algorithm bytes, eight key id bytes and then the signature.
        // Offset 0 therefore changes the algorithm and offset 2 the key id, and the total length
        // stays the same.
        raw->replace(at, bytes.size(), bytes);
        return sig.replace(b, len, fakes::base64(*raw));
    };
    const std::string our_id = fw::updater::base64_decode(feed().prehashed.substr(line(feed().prehashed, 1).first,
                                                                                  line(feed().prehashed, 1).second))
                                   ->substr(2, 8);
    std::string tampered = data;
    tampered[0] ^= 0x20;
    auto other = fw::updater::parse_public_key(feed().other.config);
    ASSERT_TRUE(other.ok());

    struct Case {
        const char* name;
        std::string data, sig;
        // Points at the keys parsed above, which live until the end of the test.
        const fw::updater::PublicKey* key;
        std::string error;
        // Changes what the messages speak of, the update or the release manifest, as the last
        // three rows show.
        fw::updater::Signed what = fw::updater::Signed::Package;
    };
    // The id found in the signature comes first and the id of the key being checked with second.
    // The row signs with key and verifies with other.
    const std::string wrong_key = "the update was signed with another key (key id " +
                                  fw::updater::key_id_text(key->key_id) + ", expected " +
                                  fw::updater::key_id_text(other->key_id) + ")";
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
        // The same checks over a manifest say so.
        {"manifest changed", tampered, feed().prehashed, &*key,
         "the release manifest signature does not match the manifest", fw::updater::Signed::Manifest},
        {"manifest comment changed", data, replace_line(feed().prehashed, 2, "trusted comment: forged"), &*key,
         "the trusted comment of the release manifest signature does not verify", fw::updater::Signed::Manifest},
        {"manifest not signed", data, "not found", &*key,
         "invalid release manifest signature: not a minisign signature", fw::updater::Signed::Manifest},
    };
    for (const auto& c : cases) {
        auto st = fw::updater::verify_signature(*c.key, c.data, c.sig, c.what);
        // An ASSERT, because the next line reads the error, which a successful result does not
        // have.
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().text, c.error) << c.name;
    }
}

// The trusted comments in their exact forms, and what a verified one must name.
TEST(TrustedComments, OnlyThisProductsReleaseOfTheOfferedVersionAndARecentManifestPass) {
    using fw::updater::check_manifest;
    using fw::updater::check_release;
    const auto current = *fw::updater::parse_version("1.2.94");
    // Expected whenever the comment's shape is off: a trailing or doubled space, swapped fields,
    // an extra field or an empty version. Parsing is exact, so a comment with unknown additions is
    // refused as a whole.
    const std::string not_a_release = "the update's signature does not name a release (product, platform and version)";
    struct Release {
        std::string comment, offered, error;  // error empty: accepted
    } releases[] = {
        {"product=Ivlo platform=linux-x86_64 version=1.3.0", "1.3.0", ""},
        {fw::updater::release_comment("Ivlo", "linux-x86_64", "1.3.0"), "1.3.0", ""},
        {"product=Ivlo platform=linux-x86_64 version=1.3.0 ", "1.3.0", not_a_release},
        {"product=Ivlo  platform=linux-x86_64 version=1.3.0", "1.3.0", not_a_release},
        {"platform=linux-x86_64 product=Ivlo version=1.3.0", "1.3.0", not_a_release},
        {"product=Ivlo platform=linux-x86_64 version=1.3.0 channel=beta", "1.3.0", not_a_release},
        {"product=Ivlo platform=linux-x86_64 version=", "1.3.0", not_a_release},
        {"product=ivlo platform=linux-x86_64 version=1.3.0", "1.3.0",
         "the update is signed for another product (ivlo)"},
        {"product=Ivlo platform=linux-aarch64 version=1.3.0", "1.3.0",
         "the update is signed for another platform (linux-aarch64, expected linux-x86_64)"},
        {"product=Ivlo platform=linux-x86_64 version=1.3.0+b7", "1.3.0",
         "the update is signed for version 1.3.0+b7, not the offered 1.3.0"},
        {"product=Ivlo platform=linux-x86_64 version=1.2.94", "1.2.94",
         "the update's version 1.2.94 is not newer than the running one"},
        {"product=Ivlo platform=linux-x86_64 version=1.3.0-rc.1", "1.3.0-rc.1", ""},
    };
    for (const auto& r : releases) {
        // Versions are matched with the offer as text: 1.3.0+b7 is refused for an offered 1.3.0,
        // although semantic versioning ranks the two alike. Product names are case-sensitive. The
        // comparison with the running version is separate, so 1.2.94 matches its offer and is
        // still turned down, while 1.3.0-rc.1 counts as newer.
        auto st = check_release(r.comment, "Ivlo", "linux-x86_64", r.offered, current);
        if (r.error.empty()) {
            EXPECT_TRUE(st.ok()) << r.comment << ": " << st.error().text;
        } else {
            ASSERT_FALSE(st.ok()) << r.comment;
            EXPECT_EQ(st.error().text, r.error) << r.comment;
        }
    }

    // The limit is exact to the second. Thirty days before this is 1,763,408,000, which passes;
    // one second earlier is refused with the two dates spelled out.
    const uint64_t newest = 1'766'000'000;
    // Also expected for numbers that are not in plain form: a leading zero, a minus sign, or
    // twenty nines, which do not fit into 64 bits.
    const std::string undated = "the release manifest's signature does not name its publication time";
    struct Manifest {
        std::string comment;
        std::optional<uint64_t> newest_accepted;
        std::string error;  // empty: accepted
    } manifests[] = {
        {"product=Ivlo published=1766000000", std::nullopt, ""},
        {fw::updater::manifest_comment("Ivlo", newest - 30 * kDay), newest, ""},
        {fw::updater::manifest_comment("Ivlo", newest - 30 * kDay - 1), newest,
         "the release manifest was published at 2025-11-17 19:33:19 UTC, more than 30 days before the newest one "
         "accepted (2025-12-17 19:33:20 UTC)"},
        {fw::updater::manifest_comment("Ivlo", newest + kDay), newest, ""},
        {"product=Ivlo published=01766000000", std::nullopt, undated},
        {"product=Ivlo published=-1", std::nullopt, undated},
        {"product=Ivlo published=99999999999999999999", std::nullopt, undated},
        {"timestamp:1766000000\tfile:latest.json", std::nullopt, undated},
        {"product=Ivlo platform=linux-x86_64 version=1.3.0", std::nullopt, undated},
        {"product=Ovlo published=1766000000", std::nullopt,
         "the release manifest is signed for another product (Ovlo)"},
    };
    for (const auto& m : manifests) {
        auto r = check_manifest(m.comment, "Ivlo", m.newest_accepted);
        if (m.error.empty()) {
            EXPECT_TRUE(r.ok()) << m.comment << ": " << r.error().text;
        } else {
            ASSERT_FALSE(r.ok()) << m.comment;
            EXPECT_EQ(r.error().text, m.error) << m.comment;
        }
    }
    // An accepted manifest yields its publication time as the result, not just a yes.
    EXPECT_EQ(*check_manifest("product=Ivlo published=1766000000", "Ivlo", std::nullopt), newest);

    // The suffix belongs to the path, so it goes in front of a query string, not at the end of the
    // URL.
    EXPECT_EQ(fw::updater::manifest_signature_url("https://dl.example/desktop/latest.json"),
              "https://dl.example/desktop/latest.json.minisig");
    EXPECT_EQ(fw::updater::manifest_signature_url("https://dl.example/latest.json?channel=stable"),
              "https://dl.example/latest.json.minisig?channel=stable");
}

// The record of the newest manifest accepted, in the desktop state: raised by a newer
// one (never past the clock), kept against an older one, read again at the next start.
struct RecordCase {
    const char* feed;  // a manifest of the running version dated as the Feed says
    // Days before made at which an earlier run's record is dated; nullopt starts the host with no
    // record.
    std::optional<double> accepted_days_ago;
    bool accepted;
    // What the record must say after the check, again in days before made. For a refused manifest
    // this equals the earlier record, which shows that a refusal changes nothing.
    double kept_days_ago;
    bool frozen;
};

class ManifestRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ManifestRecord, AManifestIsWeighedAgainstTheNewestAcceptedAndAStaleFeedIsLogged) {
    const auto& c = GetParam();
    fw::log::CaptureSink sink;
    // Has to come before the Harness, so that the host starts with the record in place.
    if (c.accepted_days_ago) write_accepted(*c.accepted_days_ago);
    Installed installed;
    Harness h(
        false, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(test_options(installed.path))); },
        context_for(std::string("record-") + c.feed, feed().key.config));
    auto updater = fw::updater_for_app(h.app);
    ASSERT_TRUE(updater.ok()) << updater.error().text;
    auto found = (*updater)->check_for_update();
    ASSERT_EQ(found.ok(), c.accepted) << (found.ok() ? "accepted" : found.error().text);
    // The manifest names the running version, so even an accepted one offers no update.
    if (found.ok()) { EXPECT_FALSE(*found); }

    auto st = load_desktop_state(h.app);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->update_manifest_published_at);
    // For "stale" with a record 2 days old, the manifest is 31 - 2 = 29 days behind it: accepted,
    // and the record stays at 2 days. With a record of 0 days the gap is 31, and the manifest is
    // refused.
    const auto expected = static_cast<double>(feed().made) - c.kept_days_ago * kDay;
    // The clock has moved on since the feed was made, by the suite's run so far.
    EXPECT_NEAR(static_cast<double>(*st->update_manifest_published_at), expected, 900.0);
    EXPECT_EQ(sink.contains_text("update feed possibly frozen"), c.frozen);
    if (c.frozen) {
        EXPECT_TRUE(sink.contains(Level::Warn, "fw::updater",
                                  "update feed possibly frozen: its newest release manifest was signed 61 days ago"));
    }
}

// The index is part of each name because "stale" appears twice and test names must differ.
INSTANTIATE_TEST_SUITE_P(
    Feeds, ManifestRecord,
    ::testing::Values(RecordCase{"fresh", std::nullopt, true, 0, false},
                      // Up to 30 days older than the newest accepted passes and lowers nothing.
                      RecordCase{"month", 0.0, true, 0, false}, RecordCase{"stale", 0.0, false, 0, false},
                      RecordCase{"stale", 2.0, true, 2, false},
                      // Dated ahead of the clock: kept as of now, so the real next one still passes.
                      RecordCase{"ahead", 1.0, true, 0, false}, RecordCase{"quiet", std::nullopt, true, 59, false},
                      RecordCase{"frozen", std::nullopt, true, 61, true}),
    [](const auto& info) { return std::string(info.param.feed) + "_" + std::to_string(info.index); });

// A test build's key file stands in for the configured key: manifests and packages
// are checked against it alone.
TEST(UpdaterKeyFile, ReplacesTheConfiguredKey) {
    // The context configures the other key throughout, so the first check can pass only if the
    // file's key has taken its place. The second uses the configured key's own file and is
    // refused, since the feed is not signed with it.
    Installed installed;
    auto check = [&](const std::string& file) {
        auto options = test_options(installed.path);
        options.pubkey_file = file;
        Harness h(
            false, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(options)); },
            context_for("record-fresh", feed().other.config));
        auto updater = fw::updater_for_app(h.app);
        // Either step may report the problem, and both texts are returned the same way, so the
        // expectations don't depend on when the key file is read.
        if (!updater.ok()) return updater.error().text;
        auto found = (*updater)->check_for_update();
        return found.ok() ? std::string("accepted") : found.error().text;
    };
    EXPECT_EQ(check(feed().key.pub_file), "accepted");
    EXPECT_EQ(check(feed().other.pub_file).rfind("the release manifest was signed with another key", 0), 0u);
    const std::string missing = feed().dir.path + "/no-such.pub";
    // A key file that cannot be read is an error; the updater does not fall back to the configured
    // key.
    EXPECT_EQ(check(missing), "the update key " + missing + " could not be read");
}

// Each case builds a host of its own; one process per case (ctest) keeps one
// host's late timers away from the next.
std::string case_name(const char* feed) {
    // GoogleTest accepts only letters, digits and underscores in parameter names. The cast is
    // needed because isalnum is undefined for negative char values.
    std::string n = feed;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

struct DownloadCase {
    const char* feed;
    // The length the progress callback must report; nullopt where the server announces none.
    std::optional<uint64_t> total;
};

class UpdaterDownload : public ::testing::TestWithParam<DownloadCase> {};

// The framework updater alone: check, download and install into a scratch file.
TEST_P(UpdaterDownload, ThePackageArrivesVerifiedWithItsProgressAndIsInstalled) {
    const auto& c = GetParam();
    Installed installed;
    fw::Context ctx = context_for(c.feed, feed().key.config);
    // Pinned to the version in the feed's first answer, so the first check finds nothing whatever
    // version the generated context carries.
    ctx.config.version = "1.2.94";
    Harness h(
        false, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(test_options(installed.path))); }, ctx);
    auto updater = fw::updater_for_app(h.app);
    ASSERT_TRUE(updater.ok()) << updater.error().text;
    auto none = (*updater)->check_for_update();  // the feed's first answer: the running version
    ASSERT_TRUE(none.ok()) << none.error().text;
    EXPECT_FALSE(*none);
    // The second request gets the second answer, the offer. Without the check before it, this one
    // would still see the running version.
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
            // No chunk may arrive after the finished callback.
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
    EXPECT_GT(chunks, 1u);
    // Matches curl's usual write size of 16 KiB. The 300,000 bytes therefore take at least 19
    // calls, so progress is reported along the way and not once at the end.
    EXPECT_LE(largest, 16'384u);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(*bytes, feed().package);

    ASSERT_TRUE((*updater)->install_update_package(**found, *bytes).ok());
    EXPECT_EQ(fakes::read_file(installed.path), feed().package);
    struct stat st {};
    stat(installed.path.c_str(), &st);
    // The new file must keep the 0755 that Installed set, or the program could not be started
    // again. The mask removes the file type bits before the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The redirect case also expects 300,000, so the total has to come from the final answer and not
// from the short body of the 302.
INSTANTIATE_TEST_SUITE_P(Feeds, UpdaterDownload,
                         ::testing::Values(DownloadCase{"good", 300'000}, DownloadCase{"legacy", 300'000},
                                           DownloadCase{"chunked", std::nullopt}, DownloadCase{"redirect", 300'000}),
                         [](const auto& info) { return case_name(info.param.feed); });

// The command on a whole host with the real updater: every failure leaves the
// executable as it was, writes no marker and puts the windows back.
struct FailureCase {
    const char* feed;
    // Tells the outcomes apart in the log: Error for a failed download, Warn for a failed check,
    // Info when there was simply nothing to install.
    Level level;
    std::string log_prefix;  // the Part's text
    std::string error;       // the updater's text, in the log and the rejection (a prefix where curl words it)
    // False where the text goes on with something the table does not fix, such as curl's wording,
    // key ids or a date; then only the beginning is compared.
    bool whole_error = true;
    // Adjusts the options after test_options has filled them and before the host is built.
    std::function<void(fw::UpdaterOptions&)> options = {};
    // Makes the host trust the second key while the feed stays signed with the first.
    bool other_key = false;
    // Before the host starts: an earlier run accepted a manifest dated this many days before the feed's.
    std::optional<double> accepted_days_ago = std::nullopt;
};

class InstallOverHttps : public ::testing::TestWithParam<FailureCase> {};

// Boots a host, lets its own check finish, invokes install_update and expects a rejection. The
// rejection text must appear in the log behind the case's prefix, and afterwards the file, the
// stored state and the windows must be as they were before the attempt.
TEST_P(InstallOverHttps, FailsLeavingTheInstalledExecutableUnchanged) {
    const auto& c = GetParam();
    fw::log::CaptureSink sink;
    Installed installed;
    auto options = test_options(installed.path);
    if (c.options) c.options(options);
    if (c.accepted_days_ago) write_accepted(*c.accepted_days_ago);
    // The feed answers the boot check with the running version, so the command
    // makes the install attempt.
    Harness h(
        true, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(options)); },
        context_for(c.feed, c.other_key ? feed().other.config : feed().key.config));
    // The boot check must be over before the command runs, because it takes the feed's first
    // answer. Otherwise the command could receive the running version and never reach the failure
    // under test.
    ASSERT_TRUE(
        h.driver.pump_until([&] { return h.app.state<BootUpdateGate>().boot_check_done; }, std::chrono::seconds(20)));
    (void)h.app.emit_to_all("desktop-main-ready", nullptr);
    h.driver.settle();

    auto a = h.driver.invoke("main", "install_update");
    // The command finishes asynchronously, so the loop has to be pumped until it does. The 20
    // seconds leave room for the 1 and 2 second limits of the stalled feeds.
    ASSERT_TRUE(h.driver.pump_until([&] { return a->done(); }, std::chrono::seconds(20)));
    h.driver.settle();
    EXPECT_FALSE(a->ok);
    ASSERT_TRUE(a->value.is_string());
    // The rejection value is the plain error text without the log prefix, which is added back for
    // the log check below.
    std::string text = a->value.get<std::string>();
    if (c.whole_error) EXPECT_EQ(text, c.error);
    else EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_TRUE(sink.contains(c.level, "ombrel_desktop_lib", c.log_prefix + text));

    EXPECT_TRUE(installed.untouched()) << "the installed executable changed";
    auto st = load_desktop_state(h.app);
    ASSERT_TRUE(st.ok());
    // A relaunch version left here would claim an update that was never installed.
    EXPECT_FALSE(st->update_relaunch_version) << "a marker was left";
    EXPECT_FALSE(h.driver.exists("splash"));
    EXPECT_TRUE(h.driver.window("main")->visible);
    auto& status = h.app.state<SplashStatus>();
    // The status is shared state with its own mutex, which is held while the phase is read. The
    // phase must be back at its starting value.
    std::lock_guard lk(status.mu);
    EXPECT_EQ(status.value.phase, "starting");
}

const std::string kWrongKey = "the update was signed with another key";
// The prefix shows how far the attempt got. A fault in the manifest or its signature stops the
// check, before a package is requested; a fault in the package or its signature appears only
// during the download.
const std::string kDownload = "update download failed: ";
const std::string kCheck = "update check failed: ";

// Some rows depend on numbers set elsewhere. "manifestold" is dated 31 days back and meets a
// record of 0 days, one day over the limit. "oversize" lowers the limit to 100,000 bytes for a
// package of 300,000. "stalledfeed2" raises the stall limit to 30 seconds, so the 2 second request
// limit ends it instead.
INSTANTIATE_TEST_SUITE_P(
    Feeds, InstallOverHttps,
    ::testing::Values(
        FailureCase{"tampered", Level::Error, kDownload, "the update signature does not match the package"},
        FailureCase{"otherkey", Level::Error, kDownload, kWrongKey, false},
        // A host that trusts another key already refuses the feed's manifest.
        FailureCase{
            "wrongkey", Level::Warn, kCheck, "the release manifest was signed with another key", false, {}, true},
        FailureCase{"comment", Level::Error, kDownload, "the trusted comment of the update signature does not verify"},
        FailureCase{"truncated", Level::Error, kDownload, "transfer closed with 200000 bytes remaining to read"},
        FailureCase{"missing", Level::Error, kDownload, "Download request failed with status: 404"},
        FailureCase{"stalled", Level::Error, kDownload, "Operation too slow", false},
        FailureCase{"plain", Level::Error, kDownload, "Protocol \"http\" not supported", false},
        FailureCase{"oversize", Level::Error, kDownload, "the update package is larger than 100000 bytes", true,
                    [](fw::UpdaterOptions& o) { o.max_package_bytes = 100'000; }},
        // A signature that verifies, for another release than the one offered.
        FailureCase{"relabelled", Level::Error, kDownload,
                    "the update is signed for version 1.2.0, not the offered 9.9.9"},
        FailureCase{"otherplatform", Level::Error, kDownload,
                    "the update is signed for another platform (windows-x86_64, expected linux-x86_64)"},
        FailureCase{"otherproduct", Level::Error, kDownload, "the update is signed for another product (Ovlo)"},
        FailureCase{"nameless", Level::Error, kDownload,
                    "the update's signature does not name a release (product, platform and version)"},
        // Signed for what the manifest says, but older than what runs: nothing is offered.
        FailureCase{"older", Level::Info, "install requested but ", "no update available"},
        FailureCase{"unsigned", Level::Warn, kCheck, "release manifest signature request failed with status: 404"},
        FailureCase{"manifestkey", Level::Warn, kCheck, "the release manifest was signed with another key (key id ",
                    false},
        FailureCase{"manifestbytes", Level::Warn, kCheck, "the release manifest signature does not match the manifest"},
        FailureCase{"manifestundated", Level::Warn, kCheck,
                    "the release manifest's signature does not name its publication time"},
        FailureCase{
            "manifestold", Level::Warn, kCheck, "the release manifest was published at ", false, {}, false, 0.0},
        FailureCase{"malformed", Level::Warn, kCheck, "invalid release manifest: not JSON"},
        // A feed that never answers: the stall rule, and the whole-request bound behind it.
        FailureCase{"stalledfeed", Level::Warn, kCheck, "Operation too slow", false},
        FailureCase{"stalledfeed2", Level::Warn, kCheck, "Operation timed out", false,
                    [](fw::UpdaterOptions& o) { o.stall_timeout = std::chrono::seconds(30); }},
        FailureCase{"gone", Level::Warn, kCheck, "release manifest request failed with status: 404"},
        FailureCase{"untrusted", Level::Warn, kCheck, "SSL certificate problem", false,
                    [](fw::UpdaterOptions& o) { o.ca_file.clear(); }}),
    [](const auto& info) { return case_name(info.param.feed); });

// The window's reveal waits for the boot check, so a feed that never answers must not hold it up.
// The stall limit of 1 second ends the check well inside the 10 seconds allowed here.
TEST(BootCheckOverHttps, AStalledFeedEndsTheCheckSoTheRevealFollows) {
    fw::log::CaptureSink sink;
    Installed installed;
    Harness h(
        true, [&](fw::Builder& b) { b.plugin(std::make_shared<fw::HttpUpdater>(test_options(installed.path))); },
        context_for("stalledboot", feed().key.config));
    ASSERT_TRUE(
        h.driver.pump_until([&] { return h.app.state<BootUpdateGate>().boot_check_done; }, std::chrono::seconds(10)));
    bool logged = false;
    // The records are searched by prefix because the rest of the message is curl's own wording.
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
