#include "context/csp.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <deque>
#include <vector>

#include "context/settings.hpp"
#include "fw/result.hpp"

namespace ivlo {

namespace {

// The local asset origin, then the framework's file-asset and command-bridge
// protocols (bare scheme and origin; this platform has no loopback forms).
#define IVLO_CSP_APP "app://localhost"
#define IVLO_CSP_ASSET "asset: asset://localhost"
#define IVLO_CSP_IPC "ipc: ipc://localhost"
#define IVLO_CSP_PRODUCT_HTTPS "https://*." IVLO_SETTING_PRODUCT_DOMAIN
#define IVLO_CSP_PRODUCT_WSS "wss://*." IVLO_SETTING_PRODUCT_DOMAIN
#define IVLO_CSP_PRODUCT_SITE "https://www." IVLO_SETTING_PRODUCT_DOMAIN
// Outside services by role.
#define IVLO_CSP_ANALYTICS "https://us.i.posthog.com"
#define IVLO_CSP_AFFILIATE_SCRIPT "https://cdn.firstpromoter.com"
#define IVLO_CSP_AFFILIATE_TRACKING "https://t.firstpromoter.com"
#define IVLO_CSP_TAG_MANAGER "https://www.googletagmanager.com"
#define IVLO_CSP_PAYMENT_SCRIPT "https://js.stripe.com"
#define IVLO_CSP_PAYMENT_API "https://api.stripe.com"
#define IVLO_CSP_PAYMENT_CHECKOUT "https://checkout.stripe.com"
#define IVLO_CSP_PAYMENT_AUTH "https://hooks.stripe.com"
#define IVLO_CSP_PAYMENT_NETWORK "https://m.stripe.network"
#define IVLO_CSP_PAYMENT_TELEMETRY "https://q.stripe.com https://r.stripe.com"
#define IVLO_CSP_SOCIAL_EMBED "https://platform.twitter.com"
#define IVLO_CSP_SOCIAL_SYNDICATION "https://syndication.twitter.com"
#define IVLO_CSP_VIDEO "https://www.youtube.com https://www.youtube-nocookie.com"
#define IVLO_CSP_PHOTOS "https://www.instagram.com"
#define IVLO_CSP_SHORT_VIDEO "https://www.tiktok.com"
#define IVLO_CSP_OBJECT_STORAGE "https://*.r2.cloudflarestorage.com"
#define IVLO_CSP_REALTIME_DB "https://api.instantdb.com wss://api.instantdb.com"
#define IVLO_CSP_SCREEN_VIDEO "https://www.loom.com https://cdn.loom.com"
#define IVLO_CSP_PROFESSIONAL "https://www.linkedin.com"
#define IVLO_CSP_VIDEO_PLAYER "https://player.vimeo.com"

constexpr char kPolicy[] =
    "default-src 'self' " IVLO_CSP_APP " " IVLO_CSP_ASSET " " IVLO_CSP_IPC
    "; script-src 'self' 'wasm-unsafe-eval' " IVLO_CSP_APP " " IVLO_CSP_PRODUCT_HTTPS " " IVLO_CSP_ANALYTICS
    " " IVLO_CSP_AFFILIATE_SCRIPT " " IVLO_CSP_TAG_MANAGER " " IVLO_CSP_PAYMENT_SCRIPT " " IVLO_CSP_SOCIAL_EMBED
    " " IVLO_CSP_VIDEO " " IVLO_CSP_PHOTOS " " IVLO_CSP_SHORT_VIDEO
    "; style-src 'self' 'unsafe-inline' https:"
    "; style-src-attr 'unsafe-inline'"
    "; img-src 'self' data: blob: https: " IVLO_CSP_ASSET "; media-src 'self' data: blob: https: " IVLO_CSP_ASSET
    "; font-src 'self' data:"
    "; worker-src 'self' blob:"
    "; connect-src 'self' " IVLO_CSP_APP " " IVLO_CSP_IPC " " IVLO_CSP_ASSET " " IVLO_CSP_PRODUCT_HTTPS
    " " IVLO_CSP_PRODUCT_WSS " " IVLO_CSP_OBJECT_STORAGE " " IVLO_CSP_REALTIME_DB " " IVLO_CSP_ANALYTICS
    " " IVLO_CSP_TAG_MANAGER " " IVLO_CSP_AFFILIATE_SCRIPT " " IVLO_CSP_AFFILIATE_TRACKING " " IVLO_CSP_PAYMENT_SCRIPT
    " " IVLO_CSP_PAYMENT_API " " IVLO_CSP_PAYMENT_CHECKOUT " " IVLO_CSP_PAYMENT_NETWORK " " IVLO_CSP_PAYMENT_TELEMETRY
    " blob: data:" IVLO_SETTING_EXTRA_CONNECT_SOURCES "; frame-src 'self' " IVLO_CSP_PAYMENT_SCRIPT
    " " IVLO_CSP_PAYMENT_AUTH " " IVLO_CSP_PAYMENT_NETWORK " " IVLO_CSP_PAYMENT_CHECKOUT " " IVLO_CSP_SOCIAL_EMBED
    " " IVLO_CSP_SOCIAL_SYNDICATION " " IVLO_CSP_VIDEO " " IVLO_CSP_PRODUCT_SITE " " IVLO_CSP_PHOTOS
    " " IVLO_CSP_SHORT_VIDEO " " IVLO_CSP_SCREEN_VIDEO " " IVLO_CSP_PROFESSIONAL " " IVLO_CSP_VIDEO_PLAYER
    "; child-src 'self' blob:"
    "; object-src 'none'"
    "; base-uri 'self'"
    "; form-action 'self' " IVLO_CSP_PAYMENT_CHECKOUT;

constexpr std::array<std::string_view, 1> kExempt = {"style-src"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Views into the policy text, the hash list and the nonce texts of one call.
struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

std::vector<Directive> parse(std::string_view policy) {
    std::vector<Directive> out;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        Directive d;
        size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && is_space(part[i])) ++i;
            size_t j = i;
            while (j < part.size() && !is_space(part[j])) ++j;
            if (j > i) {
                if (d.name.empty()) d.name = part.substr(i, j - i);
                else d.sources.push_back(part.substr(i, j - i));
            }
            i = j;
        }
        if (!d.name.empty()) out.push_back(std::move(d));
        start = end + 1;
    }
    return out;
}

// Replaces each occurrence of `placeholder` with its own fresh nonce.
std::vector<uint64_t> replace_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
    std::vector<uint64_t> used;
    size_t at = 0;
    while ((at = page.find(placeholder, at)) != std::string::npos) {
        uint64_t n = nonce();
        std::string text = std::to_string(n);
        page.replace(at, placeholder.size(), text);
        at += text.size();
        used.push_back(n);
    }
    return used;
}

void extend(std::vector<Directive>& ds, std::string_view name, const std::vector<uint64_t>& nonces,
            std::span<const HashSource> hashes, bool style, std::deque<std::string>& texts) {
    bool any_hash = false;
    for (const auto& h : hashes) any_hash |= h.style == style;
    if (nonces.empty() && !any_hash) return;
    Directive* d = nullptr;
    for (auto& x : ds)
        if (x.name == name) d = &x;
    if (!d) {
        ds.push_back(Directive{name, {}});
        d = &ds.back();
    }
    bool has_self = false;
    for (const auto& s : d->sources) has_self |= s == "'self'";
    if (!has_self) d->sources.push_back("'self'");
    d->sources.reserve(d->sources.size() + nonces.size() + hashes.size());
    for (uint64_t n : nonces) d->sources.push_back(texts.emplace_back("'nonce-" + std::to_string(n) + "'"));
    for (const auto& h : hashes)
        if (h.style == style) d->sources.push_back(h.source);
}

}  // namespace

std::string_view content_security_policy() { return {kPolicy, sizeof kPolicy - 1}; }

std::span<const std::string_view> csp_modification_exemptions() { return kExempt; }

uint64_t os_random_nonce() {
    uint64_t n = 0;
    auto* p = reinterpret_cast<unsigned char*>(&n);
    size_t got = 0;
    while (got < sizeof n) {
        ssize_t r = getrandom(p + got, sizeof n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            fw::fatal("the operating system's random generator failed");
        }
        got += static_cast<size_t>(r);
    }
    return n;
}

std::string csp_header(std::string_view policy, std::span<const std::string_view> exempt, std::string& page,
                       std::span<const HashSource> hashes, const NonceSource& nonce) {
    auto directives = parse(policy);
    std::deque<std::string> texts;
    auto exempted = [&](std::string_view name) {
        for (auto e : exempt)
            if (e == name) return true;
        return false;
    };
    if (!exempted("script-src"))
        extend(directives, "script-src", replace_nonces(page, kScriptNoncePlaceholder, nonce), hashes, false, texts);
    if (!exempted("style-src"))
        extend(directives, "style-src", replace_nonces(page, kStyleNoncePlaceholder, nonce), hashes, true, texts);

    size_t size = 0;
    for (const auto& d : directives) {
        size += d.name.size() + 2;
        for (const auto& s : d.sources) size += s.size() + 1;
    }
    std::string out;
    out.reserve(size);
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

}  // namespace ivlo
