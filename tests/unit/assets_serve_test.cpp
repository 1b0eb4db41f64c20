// Serving app://localhost from an asset table, through the framework's app
// protocol on the headless backend: fallbacks, policy header, content types.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "assets_support.hpp"
#include "context/context.hpp"
#include "context/csp.hpp"
#include "context/serve.hpp"
#include "fw/codec.hpp"
#include "fw/log.hpp"
#include "harness.hpp"

namespace {

using ivlo::testing::fixture_assets;

// Returns the value of the first header whose name matches exactly, case included. A missing
// header and an empty value both come back as "", so callers test empty() to ask whether a page
// policy was sent.
std::string header(const fw::AssetResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

// The sources of one directive in a policy header.
std::vector<std::string> sources(const std::string& policy, const std::string& directive) {
    // The result is empty both when the directive is absent and when it lists no sources. For
    // "default-src 'self'; script-src 'self' https:" and script-src, the first part ends at 18,
    // the scan resumes at 20, and the result is 'self' and https:.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < policy.size()) {
        // The separator is a semicolon plus one space. A bare ";" would not split, and the next
        // directive's name would be read as a source of this one.
        size_t end = policy.find("; ", at);
        std::string part = policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::istringstream words(part);
        std::string name, w;
        words >> name;
        if (name == directive)
            while (words >> w) out.push_back(w);
        // The last directive has no separator after it. Without this break, npos + 2 would wrap
        // round to 1 and the scan would start over.
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

// One request and the asset expected to answer it. The request and the asset path differ where the
// server decodes, strips or falls back.
struct ServeCase {
    const char* request;
    int status;
    const char* asset;  // whose bytes the body must be
    const char* type;
};

// Drives the provider held by the app's context rather than a server built in the test, so the
// wiring from context to asset server is covered as well.
TEST(AssetServing, RequestsOnTheHeadlessAppProtocol) {
    ivlo::testing::Harness h(true, {}, ivlo::generated_context(fixture_assets()));
    auto& provider = *h.app.context().assets;
    // The rows show the fallbacks: "/floating" finds "/floating.html", "/docs" finds
    // "/docs/index.html", and an unknown route gets "/index.html" with status 200, not 404. Lookup
    // is case-sensitive, so "/ASSETS/MAIN-ABC.JS" ends at the index page too. "/%69ndex.html"
    // would reach that page by fallback even if left undecoded; "/notes%20file.txt" is the row
    // that proves decoding. Likewise "/splash.html#x" proves that the fragment is dropped.
    const ServeCase cases[] = {
        {"/", 200, "/index.html", "text/html"},
        {"/index.html", 200, "/index.html", "text/html"},
        {"", 200, "/index.html", "text/html"},
        {"/floating", 200, "/floating.html", "text/html"},
        {"/floating/", 200, "/floating.html", "text/html"},
        {"/docs", 200, "/docs/index.html", "text/html"},
        {"/workspace/items/42", 200, "/index.html", "text/html"},
        {"/index.html?settings=1#top", 200, "/index.html", "text/html"},
        {"/splash.html#x", 200, "/splash.html", "text/html"},
        {"app://localhost/splash.html", 200, "/splash.html", "text/html"},
        {"/ASSETS/MAIN-ABC.JS", 200, "/index.html", "text/html"},
        {"/%69ndex.html", 200, "/index.html", "text/html"},
        {"/notes%20file.txt", 200, "/notes file.txt", "text/plain"},
        {"/%zz", 200, "/index.html", "text/html"},
        {"/assets/main-AbC.js", 200, "/assets/main-AbC.js", "text/javascript"},
        {"/assets/style-Q1.css", 200, "/assets/style-Q1.css", "text/css"},
        {"/assets/empty.wasm", 200, "/assets/empty.wasm", "application/wasm"},
        {"/.well-known/apple-app-site-association", 200, "/.well-known/apple-app-site-association", "application/json"},
        {"/.well-known/assetlinks.json", 200, "/.well-known/assetlinks.json", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = provider.serve(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.mime_type, c.type);
        // This holds for pages as well, so the pages named above must be valid UTF-8: invalid
        // bytes in a page are replaced before it is sent.
        EXPECT_EQ(r.body, fixture_assets().get(c.asset).value());
        bool page = std::string(c.asset).ends_with(".html");
        std::string csp = header(r, "Content-Security-Policy");
        EXPECT_EQ(!csp.empty(), page) << "only pages carry the policy";
        if (!page) continue;
        // The global hashes in table order, then the page's own.
        auto expected = fixture_assets().hash_sources(c.asset);
        auto script = sources(csp, "script-src");
        // Must stop the test on failure, because the next check steps back expected.size() places
        // from the end of script.
        ASSERT_GE(script.size(), expected.size());
        // The policy's own sources come first in script-src, so the hashes are compared with its
        // tail.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), script.end() - expected.size()));
        // A hash source has 53 characters and gets one space before it, hence 54 per hash. Two
        // hashes lengthen the policy by 108. An exact length also shows that no nonce and no other
        // source was added.
        EXPECT_EQ(csp.size(), ivlo::content_security_policy().size() + 54 * expected.size());
    }
}

TEST(AssetServing, RootAndIndexCarryTheSameHashesAndStylesStayAsWritten) {
    ivlo::AssetServer server(fixture_assets());
    auto root = server.serve("/"), index = server.serve("/index.html"), splash = server.serve("/splash.html");
    // Equal headers from two separate requests also mean that the index page's policy holds no
    // random nonce.
    EXPECT_EQ(header(root, "Content-Security-Policy"), header(index, "Content-Security-Policy"));
    // Browsers ignore 'unsafe-inline' in a directive that also holds a hash or nonce, so one extra
    // source here would block the inline styles.
    EXPECT_EQ(sources(header(index, "Content-Security-Policy"), "style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "https:"}));
    // Pages differ only in their own inline-script hashes.
    auto a = sources(header(index, "Content-Security-Policy"), "script-src");
    auto b = sources(header(splash, "Content-Security-Policy"), "script-src");
    // The index page has one inline script and the splash page has none, so the lists differ by
    // one hash. The shared sources and global hashes come first, which makes the shorter list a
    // prefix of the longer.
    EXPECT_EQ(a.size(), b.size() + 1);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
}

TEST(AssetServing, NothingToFallBackOnIsA500NamingTheAsset) {
    // The sink has to exist before the request, since it is the request that writes the log line
    // checked below.
    fw::log::CaptureSink sink;
    // The table has no "/index.html", so the last fallback has nothing to return.
    ivlo::testing::OwnedTable owned({{"/app.js", "1"}, {"/floating.html", "<p>f</p>"}});
    ivlo::AssetServer server(owned.table);
    auto r = server.serve("/missing/page");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("/missing/page"), std::string::npos);
    EXPECT_TRUE(sink.contains_text("/missing/page"));
    // The failure belongs to the one request: the same server still resolves "/floating" through
    // the ".html" fallback.
    EXPECT_EQ(server.serve("/floating").status, 200);
}

// An asset that is found but cannot be decoded gives a 500. The request does not fall back to
// "/index.html", although the table has one.
TEST(AssetServing, ADamagedStreamFailsTheRequest) {
    fw::log::CaptureSink sink;
    ivlo::testing::OwnedTable owned({{"/index.html", "<p>main</p>"}, {"/app.js", std::string(5000, 'x')}});
    std::string stored(owned.table.assets.find("/app.js")->stored);
    // Dropping the last three bytes makes the decoder run out of input. The entry keeps its path
    // and its recorded size.
    owned.replace_stream("/app.js", stored.substr(0, stored.size() - 3));
    ivlo::AssetServer server(owned.table);
    // The second attempt would show a failed result that had been cached as if it were the asset.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = server.serve("/app.js");
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.body.find("/app.js"), std::string::npos);
    }
    EXPECT_TRUE(sink.contains_text("/app.js"));
    EXPECT_EQ(server.cached_bytes(), 0u) << "a failure is not kept";
}

TEST(AssetServing, ConcurrentRequestsGetCompleteIndependentCopies) {
    std::string big;
    // The product is unsigned, so it wraps modulo 2^32 for large i instead of overflowing. The
    // text starts "0;40503;15469;", as 2 * 40503 = 81006 and 81006 % 65537 = 15469. The body is
    // large enough for the requests to overlap.
    for (int i = 0; i < 300000; ++i) big += std::to_string(i * 40503u % 65537) + ";";
    ivlo::testing::OwnedTable owned({{"/index.html", "<p>main</p>"}, {"/assets/big.js", big}});
    ivlo::AssetServer server(owned.table);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The comparison yields a bool, so the atomic counter grows by one for a body that
            // matches completely and by zero otherwise.
            for (int i = 0; i < 5; ++i) good += server.serve("/assets/big.js").body == big;
        });
    // Joining comes before the count is read, and before the server and text that the threads use
    // by reference go out of scope.
    for (auto& t : threads) t.join();
    // 8 threads times 5 requests.
    EXPECT_EQ(good.load(), 40);
}

// Incompressible bytes, stored as the encoder's uncompressed blocks (as fonts are).
std::string noise(size_t size) {
    std::string out(size, '\0');
    // The start value must not be zero, because the shifts and xors below would then yield zero
    // for ever. Being fixed, it gives the same bytes on each run, and noise(1000) is the beginning
    // of noise(2000).
    uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Keeps the low 8 bits of the 32-bit state.
        c = static_cast<char>(x);
    }
    return out;
}

// Compares serve_shared, which hands out the cache's own buffer for anything but a page, with
// serve, which returns a copy in body.
TEST(AssetCache, RepeatedRequestsShareTheDecodedBytes) {
    std::string script;
    for (int i = 0; i < 20000; ++i) script += "let v" + std::to_string(i % 97) + "=" + std::to_string(i) + ";";
    ivlo::testing::OwnedTable owned({{"/index.html", "<p>main</p>"},
                                     {"/assets/font.woff2", noise(70000)},
                                     {"/assets/app.js", script},
                                     {"/one.txt", "x"},
                                     {"/empty.txt", ""}});
    // The row with "?v=2#x" must get its type from the asset found, not from the raw request,
    // whose ending is not ".js". The one-byte and empty files cover the smallest bodies.
    struct Case {
        const char* request;
        const char* asset;
        const char* type;
    } cases[] = {
        {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.js?v=2#x", "/assets/app.js", "text/javascript"},
        {"/one.txt", "/one.txt", "text/plain"},
        {"/empty.txt", "/empty.txt", "text/plain"},
        {"/", "/index.html", "text/html"},
        {"/some/route", "/index.html", "text/html"},
    };
    ivlo::AssetServer server(owned.table);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Decoded straight from the table, so the expected bytes do not pass through the cache
        // under test.
        std::string expected = owned.table.get(c.asset).value();
        // Both answers stay alive together, so equal pointers below really mean one shared buffer.
        // That includes the empty file, which must have a non-null buffer as well.
        auto first = server.serve_shared(c.request), again = server.serve_shared(c.request);
        bool page = std::string(c.asset).ends_with(".html");
        for (const auto* r : {&first, &again}) {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->mime_type, c.type);
            EXPECT_EQ(r->bytes(), expected);
            EXPECT_EQ(!header(*r, "Content-Security-Policy").empty(), page);
            // Pages get their own copy; everything else the cache's bytes.
            EXPECT_EQ(r->shared_body == nullptr, page);
        }
        if (!page) { EXPECT_EQ(first.shared_body, again.shared_body) << "the second request decodes again"; }
        auto copied = server.serve(c.request);
        // With no shared buffer, the caller owns the bytes in body and may change them without
        // touching the cache.
        EXPECT_EQ(copied.shared_body, nullptr);
        EXPECT_EQ(copied.body, expected);
        EXPECT_EQ(copied.mime_type, c.type);
    }
}

TEST(AssetCache, KeepsTheMostRecentlyServedWithinItsBound) {
    ivlo::testing::OwnedTable owned({{"/index.html", "<p>main</p>"},
                                     {"/a.bin", noise(1000)},
                                     {"/b.bin", noise(2000)},
                                     {"/c.bin", noise(3000)},
                                     {"/d.bin", noise(4000)},
                                     {"/big.bin", noise(10000)}});
    struct Step {
        // True if the answer must be the same buffer as the previous answer for this path.
        const char* path;
        bool hit;
        // Total of decoded bytes held after the step. Sizes count as decoded, not as stored in
        // compressed form.
        size_t cached_after;
    } steps[] = {
        {"/a.bin", false, 1000},   {"/b.bin", false, 3000},
        {"/c.bin", false, 6000},   {"/a.bin", true, 6000},   // a is now the most recent
        {"/d.bin", false, 8000},                             // b, the oldest, goes
        {"/b.bin", false, 7000},                             // then c
        {"/a.bin", true, 7000},    {"/c.bin", false, 6000},  // then d
        {"/big.bin", false, 6000},                           // above the bound: served, never kept
        {"/big.bin", false, 6000}, {"/a.bin", true, 6000},
    };
    // The bound is the fourth argument, so the policy and the nonce source have to be spelled out
    // before it.
    ivlo::AssetServer server(owned.table, ivlo::content_security_policy(), ivlo::os_random_nonce, 9000);
    EXPECT_EQ(server.cache_bound(), 9000u);
    // Every answer stays alive, so a fresh decode can never reuse an old buffer's address.
    std::vector<fw::AssetResponse> held;
    std::map<std::string, std::shared_ptr<const std::string>> last;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        // The reference is valid until the next emplace_back, which may move the vector's
        // elements. It is not used beyond this round.
        auto& r = held.emplace_back(server.serve_shared(s.path));
        // No step asks for a page, so a shared buffer is required. A null one would also compare
        // equal to the empty map entry below and look like a hit.
        ASSERT_NE(r.shared_body, nullptr);
        EXPECT_EQ(r.bytes(), owned.table.get(s.path).value());
        // The map creates a null pointer for a path not seen before, so a first request compares
        // unequal and counts as a miss.
        EXPECT_EQ(last[s.path] == r.shared_body, s.hit);
        last[s.path] = r.shared_body;
        EXPECT_EQ(server.cached_bytes(), s.cached_after);
    }
}

TEST(AssetCache, ServingEveryAssetStaysWithinTheBound) {
    const auto& t = fixture_assets();
    size_t total = 0;
    for (auto p : t.paths()) total += t.get(p).value().size();
    // Zero leaves no room for anything but empty files, a third forces evictions, and the full
    // total needs none.
    for (size_t bound : {size_t{0}, total / 3, total}) {
        SCOPED_TRACE(bound);
        ivlo::AssetServer server(t, ivlo::content_security_policy(), ivlo::os_random_nonce, bound);
        // The second round runs against a cache that the first has already filled.
        for (int round = 0; round < 2; ++round)
            for (auto p : t.paths()) {
                std::string path(p);
                auto r = server.serve_shared(path);
                EXPECT_EQ(r.status, 200) << path;
                // Pages can be rewritten on their way out, by nonces or UTF-8 repair, so for them
                // the status is the check.
                if (!path.ends_with(".html")) { EXPECT_EQ(r.bytes(), t.get(path).value()) << path; }
                EXPECT_LE(server.cached_bytes(), bound);
            }
        // The total includes the pages, so their decoded bytes are cached and counted too, even
        // though a page answer carries its own copy.
        if (bound == total) { EXPECT_EQ(server.cached_bytes(), total) << "everything fits"; }
    }
}

TEST(AssetCache, ThreadsServingThroughEvictionsGetWholeBodies) {
    std::vector<ivlo::assetgen::File> files = {{"/index.html", "<p>main</p>"}};
    // Sizes run from 20000 to 55000 in steps of 7000, 225000 in total, far above the bound of
    // 70000 set below.
    for (int i = 0; i < 6; ++i) files.push_back({"/f" + std::to_string(i) + ".bin", noise(20000 + 7000 * i)});
    ivlo::testing::OwnedTable owned(files);
    std::vector<std::string> expected;
    // Worked out before the threads start, so they share this vector for reading only.
    for (const auto& f : files) expected.push_back(owned.table.get(f.path).value());
    // Room for two or three of the files: hits, misses and evictions interleave.
    ivlo::AssetServer server(owned.table, ivlo::content_security_policy(), ivlo::os_random_nonce, 70000);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // There are 7 files, and 5 shares no factor with 7, so a thread visits them all in
                // 7 rounds. Thread 0 goes 0, 5, 3, 1, 6, 4, 2. Thread 7 follows the same order, so
                // the two compete for the same files.
                size_t k = (i * 5 + t) % files.size();
                auto r = server.serve_shared(files[k].path);
                if (r.status != 200 || r.bytes() != expected[k]) ++bad;
                // The bound must hold at whatever moment another thread looks, not just once an
                // insertion has finished evicting.
                if (server.cached_bytes() > server.cache_bound()) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(AssetServing, PagesAreSentAsUtf8Text) {
    ivlo::testing::OwnedTable owned(std::vector<ivlo::assetgen::File>{{"/index.html", "<p>caf\xc3\xa9 \xff\xfe</p>"}});
    ivlo::AssetServer server(owned.table);
    // The two valid bytes of the accented letter are kept, while \xff and \xfe become one
    // replacement character apiece.
    EXPECT_EQ(server.serve("/").body, "<p>caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd</p>");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    // One replacement character stands for a whole bad sequence, not for a single byte: the two
    // bytes \xc0\xaf and the three of the surrogate give one each.
    struct Case {
        // A hex escape takes in as many hex digits as follow it, so the letter after one must lie
        // outside a to f: "\x80z" is two characters. The row with a NUL passes its length, 3,
        // since a plain literal would end at the NUL.
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xe2\x80\xa6", "\xe2\x80\xa6"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\x80z", "a\xef\xbf\xbdz"},
        {"\xc0\xaf", "\xef\xbf\xbd"},      // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd"},  // a surrogate
        {"\xe2\x80", "\xef\xbf\xbd"},      // cut short at the end
        {"\xe2\x80x", "\xef\xbf\xbdx"},    // cut short before a letter
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::to_utf8_lossy(c.in, fw::Utf8Repair::Sequence), c.out);
}

TEST(ContentType, FromTheExtensionElseFromTheBytes) {
    // A known extension wins over the bytes and is matched in any case: "{}" in a ".webmanifest"
    // file is a manifest, not plain JSON. The "/noext" rows go by content, where blanks before
    // "<!DOCTYPE" are skipped and binary bytes that match nothing become application/octet-stream.
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    } cases[] = {
        {"/a/b.JS", "", "text/javascript"},
        {"/manifest.webmanifest", "{}", "application/manifest+json"},
        {"/f.woff2", "", "font/woff2"},
        {"/i.ico", "", "image/vnd.microsoft.icon"},
        {"/s.svg", "<svg/>", "image/svg+xml"},
        {"/dictionaries/en_US.aff", "SET UTF-8", "text/plain"},
        {"/noext", "\x89PNG\r\n\x1a\nxxxx", "image/png"},
        {"/noext", "  <!DOCTYPE html><p>", "text/html"},
        {"/noext", "{\"a\":1}", "application/json"},
        {"/noext", "just words", "text/plain"},
        {"/noext", "\x01\xff\xfe", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(ivlo::content_type(c.path, c.bytes), c.type) << c.path;
}

struct NonceCase {
    const char* name;
    std::string policy;
    std::string page;
    // The flag in an entry is true for a style hash and false for a script hash.
    std::vector<ivlo::HashSource> hashes;
    std::string header;
    std::string page_after;
};

TEST(PolicyHeader, NoncesAndHashesGoToScriptSrcOnly) {
    const std::string S(ivlo::kScriptNoncePlaceholder), T(ivlo::kStyleNoncePlaceholder);
    // In the nonce case the first script placeholder becomes 11 and the second 22, and both enter
    // script-src ahead of the hash. The style placeholder stays in the page because style-src is
    // exempt. A created script-src starts with 'self' and does not copy default-src. Even with
    // nothing to add, the policy is rebuilt: runs of blanks shrink to one and the empty directive
    // after the last ";" disappears.
    const NonceCase cases[] = {
        {"hashes only",
         "default-src 'self'; script-src 'self' https://a.example",
         "<p>",
         {{false, "'sha256-A'"}},
         "default-src 'self'; script-src 'self' https://a.example 'sha256-A'",
         "<p>"},
        {"nonces in page order, then hashes",
         "script-src 'self'; style-src 'self'",
         "<script nonce=\"" + S + "\"></script><script nonce=\"" + S + "\"></script><style nonce=\"" + T + "\">",
         {{false, "'sha256-A'"}},
         "script-src 'self' 'nonce-11' 'nonce-22' 'sha256-A'; style-src 'self'",
         "<script nonce=\"11\"></script><script nonce=\"22\"></script><style nonce=\"" + T + "\">"},
        {"script-src created when absent",
         "default-src 'none'",
         "",
         {{false, "'sha256-B'"}},
         "default-src 'none'; script-src 'self' 'sha256-B'",
         ""},
        {"'self' added when missing",
         "script-src https://a.example",
         "",
         {{false, "'sha256-C'"}},
         "script-src https://a.example 'self' 'sha256-C'",
         ""},
        {"nothing to add leaves the policy as written",
         "default-src 'self';  img-src  data:  https: ;",
         "<p>",
         {},
         "default-src 'self'; img-src data: https:",
         "<p>"},
        {"style hashes stay out of an exempt style-src",
         "style-src 'self'",
         "",
         {{true, "'sha256-D'"}},
         "style-src 'self'",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again for each case, so the first nonce is 11 and the second 22 whatever ran
        // before.
        uint64_t next = 0;
        ivlo::NonceSource nonce = [&] { return next += 11; };
        // csp_header replaces the placeholders in the page it is given, so it gets a copy of the
        // constant case.
        std::string page = c.page;
        EXPECT_EQ(ivlo::csp_header(c.policy, ivlo::csp_modification_exemptions(), page, c.hashes, nonce), c.header);
        EXPECT_EQ(page, c.page_after);
    }
}

TEST(PolicyHeader, OsNoncesDifferPerOccurrence) {
    std::string page = std::string(ivlo::kScriptNoncePlaceholder) + " " + std::string(ivlo::kScriptNoncePlaceholder);
    // With no nonce source passed, the default one is used. The empty hash list leaves nonces as
    // the only additions.
    auto csp = ivlo::csp_header("script-src 'self'", ivlo::csp_modification_exemptions(), page, {});
    auto words = sources(csp, "script-src");
    // 'self' and one nonce for each of the two placeholders. The indexing below relies on this
    // count.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_NE(words[1], words[2]);
    EXPECT_EQ(page.find(ivlo::kScriptNoncePlaceholder), std::string::npos);
}

TEST(Policy, FourteenDirectivesWithTheirRoles) {
    std::string p(ivlo::content_security_policy());
    const std::vector<std::string> names = {"default-src", "script-src", "style-src",  "style-src-attr", "img-src",
                                            "media-src",   "font-src",   "worker-src", "connect-src",    "frame-src",
                                            "child-src",   "object-src", "base-uri",   "form-action"};
    for (const auto& n : names) EXPECT_FALSE(sources(p, n).empty()) << n;
    // Fourteen directives need thirteen separators, with none at the end. Together with the names
    // found above, this rules out a fifteenth directive.
    EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 13);
    EXPECT_EQ(sources(p, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'", "https:"}));
    EXPECT_EQ(sources(p, "img-src"), sources(p, "media-src"));
    EXPECT_EQ(sources(p, "object-src"), std::vector<std::string>{"'none'"});
    auto script = sources(p, "script-src");
    EXPECT_EQ(script.size(), 13u);  // 14 roles; this platform has no https loopback form
    // The source lists are compared as whole words, so the quotes are part of the text searched
    // for.
    EXPECT_EQ(std::count(script.begin(), script.end(), "'unsafe-eval'"), 0);
    EXPECT_EQ(std::count(script.begin(), script.end(), "'unsafe-inline'"), 0);
    // 26 roles less three loopback forms; a test build adds the loopback origins of its fakes.
    auto connect = sources(p, "connect-src");
    auto fakes = std::count_if(connect.begin(), connect.end(), [](const std::string& s) {
        return s.starts_with("http://127.0.0.1:") || s.starts_with("ws://127.0.0.1:");
    });
    // The count is signed, hence the cast. It cannot exceed the list's size, so the subtraction
    // does not wrap.
    EXPECT_EQ(connect.size() - size_t(fakes), 23u);
    EXPECT_EQ(sources(p, "frame-src").size(), 16u);
    // Outside sources are https or wss origins without a path.
    for (const auto& n : names) {
        for (const auto& s : sources(p, n)) {
            bool own = s.starts_with("app:") || s.starts_with("asset:") || s.starts_with("ipc:");
            // Skips keywords such as 'self', bare schemes such as "https:", and the app's own
            // schemes, none of which is an outside origin.
            if (s.find("://") == std::string::npos || own) continue;
            if (n == "connect-src" && (s.starts_with("http://127.0.0.1:") || s.starts_with("ws://127.0.0.1:")))
                continue;
            EXPECT_TRUE((s.starts_with("https://") || s.starts_with("wss://")) &&
                        s.find('/', s.find("://") + 3) == std::string::npos)
                << n << " " << s;
        }
    }
}

// The sign-in page of the shipped build asks the realtime database over https.
TEST(Policy, ConnectSourcesAllowTheShippedRealtimeOrigin) {
    auto connect = sources(std::string(ivlo::content_security_policy()), "connect-src");
    // The sources are compared as whole strings, so the https and the wss origin must both be
    // listed.
    for (const char* origin : {"https://api.instantdb.com", "wss://api.instantdb.com"})
        EXPECT_NE(std::find(connect.begin(), connect.end(), origin), connect.end()) << origin;
}

}  // namespace
