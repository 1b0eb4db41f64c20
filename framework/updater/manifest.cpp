// Versions, the release manifest and the small parsers of the transfer.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "fw/ascii.hpp"
#include "fw/updater.hpp"
#include "fw/url.hpp"

namespace fw::updater {
namespace {

// False for an empty string, so no caller has to test for that apart. The range test is plain
// ASCII and does not depend on the locale.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be digits, so signs, spaces and an empty string give nullopt. A number past
// 64 bits does too: 18446744073709551616 makes from_chars report out of range instead of wrapping.
std::optional<uint64_t> to_u64(std::string_view s) {
    if (!is_digits(s)) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A numeric version part: no leading zero.
std::optional<uint64_t> numeric_part(std::string_view s) {
    // "0" passes, "01" does not. compare_versions relies on this when it ranks numbers by their
    // length.
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    return to_u64(s);
}

// An empty identifier fails, which is how "1.0.0-" and "1.0.0-a..b" are refused: split hands over
// the empty part.
bool ident_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Gives at least one part: "" yields one empty part and "a..b" yields "a", "" and "b". The parts
// are views into s, so the text behind it must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

bool is_https(const std::string& text) {
    auto u = Url::parse(text);
    return u && u->scheme() == "https" && !u->host().empty();
}

}  // namespace

// One spelling serves both the lookup in the manifest's platforms and the comparison with the
// signed release comment, so a change here must match what is published. An x86-64 build gives
// "linux-x86_64".
std::string platform_key() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "i686";
#elif defined(__arm__)
    const char* arch = "armv7";
#else
    const char* arch = "unknown";
#endif
    return std::string("linux-") + arch;
}

// Takes the text apart from the right: "1.2.0-rc.1+b5" loses "b5", then yields pre {"rc", "1"},
// then the core 1, 2, 0. Any bad part refuses the whole version.
std::optional<Version> parse_version(std::string_view text) {
    // The build part goes first because it may hold a '-' of its own: in "1.2.3+a-b" the dash does
    // not start a pre-release. It is checked but not kept, so versions differing only there
    // compare equal.
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!ident_chars(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    // The first dash splits, since identifiers may contain more: "1.0.0-x-y" has the single
    // identifier "x-y".
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass numeric_part, so "01" is refused here, as is
            // a number too large for 64 bits.
            if (!ident_chars(id) || (is_digits(id) && !numeric_part(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto a = numeric_part(core[0]), b = numeric_part(core[1]), c = numeric_part(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

// Negative when a is older, zero when equal, positive when newer. The core numbers decide first,
// then the pre-release identifiers from left to right.
int compare_versions(const Version& a, const Version& b) {
    auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = three(a.major, b.major)) return c;
    if (int c = three(a.minor, b.minor)) return c;
    if (int c = three(a.patch, b.patch)) return c;
    // A pre-release ranks below its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        // Numbers are compared as text: "2" ranks below "10" because it is shorter, and equal
        // lengths make text order the same as numeric order.
        if (xn && yn) {
            if (int c = three(x.size(), y.size())) return c;  // no leading zeros: longer is larger
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
            return xn ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list is newer: 1.0.0-alpha comes before
    // 1.0.0-alpha.1. Two plain releases arrive here with both lists empty and give 0.
    return three(a.pre.size(), b.pre.size());
}

// Three outcomes: an error for a malformed manifest, an empty optional when nothing newer is
// offered, and an Update otherwise. The body's signature is not looked at here; accept_manifest
// verifies it before calling.
Result<std::optional<Update>> parse_manifest(std::string_view body, const Version& current,
                                             const std::string& current_text, const std::string& platform) {
    auto bad = [](const std::string& why) { return Error("invalid release manifest: " + why); };
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check catches.
    Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) return bad("not JSON");
    if (!j.is_object()) return bad("not an object");
    if (!j.contains("version") || !j["version"].is_string()) return bad("no version");
    std::string version = j["version"].get<std::string>();
    auto offered = parse_version(version);
    if (!offered) return bad(fmt::format("version \"{}\" is not a semantic version", version));
    // Decided before the platforms are read, so a program that is up to date gets no error from a
    // manifest lacking a package for its platform.
    if (compare_versions(*offered, current) <= 0) return std::optional<Update>();

    if (!j.contains("platforms") || !j["platforms"].is_object()) return bad("no platforms");
    const Json& platforms = j["platforms"];
    if (!platforms.contains(platform) || !platforms[platform].is_object())
        return bad(fmt::format("no package for {}", platform));
    const Json& p = platforms[platform];
    if (!p.contains("url") || !p["url"].is_string()) return bad("no package url");
    if (!p.contains("signature") || !p["signature"].is_string()) return bad("no package signature");
    Update u;
    u.version = version;
    u.current_version = current_text;
    u.download_url = p["url"].get<std::string>();
    if (!is_https(u.download_url)) return bad("the package url is not an https URL");
    // Kept as the base64 text; download_update decodes it once the package has arrived.
    u.signature = p["signature"].get<std::string>();
    // These fields are optional: a missing one and one that is not a string both count as absent
    // and do not fail the manifest.
    auto opt_text = [&](const char* key) -> std::optional<std::string> {
        if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
        return std::nullopt;
    };
    u.notes = opt_text("notes");
    u.pub_date = opt_text("pub_date");
    return std::optional<Update>(std::move(u));
}

namespace {

// "k1=v1 k2=v2 …" with exactly `keys`, in order, each value non-empty.
std::optional<std::vector<std::string_view>> comment_values(std::string_view comment,
                                                            std::initializer_list<std::string_view> keys) {
    // Two spaces in a row make an empty field, so the count or a key no longer fits. For the same
    // reason no value can contain a space.
    auto fields = split(comment, ' ');
    if (fields.size() != keys.size()) return std::nullopt;
    std::vector<std::string_view> values;
    size_t i = 0;
    for (auto key : keys) {
        std::string_view f = fields[i++];
        // The length test comes first so that f[key.size()] is in range. For the key "product",
        // "product=" has 8 characters and is refused, while "product=a" has 9 and gives "a".
        if (f.size() <= key.size() + 1 || f.substr(0, key.size()) != key || f[key.size()] != '=') return std::nullopt;
        values.push_back(f.substr(key.size() + 1));
    }
    return values;
}

// For messages only: 86400 gives "1970-01-02 00:00:00 UTC". A time the calendar functions cannot
// handle is printed as bare seconds, so the message still shows the value.
std::string utc_date(uint64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[64];
    if (seconds > INT64_MAX || !gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return fmt::format("{} s", seconds);
    return buf;
}

}  // namespace

// The exact text parse_release_comment reads back; keys, order and single spaces must change in
// both together.
std::string release_comment(const std::string& product, const std::string& platform, const std::string& version) {
    return fmt::format("product={} platform={} version={}", product, platform, version);
}

// The counterpart of parse_manifest_comment. The time is in Unix seconds, which is what
// accept_manifest compares it with.
std::string manifest_comment(const std::string& product, uint64_t published) {
    return fmt::format("product={} published={}", product, published);
}

// The values are copied out of the views, so the result may outlive the comment.
std::optional<ReleaseComment> parse_release_comment(std::string_view comment) {
    auto v = comment_values(comment, {"product", "platform", "version"});
    if (!v) return std::nullopt;
    return ReleaseComment{std::string((*v)[0]), std::string((*v)[1]), std::string((*v)[2])};
}

std::optional<ManifestComment> parse_manifest_comment(std::string_view comment) {
    auto v = comment_values(comment, {"product", "published"});
    if (!v) return std::nullopt;
    // Refuses leading zeros and overflow, so a given time has a single accepted spelling.
    auto published = numeric_part((*v)[1]);
    if (!published) return std::nullopt;
    return ManifestComment{std::string((*v)[0]), *published};
}

// Ties the signed bytes to this offer. The comment means something only after verify_signature
// returned it, since nothing here checks a signature.
Status check_release(std::string_view comment, const std::string& product, const std::string& platform,
                     const std::string& offered, const Version& current) {
    auto c = parse_release_comment(comment);
    if (!c) return Error("the update's signature does not name a release (product, platform and version)");
    if (c->product != product) return Error(fmt::format("the update is signed for another product ({})", c->product));
    if (c->platform != platform)
        return Error(fmt::format("the update is signed for another platform ({}, expected {})", c->platform, platform));
    // Compared as text, not by rank: "1.2.0+a" does not match an offered "1.2.0", although
    // compare_versions calls them equal.
    if (c->version != offered)
        return Error(fmt::format("the update is signed for version {}, not the offered {}", c->version, offered));
    // Judges the signed version itself, so the rule that only newer versions are installed does
    // not rest on the manifest's check alone.
    auto v = parse_version(c->version);
    if (!v || compare_versions(*v, current) <= 0)
        return Error(fmt::format("the update's version {} is not newer than the running one", c->version));
    return ok();
}

Result<uint64_t> check_manifest(std::string_view comment, const std::string& product,
                                std::optional<uint64_t> newest_accepted) {
    auto c = parse_manifest_comment(comment);
    if (!c) return Error("the release manifest's signature does not name its publication time");
    if (c->product != product)
        return Error(fmt::format("the release manifest is signed for another product ({})", c->product));
    // The "less than" test must stay first, because the subtraction is unsigned: with 1200
    // published and 1000 accepted, the difference would wrap to a huge number. Without a newest
    // time, any publication time passes.
    if (newest_accepted && c->published<*newest_accepted&& * newest_accepted - c->published> kManifestRollbackWindow)
        return Error(fmt::format(
            "the release manifest was published at {}, more than 30 days before the newest one accepted ({})",
            utc_date(c->published), utc_date(*newest_accepted)));
    return c->published;
}

// The suffix belongs to the path, ahead of any query or fragment: "m.json?v=1" becomes
// "m.json.minisig?v=1".
std::string manifest_signature_url(const std::string& manifest_url) {
    size_t end = manifest_url.find_first_of("?#");
    if (end == std::string::npos) return manifest_url + ".minisig";
    return manifest_url.substr(0, end) + ".minisig" + manifest_url.substr(end);
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A value such as "12, 12" or "-1" counts as no length at all; the transfer then goes on with
    // its size unknown.
    return to_u64(value);
}

std::vector<std::string> relaunch_args(const std::string& executable, const std::vector<std::string>& launch_args,
                                       const std::vector<std::string>& schemes) {
    std::vector<std::string> out{executable};
    // Starts at 1 because the old program name is replaced by the executable's path. An empty
    // launch_args gives just that path.
    for (size_t i = 1; i < launch_args.size(); ++i) {
        const std::string& a = launch_args[i];
        bool link = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
            // The size test keeps a[s.size()] in range, and the colon must follow at once: for the
            // scheme "app", "APP:open" is dropped and "application" stays.
            if (a.size() <= s.size() || a[s.size()] != ':') return false;
            return std::equal(s.begin(), s.end(), a.begin(),
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
        });
        if (!link) out.push_back(a);
    }
    return out;
}

}  // namespace fw::updater
