/*
 * Converts the bridge's three answers between JSON and structs, driven by one constexpr table per
 * record that ties each member to its codec, key and need. The same table serves reading and
 * writing, so a key is spelled in one place for both directions. Reading either takes one record
 * at a JsonReader's position or parses a whole text, and both report bad input through fw::Result.
 * Writing returns a plain string. Failures that arise in the host are built directly as a record,
 * without passing through JSON.
 */
#include "substack_records.hpp"

namespace ivlo {
namespace {

// Every answer's absent member goes out as null; `ok` alone must be there. An array that
// stops before `userId`, `tags` or `url` is measured up to the member after it.
template <auto M, class Codec>
constexpr auto answer(std::string_view key, Need need = Need::Optional) {
    return field<M, Codec>(key, need, Absent::Null);
}

// The order of the entries matters: the array form is matched by position and the keys are written
// in this order, so a new member must not be slipped in between without the page's arrays
// following.
constexpr Field<ProfileResult> kProfileFields[] = {
    answer<&ProfileResult::ok, FlagCodec>("ok", Need::Required),
    answer<&ProfileResult::user_id, TextCodec>("userId", Need::Default),
    answer<&ProfileResult::handle, TextCodec>("handle"),
    answer<&ProfileResult::name, TextCodec>("name"),
    answer<&ProfileResult::avatar_url, TextCodec>("avatarUrl"),
    answer<&ProfileResult::error, TextCodec>("error"),
};
constexpr RecordRules kProfile{.expected = "struct ProfileResult", .array_form = true, .duplicate_at_key = true};

// The tags member is a plain vector, so unlike its optional neighbours it cannot tell an absent
// list from an empty one.
constexpr Field<PublicationResult> kPublicationFields[] = {
    answer<&PublicationResult::ok, FlagCodec>("ok", Need::Required),
    answer<&PublicationResult::publication_id, TextCodec>("publicationId"),
    answer<&PublicationResult::subdomain, TextCodec>("subdomain"),
    answer<&PublicationResult::custom_domain, TextCodec>("customDomain"),
    answer<&PublicationResult::tags, TextListCodec>("tags", Need::Default),
    answer<&PublicationResult::verified, FlagCodec>("verified"),
    answer<&PublicationResult::error, TextCodec>("error"),
    answer<&PublicationResult::debug, TextCodec>("debug"),
};
constexpr RecordRules kPublication{
    .expected = "struct PublicationResult", .array_form = true, .duplicate_at_key = true};

constexpr Field<PublishResult> kPublishFields[] = {
    answer<&PublishResult::ok, FlagCodec>("ok", Need::Required),
    answer<&PublishResult::id, TextCodec>("id"),
    answer<&PublishResult::url, TextCodec>("url", Need::Default),
    answer<&PublishResult::error, TextCodec>("error"),
};
constexpr RecordRules kPublish{.expected = "struct PublishResult", .array_form = true, .duplicate_at_key = true};

// Nothing in these records can fail to write.
template <class R>
std::string compact(const R& rec, std::span<const Field<R>> fields) {
    // value() is taken without looking at ok(). A table that gains a codec able to fail needs a
    // serializer returning fw::Result, as the article payload has.
    return compact_record(rec, fields).value();
}

}  // namespace

fw::Result<ProfileResult> deserialize_profile_result(JsonReader& r) {
    return read_record<ProfileResult>(r, kProfileFields, kProfile);
}
fw::Result<PublicationResult> deserialize_publication_result(JsonReader& r) {
    return read_record<PublicationResult>(r, kPublicationFields, kPublication);
}
fw::Result<PublishResult> deserialize_publish_result(JsonReader& r) {
    return read_record<PublishResult>(r, kPublishFields, kPublish);
}

// read_substack_profile feeds the page's answer in here and turns a parse error into a
// profile_failure record.
fw::Result<ProfileResult> parse_profile_result(std::string_view text) {
    return parse_record<ProfileResult>(text, kProfileFields, kProfile);
}
fw::Result<PublicationResult> parse_publication_result(std::string_view text) {
    return parse_record<PublicationResult>(text, kPublicationFields, kPublication);
}
fw::Result<PublishResult> parse_publish_result(std::string_view text) {
    return parse_record<PublishResult>(text, kPublishFields, kPublish);
}

// The record type is spelled out because it cannot be deduced from a plain array passed where a
// span is expected.
std::string serialize_profile_result(const ProfileResult& p) { return compact<ProfileResult>(p, kProfileFields); }
std::string serialize_publication_result(const PublicationResult& p) {
    return compact<PublicationResult>(p, kPublicationFields);
}
std::string serialize_publish_result(const PublishResult& p) { return compact<PublishResult>(p, kPublishFields); }

// ok keeps its initial false and the other members stay empty, so they are written as null.
// Callers of read_substack_profile thus get one record type whether the page, the channel or the
// parser failed.
ProfileResult profile_failure(std::string error) {
    ProfileResult p;
    p.error = std::move(error);
    return p;
}

}  // namespace ivlo
