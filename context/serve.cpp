#include "context/serve.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "fw/codec.hpp"
#include "fw/log.hpp"

namespace ivlo {

namespace {

constexpr const char* kLog = "ombrel_desktop_lib::assets";
constexpr std::string_view kOrigin = "app://localhost";

// The request path with one leading "/" removed, decoded; "" stands for the root.
std::string request_path(std::string_view request) {
    size_t cut = request.find_first_of("?#");
    if (cut != std::string_view::npos) request = request.substr(0, cut);
    if (request.starts_with(kOrigin)) request.remove_prefix(kOrigin.size());
    if (request.ends_with('/')) request.remove_suffix(1);
    std::string path = fw::percent_decode(request);
    if (path.empty()) path = "index.html";
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

struct Ext {
    std::string_view ext;
    std::string_view type;
};

constexpr Ext kTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".aff", "text/plain"},
    {".dic", "text/plain"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
    {".csv", "text/csv"},
    {".bcmap", "application/octet-stream"},
};

}  // namespace

std::string request_key(std::string_view request) { return "/" + request_path(request); }

namespace {
// Assets are repaired as whole announced sequences, one U+FFFD each.
std::string utf8_lossy(std::string_view s) { return fw::to_utf8_lossy(s, fw::Utf8Repair::Sequence); }
bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }
}  // namespace

std::string content_type(std::string_view path, std::string_view bytes) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& t : kTypes)
        if (ends_with_ci(name, t.ext)) return std::string(t.type);
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts(std::string_view("\0asm", 4))) return "application/wasm";
    if (starts("wOF2")) return "font/woff2";
    if (starts("wOFF")) return "font/woff";
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    std::string_view text = bytes.substr(i);
    std::string head(text.substr(0, 14));
    for (auto& ch : head)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
    if (valid_utf8(bytes)) {
        if (text.starts_with("{") || text.starts_with("[")) return "application/json";
        return "text/plain";
    }
    return "application/octet-stream";
}

AssetServer::AssetServer(const AssetTable& table, std::string_view policy, NonceSource nonce, size_t cache_bytes)
    : table_(table), policy_(policy), nonce_(std::move(nonce)), bound_(cache_bytes) {}

size_t AssetServer::cached_bytes() const {
    std::lock_guard lk(mu_);
    return cached_;
}

// The lock covers the map only: a long decode on one thread never holds up
// another thread's hit. Two threads missing the same asset both decode it; the
// first to finish is kept.
fw::Result<AssetServer::Decoded> AssetServer::decoded(const AssetEntry& entry) {
    {
        std::lock_guard lk(mu_);
        auto it = cache_.find(&entry);
        if (it != cache_.end()) {
            ages_.splice(ages_.begin(), ages_, it->second.age);
            return it->second.decoded;
        }
    }
    auto bytes = brotli_decompress(entry.stored, entry.size);
    if (!bytes.ok()) return fw::Error(fmt::format("asset {} could not be read: {}", entry.path, bytes.error().text));
    Decoded d;
    d.mime_type = content_type(entry.path, *bytes);
    d.bytes = std::make_shared<const std::string>(ends_with_ci(entry.path, ".html") ? utf8_lossy(*bytes)
                                                                                    : std::move(bytes).value());
    size_t size = d.bytes->size();
    if (size > bound_) return d;
    std::lock_guard lk(mu_);
    auto [it, fresh] = cache_.try_emplace(&entry);
    if (!fresh) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return it->second.decoded;
    }
    while (cached_ + size > bound_) {
        auto oldest = cache_.find(ages_.back());
        cached_ -= oldest->second.decoded.bytes->size();
        cache_.erase(oldest);
        ages_.pop_back();
    }
    it->second = Slot{d, ages_.insert(ages_.begin(), &entry)};
    cached_ += size;
    return d;
}

fw::AssetResponse AssetServer::serve(const std::string& request) {
    fw::AssetResponse r = serve_shared(request);
    if (r.shared_body) r.body = *std::exchange(r.shared_body, nullptr);
    return r;
}

fw::AssetResponse AssetServer::serve_shared(const std::string& request) {
    std::string asked = "/" + request_path(request);
    const AssetEntry* found = nullptr;
    for (int fallback = 0; fallback < 4 && !found; ++fallback) {
        std::string key = fallback == 0   ? asked
                          : fallback == 1 ? asked + ".html"
                          : fallback == 2 ? asked + "/index.html"
                                          : std::string("/index.html");
        found = table_.assets.find(key);
        if (!found) FW_DEBUG(kLog, "asset {} not found, trying the next fallback", key);
    }
    if (!found) {
        std::string text = fmt::format("asset not found: {}", asked);
        FW_ERROR(kLog, "serving {} failed: {}", request, text);
        return fw::AssetResponse{500, "text/plain", text, {}};
    }
    auto d = decoded(*found);
    if (!d.ok()) {
        FW_ERROR(kLog, "serving {} failed: {}", request, d.error().text);
        return fw::AssetResponse{500, "text/plain", d.error().text, {}};
    }
    fw::AssetResponse r;
    r.status = 200;
    r.mime_type = d->mime_type;
    if (!ends_with_ci(found->path, ".html")) {
        r.shared_body = std::move(d->bytes);
        return r;
    }
    // The nonces are written into the page, so each answer has its own copy.
    std::string page = *d->bytes;
    std::vector<HashSource> hashes;
    const PageHashes* own = table_.pages.find(found->path);
    hashes.reserve(table_.global_hashes.size() + (own ? own->hashes.size() : 0));
    for (const auto& h : table_.global_hashes) hashes.push_back({h.kind == ScriptHash::Kind::Style, h.source});
    if (own)
        for (auto h : own->hashes) hashes.push_back({false, h});
    r.headers.emplace_back("Content-Security-Policy",
                           csp_header(policy_, csp_modification_exemptions(), page, hashes, nonce_));
    r.body = std::move(page);
    return r;
}

}  // namespace ivlo
