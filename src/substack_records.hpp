// The records the Substack bridge answers through the page title: read strictly
// from the page's JSON (object or array form, unknown keys skipped) and written
// back compact with every key, absent values as null.
#pragma once

#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "fw/result.hpp"
#include "json.hpp"

namespace ivlo {

struct ProfileResult {
    bool ok = false;
    std::optional<std::string> user_id;
    std::optional<std::string> handle;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> error;
    bool operator==(const ProfileResult&) const = default;
};

struct PublicationResult {
    bool ok = false;
    std::optional<std::string> publication_id;
    std::optional<std::string> subdomain;
    std::optional<std::string> custom_domain;
    std::vector<std::string> tags;
    std::optional<bool> verified;
    std::optional<std::string> error;
    std::optional<std::string> debug;
    bool operator==(const PublicationResult&) const = default;
};

struct PublishResult {
    bool ok = false;
    std::optional<std::string> id;
    std::optional<std::string> url;
    std::optional<std::string> error;
    bool operator==(const PublishResult&) const = default;
};

// One record at the reader's position.
fw::Result<ProfileResult> deserialize_profile_result(JsonReader& r);
fw::Result<PublicationResult> deserialize_publication_result(JsonReader& r);
fw::Result<PublishResult> deserialize_publish_result(JsonReader& r);

// A whole text: one record, then nothing but white space.
fw::Result<ProfileResult> parse_profile_result(std::string_view text);
fw::Result<PublicationResult> parse_publication_result(std::string_view text);
fw::Result<PublishResult> parse_publish_result(std::string_view text);

// Compact JSON, every key in the record's order.
std::string serialize_profile_result(const ProfileResult& p);
std::string serialize_publication_result(const PublicationResult& p);
std::string serialize_publish_result(const PublishResult& p);

// A failure of the host's own: ok false and the text, nothing else.
ProfileResult profile_failure(std::string error);

}  // namespace ivlo

// ---- the article draft payload ----

namespace ivlo {

struct DataUrlMedia {
    std::string data_url;
    std::optional<std::string> mime_type;
    bool operator==(const DataUrlMedia&) const = default;
};

struct PendingMedia {
    std::string url;
    std::optional<std::string> mime_type;
    bool operator==(const PendingMedia&) const = default;
};

// No tag of its own: an entry with a dataUrl is inline, else one with a url is fetched.
using ArticleMediaInput = std::variant<DataUrlMedia, PendingMedia>;

struct ArticleBody {
    std::string title;
    std::optional<std::string> subtitle;
    std::string body_html;
    std::optional<std::vector<ArticleMediaInput>> media;
    std::optional<ArticleMediaInput> cover;
    bool operator==(const ArticleBody&) const = default;
};

struct SchedulePublication {
    std::optional<std::string> subdomain;
    std::optional<std::string> custom_domain;
    bool operator==(const SchedulePublication&) const = default;
};

std::string default_comment_permission();

struct ScheduleArticlePayload {
    ArticleBody article;
    int64_t trigger_at_ms = 0;
    bool draft_only = false;
    SchedulePublication publication;
    bool send_email = false;
    bool send_free_preview = false;
    std::string audience;
    std::string comment_permission = default_comment_permission();
    std::vector<std::string> tags;
    bool operator==(const ScheduleArticlePayload&) const = default;
};

// The X composer's image reference: every member optional.
struct XArticleMediaRef {
    std::optional<std::string> url;
    std::optional<std::string> data_url;
    std::optional<std::string> mime_type;
    std::optional<std::string> alt;
    bool operator==(const XArticleMediaRef&) const = default;
};

fw::Result<ScheduleArticlePayload> deserialize_schedule_article_payload(JsonReader& r);
fw::Result<ScheduleArticlePayload> parse_schedule_article_payload(std::string_view text);
fw::Result<XArticleMediaRef> deserialize_x_article_media_ref(JsonReader& r);
fw::Result<ArticleMediaInput> deserialize_article_media_input(JsonReader& r);

// Compact JSON; optional members of the body and the publication left out when absent.
fw::Result<std::string> serialize_schedule_article_payload(const ScheduleArticlePayload& p);
std::string serialize_article_media_input(const ArticleMediaInput& m);
std::string serialize_x_article_media_ref(const XArticleMediaRef& m);

std::vector<ArticleMediaInput> collect_article_media(std::vector<DataUrlMedia> media);

}  // namespace ivlo
