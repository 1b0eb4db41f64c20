// The content security policy every page is served with, and the per-response
// step that appends nonces and script hashes to it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ivlo {

// Placeholders a page may carry where it wants a fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__DESKTOP_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__DESKTOP_STYLE_NONCE__";

// The compiled-in policy text.
std::string_view content_security_policy();

// Directives the serving step leaves exactly as written.
std::span<const std::string_view> csp_modification_exemptions();

using NonceSource = std::function<uint64_t()>;

// A random 64-bit number from the operating system.
uint64_t os_random_nonce();

struct HashSource {
    bool style = false;  // false: a script hash
    std::string_view source;
};

// Builds the header for one page: replaces the nonce placeholders in `page`
// (one fresh nonce each) for directives not exempted, and appends the nonces,
// then `hashes`, to `script-src` (and style ones to `style-src`).
std::string csp_header(std::string_view policy, std::span<const std::string_view> exempt, std::string& page,
                       std::span<const HashSource> hashes, const NonceSource& nonce = os_random_nonce);

}  // namespace ivlo
