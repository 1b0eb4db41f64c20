// The article draft payload: read strictly from the page's JSON (object or array
// form, unknown keys skipped, a key given twice refused) and written compact for
// the page script, with absent optional members left out.
#include "substack_records.hpp"

namespace ivlo {
namespace {

// The records of this file all read by these same switches, and only the name given as expected
// differs from one to the next, so a change here alters how every one of them is read.
constexpr RecordRules kRules(const char* expected) {
    return {.expected = expected, .array_form = true, .duplicate_at_key = true, .count_extra_elements = true};
}

// The required dataUrl is what tells this shape from PendingMedia: {"url":"u"} fails here for want
// of it and goes on to the other table, while {"dataUrl":"d","url":"u"} is taken here, its url
// skipped as an unknown key.
constexpr Field<DataUrlMedia> kDataUrlFields[] = {
    field<&DataUrlMedia::data_url, TextCodec>("dataUrl", Need::Required),
    field<&DataUrlMedia::mime_type, TextCodec>("mimeType", Need::Optional),
};
constexpr RecordRules kDataUrl = kRules("struct DataUrlMedia");

// A media entry to fetch always names its type, null when unknown.
constexpr Field<PendingMedia> kPendingFields[] = {
    field<&PendingMedia::url, TextCodec>("url", Need::Required),
    field<&PendingMedia::mime_type, TextCodec>("mimeType", Need::Optional, Absent::Null),
};
constexpr RecordRules kPending = kRules("struct PendingMedia");

// Lets the two-shaped media value stand in a field table like any other codec, both as an element
// of a list and as a single member. No tag is written: the reader finds the shape again from the
// keys alone.
struct MediaCodec {
    using Value = ArticleMediaInput;
    static constexpr bool kInCommandForm = false;
    static fw::Result<Value> read(JsonReader& r) { return deserialize_article_media_input(r); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        // The alternative held picks the table. std::get below throws for anything but
        // PendingMedia, so a further alternative would need its own branch ahead of it.
        if (const auto* d = std::get_if<DataUrlMedia>(&v)) return write_record<DataUrlMedia>(w, *d, kDataUrlFields);
        return write_record<PendingMedia>(w, std::get<PendingMedia>(v), kPendingFields);
    }
};

// The list and the cover go through the same MediaCodec, so an entry has the same two shapes in
// either place.
constexpr Field<ArticleBody> kBodyFields[] = {
    field<&ArticleBody::title, TextCodec>("title", Need::Required),
    field<&ArticleBody::subtitle, TextCodec>("subtitle", Need::Optional),
    field<&ArticleBody::body_html, TextCodec>("bodyHtml", Need::Required),
    field<&ArticleBody::media, ListCodec<MediaCodec>>("media", Need::Optional),
    field<&ArticleBody::cover, MediaCodec>("cover", Need::Optional),
};
constexpr RecordRules kBody = kRules("struct ArticleBody");

constexpr Field<SchedulePublication> kPublicationFields[] = {
    field<&SchedulePublication::subdomain, TextCodec>("subdomain", Need::Optional),
    field<&SchedulePublication::custom_domain, TextCodec>("customDomain", Need::Optional),
};
constexpr RecordRules kPublication = kRules("struct SchedulePublication");

using P = ScheduleArticlePayload;
// The publication must be present although both of its own members may be missing, so an empty
// object is enough for it.
constexpr Field<P> kPayloadFields[] = {
    field<&P::article, RecordCodec<ArticleBody, kBodyFields, kBody>>("article", Need::Required),
    field<&P::trigger_at_ms, I64Codec>("triggerAtMs", Need::Required),
    field<&P::draft_only, FlagCodec>("draftOnly", Need::Default),
    field<&P::publication, RecordCodec<SchedulePublication, kPublicationFields, kPublication>>("publication",
                                                                                               Need::Required),
    field<&P::send_email, FlagCodec>("sendEmail", Need::Required),
    field<&P::send_free_preview, FlagCodec>("sendFreePreview", Need::Required),
    field<&P::audience, TextCodec>("audience", Need::Required),
    field<&P::comment_permission, TextCodec>("commentPermission", Need::Default),
    field<&P::tags, TextListCodec>("tags", Need::Required),
};
constexpr RecordRules kPayload = kRules("struct ScheduleArticlePayload");

// No member is required, so an empty object reads well; a successful read does not tell the caller
// that either a url or a dataUrl is there.
constexpr Field<XArticleMediaRef> kXRefFields[] = {
    field<&XArticleMediaRef::url, TextCodec>("url", Need::Optional),
    field<&XArticleMediaRef::data_url, TextCodec>("dataUrl", Need::Optional),
    field<&XArticleMediaRef::mime_type, TextCodec>("mimeType", Need::Optional),
    field<&XArticleMediaRef::alt, TextCodec>("alt", Need::Optional),
};
constexpr RecordRules kXRef = kRules("struct XArticleMediaRef");

}  // namespace

std::string default_comment_permission() { return "everyone"; }

fw::Result<ArticleMediaInput> deserialize_article_media_input(JsonReader& r) {
    // Both shapes are tried on the same value, so it is held whole first.
    FW_TRY_ASSIGN(fw::Json v, r.read_value());
    // A named local, because both readers below work on this text and it must outlive them.
    const std::string text = v.dump();
    {
        // Each attempt gets a reader of its own, since a failed one may stop partway through the
        // text.
        JsonReader inner(text);
        // The order decides when both shapes fit: the array form ["a","b"] has no keys to tell
        // them apart and becomes a DataUrlMedia. A failure here is not reported, it only leads to
        // the second attempt.
        if (auto d = read_record<DataUrlMedia>(inner, kDataUrlFields, kDataUrl); d.ok())
            return ArticleMediaInput(std::move(d).value());
    }
    {
        JsonReader inner(text);
        if (auto p = read_record<PendingMedia>(inner, kPendingFields, kPending); p.ok())
            return ArticleMediaInput(std::move(p).value());
    }
    // Reached when both tables refuse, as for {"url":5}. The reasons of the two attempts are
    // dropped, and the error is raised on the caller's reader, which has already passed the value.
    return r.error("data did not match any variant of untagged enum ArticleMediaInput");
}

// For a payload met inside a larger document: it reads on from where the caller's reader stands,
// while parse_schedule_article_payload starts from a text of its own.
fw::Result<ScheduleArticlePayload> deserialize_schedule_article_payload(JsonReader& r) {
    return read_record<P>(r, kPayloadFields, kPayload);
}

fw::Result<ScheduleArticlePayload> parse_schedule_article_payload(std::string_view text) {
    return parse_record<P>(text, kPayloadFields, kPayload);
}

fw::Result<XArticleMediaRef> deserialize_x_article_media_ref(JsonReader& r) {
    return read_record<XArticleMediaRef>(r, kXRefFields, kXRef);
}

// Every member is a text, flag, integer or list of them: nothing here can fail to write.
std::string serialize_article_media_input(const ArticleMediaInput& m) {
    PrettyWriter w(PrettyWriter::Compact);
    (void)MediaCodec::write(w, m, "");
    return w.take();
}

std::string serialize_x_article_media_ref(const XArticleMediaRef& m) {
    // The result is taken without a check, which holds only while each codec in kXRefFields is one
    // that cannot fail; a fallible one would need a Result in the signature.
    return compact_record<XArticleMediaRef>(m, kXRefFields).value();
}

// Hands the Result on, unlike the two writers above, so the caller has to check it before using
// the text.
fw::Result<std::string> serialize_schedule_article_payload(const ScheduleArticlePayload& p) {
    return compact_record<P>(p, kPayloadFields);
}

// Taken by value so that the texts, which can hold whole encoded files, are moved and not copied
// when the caller moves its list in. The order is kept, and each entry holds the DataUrlMedia
// alternative.
std::vector<ArticleMediaInput> collect_article_media(std::vector<DataUrlMedia> media) {
    std::vector<ArticleMediaInput> out;
    out.reserve(media.size());
    for (auto& m : media) out.emplace_back(std::move(m));
    return out;
}

}  // namespace ivlo
