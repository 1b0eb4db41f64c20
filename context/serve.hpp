// Answers app://localhost requests from an asset table: path cut and decoding,
// the page fallbacks, the policy header on pages and the content type.
#pragma once

#include <string>
#include <string_view>

#include "context/asset_table.hpp"
#include "context/csp.hpp"
#include "fw/types.hpp"

namespace ivlo {

class AssetServer : public fw::AssetProvider {
public:
    explicit AssetServer(const AssetTable& table, std::string_view policy = content_security_policy(),
                         NonceSource nonce = os_random_nonce);
    fw::AssetResponse serve(const std::string& path) override;

private:
    const AssetTable& table_;
    std::string_view policy_;
    NonceSource nonce_;
};

// The lookup key a request path names before any fallback ("/" -> "/index.html").
std::string request_key(std::string_view request);

// The content type for an asset, from its extension, else from its bytes.
std::string content_type(std::string_view path, std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ivlo
