// The records the Substack bridge answers through the page title: read strictly
// from the page's JSON (object or array form, unknown keys skipped) and written
// back compact with every key, absent values as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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
