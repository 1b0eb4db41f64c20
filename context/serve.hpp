// Answers app://localhost requests from an asset table: path cut and decoding,
// the page fallbacks, the policy header on pages and the content type.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context/asset_table.hpp"
#include "context/csp.hpp"
#include "fw/types.hpp"

namespace ivlo {

// Decoded assets are kept for later requests, shared by every response that
// carries them, up to a bound in bytes; the least recently served go first.
// Safe to call from any thread.
class AssetServer : public fw::AssetProvider {
  public:
    static constexpr size_t kDefaultCacheBytes = size_t{32} << 20;

    explicit AssetServer(const AssetTable& table, std::string_view policy = content_security_policy(),
                         NonceSource nonce = os_random_nonce, size_t cache_bytes = kDefaultCacheBytes);
    // The body copied into `body`.
    fw::AssetResponse serve(const std::string& path) override;
    // Assets other than pages come in `shared_body`, the cache's own bytes;
    // pages carry a fresh nonce each time and come in `body`.
    fw::AssetResponse serve_shared(const std::string& path) override;

    // Decoded bytes the cache holds now; never above cache_bound().
    size_t cached_bytes() const;
    size_t cache_bound() const { return bound_; }

  private:
    struct Decoded {
        std::shared_ptr<const std::string> bytes;
        std::string mime_type;
    };
    struct Slot {
        Decoded decoded;
        std::list<const AssetEntry*>::iterator age;
    };

    fw::Result<Decoded> decoded(const AssetEntry& entry);

    const AssetTable& table_;
    std::string_view policy_;
    NonceSource nonce_;
    size_t bound_;
    mutable std::mutex mu_;
    std::list<const AssetEntry*> ages_;  // most recently served first
    std::unordered_map<const AssetEntry*, Slot> cache_;
    size_t cached_ = 0;
};

// The lookup key a request path names before any fallback ("/" -> "/index.html").
std::string request_key(std::string_view request);

// The content type for an asset, from its extension, else from its bytes.
std::string content_type(std::string_view path, std::string_view bytes);

}  // namespace ivlo
