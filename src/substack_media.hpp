// Article images: downloads into data URLs, bounded, images only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fw/http.hpp"
#include "substack_records.hpp"

namespace ivlo {

// Standard Base64 with padding, no line breaks.
std::string base64_standard(std::string_view bytes);
// The bare, lower-case image type of a download: the response's Content-Type when it is
// plain visible ASCII, else the record's own type; nothing when that is not an image type.
std::optional<std::string> image_media_type(const std::optional<std::string>& header,
                                            const std::optional<std::string>& fallback);
// The bounds of one command's downloads.
fw::http::ClientOptions media_client_options();
// An http(s) URL with a host fetched into (data URL, media type); nothing on any failure.
std::optional<std::pair<std::string, std::string>> fetch_image_data_url(fw::http::Client& client,
                                                                        const std::string& url,
                                                                        const std::optional<std::string>& fallback);
std::optional<std::pair<std::string, std::string>> download_image_data_url(fw::http::Client& client,
                                                                           const PendingMedia& media);
// A reference that holds a data URL comes back as it is; one without a url gives nothing.
std::optional<XArticleMediaRef> fetch_x_article_media(fw::http::Client& client, XArticleMediaRef media);

}  // namespace ivlo
