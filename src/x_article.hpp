// The X article composer "ivlo-x-article": the prepare command and its fill payload.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fw/http.hpp"
#include "host.hpp"
#include "substack_records.hpp"

namespace ivlo {

fw::Status ensure_x_article_webview(const fw::App& app);
Body x_article_prepare(const fw::App& app, const Json& payload);

struct XArticlePreparePayload {
    std::string title;
    std::string body_html;
    std::optional<XArticleMediaRef> cover;
    std::optional<std::vector<XArticleMediaRef>> media;
    bool operator==(const XArticlePreparePayload&) const = default;
};

inline constexpr int kXArticleFillEvaluations = 30;
inline constexpr auto kXArticleFillPause = std::chrono::seconds(1);

// The command's argument as the page sent it (object or array form); the fault text
// without the framework's wrapper.
fw::Result<XArticlePreparePayload> read_x_article_payload(const Json& value);
// Compact JSON: title, bodyHtml, then cover and media when present; references with their present keys only.
std::string serialize_x_article_fill_payload(const XArticlePreparePayload& p);
// Hands the fill payload to the page object once per document.
std::string x_article_fill_script(const std::string& payload_json);
// The cover, then the media in order, downloaded into data URLs; what cannot be had is left out.
void resolve_x_article_media(fw::http::Client& client, XArticlePreparePayload& p);

}  // namespace ivlo
