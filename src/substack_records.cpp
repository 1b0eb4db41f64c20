#include "substack_records.hpp"

#include <fmt/format.h>

#include <span>
#include <variant>

namespace ivlo {
namespace {

template <class R>
using Member = std::variant<bool R::*, std::optional<std::string> R::*, std::optional<bool> R::*,
                            std::vector<std::string> R::*>;

template <class R>
struct RecordField {
    std::string_view key;
    Member<R> member;
    // Array form: an array that ends here leaves this field at its missing value.
    bool may_end_array = false;
};

template <class R>
struct RecordShape {
    const char* name;  // "struct ProfileResult"
    std::span<const RecordField<R>> fields;
};

template <class R>
fw::Status read_field(JsonReader& r, R& rec, const Member<R>& m) {
    return std::visit(
        [&](auto member) -> fw::Status {
            using T = std::remove_reference_t<decltype(rec.*member)>;
            if constexpr (std::is_same_v<T, bool>) {
                FW_TRY_ASSIGN(rec.*member, r.read_bool("a boolean"));
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                FW_TRY_ASSIGN(rec.*member, TextListCodec::read(r));
            } else {
                FW_TRY_ASSIGN(bool null, r.take_null());
                if (null) {
                    (rec.*member).reset();
                    return fw::ok();
                }
                if constexpr (std::is_same_v<T, std::optional<bool>>) {
                    FW_TRY_ASSIGN(rec.*member, r.read_bool("a boolean"));
                } else {
                    FW_TRY_ASSIGN(rec.*member, r.read_string("a string"));
                }
            }
            return fw::ok();
        },
        m);
}

template <class R>
fw::Result<R> read_object(JsonReader& r, const RecordShape<R>& shape) {
    FW_TRY(r.begin_object());
    R rec{};
    std::vector<bool> seen(shape.fields.size());
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key_before_colon());
        if (!key) break;
        size_t i = 0;
        while (i < shape.fields.size() && shape.fields[i].key != *key) ++i;
        if (i < shape.fields.size() && seen[i]) return r.error(fmt::format("duplicate field `{}`", *key));
        FW_TRY(r.take_colon());
        if (i == shape.fields.size()) {
            FW_TRY(r.skip_value());
            continue;
        }
        seen[i] = true;
        FW_TRY(read_field(r, rec, shape.fields[i].member));
    }
    // Only `ok` is required; the rest take their missing values.
    if (!seen[0]) return r.error(fmt::format("missing field `{}`", shape.fields[0].key));
    return rec;
}

template <class R>
fw::Result<R> read_array(JsonReader& r, const RecordShape<R>& shape) {
    FW_TRY(r.begin_array());
    R rec{};
    const size_t n = shape.fields.size();
    auto short_by = [&](size_t i) {
        return r.error(fmt::format("invalid length {}, expected {} with {} elements", i, shape.name, n));
    };
    for (size_t i = 0; i < n; ++i) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) {
            if (!shape.fields[i].may_end_array) return short_by(i);
            // The array closed: the next field reports the end.
            return short_by(i + 1 < n ? i + 1 : i);
        }
        FW_TRY(read_field(r, rec, shape.fields[i].member));
    }
    FW_TRY_ASSIGN(bool more, r.next_element());
    if (more) return r.error_here("trailing characters");
    return rec;
}

template <class R>
fw::Result<R> read_record_forms(JsonReader& r, const RecordShape<R>& shape) {
    FW_TRY_ASSIGN(JsonReader::Kind kind, r.peek());
    if (kind == JsonReader::Kind::Object) return read_object(r, shape);
    if (kind == JsonReader::Kind::Array) return read_array(r, shape);
    return r.invalid_type(shape.name);
}

template <class R>
fw::Result<R> parse_whole(std::string_view text, const RecordShape<R>& shape) {
    JsonReader r(text);
    FW_TRY_ASSIGN(R rec, read_record_forms(r, shape));
    FW_TRY(r.finish());
    return rec;
}

template <class R>
std::string write_compact(const R& rec, const RecordShape<R>& shape) {
    std::string out = "{";
    bool first = true;
    for (const auto& f : shape.fields) {
        if (!first) out += ',';
        first = false;
        out += json_quote(f.key);
        out += ':';
        std::visit(
            [&](auto member) {
                const auto& v = rec.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    out += '[';
                    for (size_t i = 0; i < v.size(); ++i) {
                        if (i) out += ',';
                        out += json_quote(v[i]);
                    }
                    out += ']';
                } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
                    out += !v ? "null" : (*v ? "true" : "false");
                } else {
                    out += v ? json_quote(*v) : "null";
                }
            },
            f.member);
    }
    out += '}';
    return out;
}

const RecordField<ProfileResult> kProfileFields[] = {
    {"ok", &ProfileResult::ok},
    {"userId", &ProfileResult::user_id, true},
    {"handle", &ProfileResult::handle},
    {"name", &ProfileResult::name},
    {"avatarUrl", &ProfileResult::avatar_url},
    {"error", &ProfileResult::error},
};
const RecordShape<ProfileResult> kProfile{"struct ProfileResult", kProfileFields};

const RecordField<PublicationResult> kPublicationFields[] = {
    {"ok", &PublicationResult::ok},
    {"publicationId", &PublicationResult::publication_id},
    {"subdomain", &PublicationResult::subdomain},
    {"customDomain", &PublicationResult::custom_domain},
    {"tags", &PublicationResult::tags, true},
    {"verified", &PublicationResult::verified},
    {"error", &PublicationResult::error},
    {"debug", &PublicationResult::debug},
};
const RecordShape<PublicationResult> kPublication{"struct PublicationResult", kPublicationFields};

const RecordField<PublishResult> kPublishFields[] = {
    {"ok", &PublishResult::ok},
    {"id", &PublishResult::id},
    {"url", &PublishResult::url, true},
    {"error", &PublishResult::error},
};
const RecordShape<PublishResult> kPublish{"struct PublishResult", kPublishFields};

}  // namespace

fw::Result<ProfileResult> deserialize_profile_result(JsonReader& r) { return read_record_forms(r, kProfile); }
fw::Result<PublicationResult> deserialize_publication_result(JsonReader& r) {
    return read_record_forms(r, kPublication);
}
fw::Result<PublishResult> deserialize_publish_result(JsonReader& r) { return read_record_forms(r, kPublish); }

fw::Result<ProfileResult> parse_profile_result(std::string_view text) { return parse_whole(text, kProfile); }
fw::Result<PublicationResult> parse_publication_result(std::string_view text) {
    return parse_whole(text, kPublication);
}
fw::Result<PublishResult> parse_publish_result(std::string_view text) { return parse_whole(text, kPublish); }

std::string serialize_profile_result(const ProfileResult& p) { return write_compact(p, kProfile); }
std::string serialize_publication_result(const PublicationResult& p) { return write_compact(p, kPublication); }
std::string serialize_publish_result(const PublishResult& p) { return write_compact(p, kPublish); }

ProfileResult profile_failure(std::string error) {
    ProfileResult p;
    p.error = std::move(error);
    return p;
}

}  // namespace ivlo
