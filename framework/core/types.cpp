/*
 * Decides whether a URL belongs to the app's own origin and builds app URLs from page names.
 */
#include "fw/types.hpp"

namespace fw {

namespace {
bool has_scheme(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // Only text before the first colon counts: "a.html?t=1:2" has no scheme because of its '?'.
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return std::isalpha(static_cast<unsigned char>(url[0])) != 0;
}
}  // namespace

bool is_app_origin(std::string_view uri) {
    constexpr std::string_view origin = kAppOrigin;
    if (!uri.starts_with(origin)) return false;
    // Exactly the origin: "app://localhost" or followed by a path, query or fragment,
    // never "app://localhost.evil" or "app://localhost:8080".
    if (uri.size() == origin.size()) return true;
    // In range, since the uri is longer than the origin here.
    char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool WindowConfig::is_app_page() const { return !has_scheme(url) || is_app_origin(url); }

std::string app_url(const std::string& page) {
    if (is_app_origin(page)) return page;
    // "a.html" and "/a.html" give the same URL.
    if (!page.empty() && page[0] == '/') return std::string(kAppOrigin) + page;
    return std::string(kAppOrigin) + "/" + page;
}

}  // namespace fw
