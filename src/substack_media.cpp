// Article images fetched by the host itself and made inline data URLs, outside
// every web view and without the service sessions' cookies. A download is either
// a result or nothing: each caller decides what a missing image means.
#include "substack_media.hpp"

#include <optional>

#include "context/settings.hpp"
#include "fw/http.hpp"
#include "fw/url.hpp"

namespace ivlo {
namespace {

// Bytes are taken as unsigned, so 0x80 and above compare greater than 0x7e and fail. An empty
// string passes, so an empty header still counts as present in image_media_type.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// Upper case is left out because image_media_type lowers the type first. The plus sign lets
// "svg+xml" through, while a second slash, a quote, a comma or an inner space fails.
bool token_char(unsigned char c) {
    static const std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string base64_standard(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The group count is rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding
    // included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts stop a signed char of 0x80 or more from spreading ones over the higher
        // bits. "Man" becomes 0x4D616E, whose four 6-bit groups 19, 22, 5 and 46 give "TWFu".
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes can be left over, and the missing ones count as zero bits: "M" gives "TQ=="
    // and "Ma" gives "TWE=".
    if (size_t rest = bytes.size() - i; rest) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> image_media_type(const std::optional<std::string>& header,
                                            const std::optional<std::string>& fallback) {
    std::string chosen;
    // A readable header wins even when it names no image: "text/html" with the fallback
    // "image/png" gives nothing. The fallback counts only when the header is absent or has other
    // bytes.
    if (header && visible_ascii(*header)) chosen = *header;
    else if (fallback) chosen = *fallback;
    else return std::nullopt;  // application/octet-stream: not an image
    // The page gets the bare type: parameters could smuggle text into the data URL.
    std::string type = chosen.substr(0, chosen.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    constexpr std::string_view kImage = "image/";
    // The subtype must not be empty, so "image/" alone is refused. " Image/PNG ; q=1" has become
    // "image/png" by this point.
    if (type.size() <= kImage.size() || !type.starts_with(kImage)) return std::nullopt;
    for (unsigned char c : std::string_view(type).substr(kImage.size()))
        if (!token_char(c)) return std::nullopt;
    return type;
}

fw::http::ClientOptions media_client_options() {
    fw::http::ClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(IVLO_SETTING_MEDIA_CONNECT_TIMEOUT_MS);
    o.total_timeout = std::chrono::milliseconds(IVLO_SETTING_MEDIA_TOTAL_TIMEOUT_MS);
    return o;
}

std::optional<std::pair<std::string, std::string>> fetch_image_data_url(fw::http::Client& client,
                                                                        const std::string& url,
                                                                        const std::optional<std::string>& fallback) {
    auto parsed = fw::Url::parse(url);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
    // The parser's serialization is what was checked, so it is what is requested.
    auto response = client.get(parsed->href());
    if (!response.ok() || response->status < 200 || response->status > 299) return std::nullopt;
    auto type = image_media_type(response->content_type, fallback);
    // The type is settled before the body is encoded, so an answer that is no image costs no
    // Base64 work.
    if (!type) return std::nullopt;
    std::string data_url = "data:" + *type + ";base64," + base64_standard(response->body);
    // The type is moved out only now, since the data URL above was built from it.
    return std::pair{std::move(data_url), std::move(*type)};
}

std::optional<std::pair<std::string, std::string>> download_image_data_url(fw::http::Client& client,
                                                                           const PendingMedia& media) {
    return fetch_image_data_url(client, media.url, media.mime_type);
}

std::optional<XArticleMediaRef> fetch_x_article_media(fw::http::Client& client, XArticleMediaRef media) {
    // An inline image is returned without a request, and its mime_type may still be absent.
    if (media.data_url) return media;
    if (!media.url) return std::nullopt;
    auto got = fetch_image_data_url(client, *media.url, media.mime_type);
    if (!got) return std::nullopt;
    media.data_url = std::move(got->first);
    // The type the download settled on replaces the record's own, so it agrees with the one inside
    // data_url; url and alt stay as they were.
    media.mime_type = std::move(got->second);
    return media;
}

}  // namespace ivlo
