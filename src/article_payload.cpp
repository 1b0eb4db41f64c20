// The article draft payload: read strictly from the page's JSON (object or array
// form, unknown keys skipped, a key given twice refused) and written compact for
// the page script, with absent optional members left out.
#include <fmt/format.h>

#include <limits>
#include <span>

#include "substack_records.hpp"

namespace ivlo {
namespace {

enum class Need { Required, Default, Optional };

template <class R>
struct PField {
    std::string_view key;
    fw::Status (*read)(JsonReader& r, R& rec);
    Need need = Need::Required;
};

template <class R>
struct PShape {
    const char* name;  // "struct ArticleBody"
    std::span<const PField<R>> fields;
};

fw::Result<std::optional<std::string>> opt_text(JsonReader& r) {
    FW_TRY_ASSIGN(bool null, r.take_null());
    if (null) return std::optional<std::string>();
    FW_TRY_ASSIGN(std::string s, r.read_string("a string"));
    return std::optional<std::string>(std::move(s));
}

fw::Result<int64_t> read_i64(JsonReader& r) {
    FW_TRY_ASSIGN(JsonReader::Kind k, r.peek());
    if (k != JsonReader::Kind::Number) return r.invalid_type("i64");
    FW_TRY_ASSIGN(fw::Json v, r.read_value());
    if (v.is_number_float()) return r.error(invalid_type_text(describe_json(v), "i64"));
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return r.error(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
}

template <class R>
fw::Result<R> read_object(JsonReader& r, const PShape<R>& shape) {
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
        FW_TRY(shape.fields[i].read(r, rec));
    }
    for (size_t i = 0; i < shape.fields.size(); ++i)
        if (!seen[i] && shape.fields[i].need == Need::Required)
            return r.error(fmt::format("missing field `{}`", shape.fields[i].key));
    return rec;
}

template <class R>
fw::Result<R> read_array(JsonReader& r, const PShape<R>& shape) {
    FW_TRY(r.begin_array());
    R rec{};
    const size_t n = shape.fields.size();
    for (size_t i = 0; i < n; ++i) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) {
            // Fields with a default take it; the first one without reports the end.
            size_t j = i;
            while (j < n && shape.fields[j].need == Need::Default) ++j;
            if (j == n) return rec;
            return r.error(fmt::format("invalid length {}, expected {} with {} elements", j, shape.name, n));
        }
        FW_TRY(shape.fields[i].read(r, rec));
    }
    size_t len = n;
    for (;;) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        FW_TRY(r.skip_value());
        ++len;
    }
    if (len > n) return r.error(fmt::format("invalid length {}, expected fewer elements in array", len));
    return rec;
}

template <class R>
fw::Result<R> read_forms(JsonReader& r, const PShape<R>& shape) {
    FW_TRY_ASSIGN(JsonReader::Kind kind, r.peek());
    if (kind == JsonReader::Kind::Object) return read_object(r, shape);
    if (kind == JsonReader::Kind::Array) return read_array(r, shape);
    return r.invalid_type(shape.name);
}

#define TEXT_FIELD(R, member)                                                  \
    [](JsonReader& r, R& rec) -> fw::Status {                                  \
        FW_TRY_ASSIGN(rec.member, r.read_string("a string"));                  \
        return fw::ok();                                                       \
    }
#define OPT_TEXT_FIELD(R, member)                                              \
    [](JsonReader& r, R& rec) -> fw::Status {                                  \
        FW_TRY_ASSIGN(rec.member, opt_text(r));                                \
        return fw::ok();                                                       \
    }
#define FLAG_FIELD(R, member)                                                  \
    [](JsonReader& r, R& rec) -> fw::Status {                                  \
        FW_TRY_ASSIGN(rec.member, r.read_bool("a boolean"));                   \
        return fw::ok();                                                       \
    }

const PField<DataUrlMedia> kDataUrlFields[] = {
    {"dataUrl", TEXT_FIELD(DataUrlMedia, data_url)},
    {"mimeType", OPT_TEXT_FIELD(DataUrlMedia, mime_type), Need::Optional},
};
const PShape<DataUrlMedia> kDataUrl{"struct DataUrlMedia", kDataUrlFields};

const PField<PendingMedia> kPendingFields[] = {
    {"url", TEXT_FIELD(PendingMedia, url)},
    {"mimeType", OPT_TEXT_FIELD(PendingMedia, mime_type), Need::Optional},
};
const PShape<PendingMedia> kPending{"struct PendingMedia", kPendingFields};

fw::Result<std::optional<ArticleMediaInput>> opt_media(JsonReader& r) {
    FW_TRY_ASSIGN(bool null, r.take_null());
    if (null) return std::optional<ArticleMediaInput>();
    FW_TRY_ASSIGN(ArticleMediaInput m, deserialize_article_media_input(r));
    return std::optional<ArticleMediaInput>(std::move(m));
}

fw::Result<std::optional<std::vector<ArticleMediaInput>>> opt_media_list(JsonReader& r) {
    FW_TRY_ASSIGN(bool null, r.take_null());
    if (null) return std::optional<std::vector<ArticleMediaInput>>();
    FW_TRY(r.begin_array());
    std::vector<ArticleMediaInput> list;
    for (;;) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        FW_TRY_ASSIGN(ArticleMediaInput m, deserialize_article_media_input(r));
        list.push_back(std::move(m));
    }
    return std::optional<std::vector<ArticleMediaInput>>(std::move(list));
}

const PField<ArticleBody> kBodyFields[] = {
    {"title", TEXT_FIELD(ArticleBody, title)},
    {"subtitle", OPT_TEXT_FIELD(ArticleBody, subtitle), Need::Optional},
    {"bodyHtml", TEXT_FIELD(ArticleBody, body_html)},
    {"media",
     [](JsonReader& r, ArticleBody& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.media, opt_media_list(r));
         return fw::ok();
     },
     Need::Optional},
    {"cover",
     [](JsonReader& r, ArticleBody& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.cover, opt_media(r));
         return fw::ok();
     },
     Need::Optional},
};
const PShape<ArticleBody> kBody{"struct ArticleBody", kBodyFields};

const PField<SchedulePublication> kPublicationFields[] = {
    {"subdomain", OPT_TEXT_FIELD(SchedulePublication, subdomain), Need::Optional},
    {"customDomain", OPT_TEXT_FIELD(SchedulePublication, custom_domain), Need::Optional},
};
const PShape<SchedulePublication> kPublication{"struct SchedulePublication", kPublicationFields};

using P = ScheduleArticlePayload;
const PField<P> kPayloadFields[] = {
    {"article",
     [](JsonReader& r, P& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.article, read_forms(r, kBody));
         return fw::ok();
     }},
    {"triggerAtMs",
     [](JsonReader& r, P& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.trigger_at_ms, read_i64(r));
         return fw::ok();
     }},
    {"draftOnly", FLAG_FIELD(P, draft_only), Need::Default},
    {"publication",
     [](JsonReader& r, P& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.publication, read_forms(r, kPublication));
         return fw::ok();
     }},
    {"sendEmail", FLAG_FIELD(P, send_email)},
    {"sendFreePreview", FLAG_FIELD(P, send_free_preview)},
    {"audience", TEXT_FIELD(P, audience)},
    {"commentPermission", TEXT_FIELD(P, comment_permission), Need::Default},
    {"tags",
     [](JsonReader& r, P& rec) -> fw::Status {
         FW_TRY_ASSIGN(rec.tags, TextListCodec::read(r));
         return fw::ok();
     }},
};
const PShape<P> kPayload{"struct ScheduleArticlePayload", kPayloadFields};

const PField<XArticleMediaRef> kXRefFields[] = {
    {"url", OPT_TEXT_FIELD(XArticleMediaRef, url), Need::Optional},
    {"dataUrl", OPT_TEXT_FIELD(XArticleMediaRef, data_url), Need::Optional},
    {"mimeType", OPT_TEXT_FIELD(XArticleMediaRef, mime_type), Need::Optional},
    {"alt", OPT_TEXT_FIELD(XArticleMediaRef, alt), Need::Optional},
};
const PShape<XArticleMediaRef> kXRef{"struct XArticleMediaRef", kXRefFields};

void put_key(std::string& out, bool& first, std::string_view key) {
    if (!first) out += ',';
    first = false;
    out += json_quote(key);
    out += ':';
}

}  // namespace

std::string default_comment_permission() { return "everyone"; }

fw::Result<ArticleMediaInput> deserialize_article_media_input(JsonReader& r) {
    // Both shapes are tried on the same value, so it is held whole first.
    FW_TRY_ASSIGN(fw::Json v, r.read_value());
    const std::string text = v.dump();
    {
        JsonReader inner(text);
        if (auto d = read_forms(inner, kDataUrl); d.ok()) return ArticleMediaInput(std::move(d).value());
    }
    {
        JsonReader inner(text);
        if (auto p = read_forms(inner, kPending); p.ok()) return ArticleMediaInput(std::move(p).value());
    }
    return r.error("data did not match any variant of untagged enum ArticleMediaInput");
}

fw::Result<ScheduleArticlePayload> deserialize_schedule_article_payload(JsonReader& r) {
    return read_forms(r, kPayload);
}

fw::Result<ScheduleArticlePayload> parse_schedule_article_payload(std::string_view text) {
    JsonReader r(text);
    FW_TRY_ASSIGN(ScheduleArticlePayload p, read_forms(r, kPayload));
    FW_TRY(r.finish());
    return p;
}

fw::Result<XArticleMediaRef> deserialize_x_article_media_ref(JsonReader& r) { return read_forms(r, kXRef); }

std::string serialize_article_media_input(const ArticleMediaInput& m) {
    std::string out = "{";
    if (const auto* d = std::get_if<DataUrlMedia>(&m)) {
        out += "\"dataUrl\":" + json_quote(d->data_url);
        if (d->mime_type) out += ",\"mimeType\":" + json_quote(*d->mime_type);
    } else {
        const auto& p = std::get<PendingMedia>(m);
        out += "\"url\":" + json_quote(p.url);
        out += ",\"mimeType\":" + (p.mime_type ? json_quote(*p.mime_type) : std::string("null"));
    }
    out += '}';
    return out;
}

std::string serialize_x_article_media_ref(const XArticleMediaRef& m) {
    std::string out = "{";
    bool first = true;
    for (auto [key, value] : {std::pair{"url", &m.url}, std::pair{"dataUrl", &m.data_url},
                              std::pair{"mimeType", &m.mime_type}, std::pair{"alt", &m.alt}}) {
        if (!*value) continue;
        put_key(out, first, key);
        out += json_quote(**value);
    }
    out += '}';
    return out;
}

fw::Result<std::string> serialize_schedule_article_payload(const ScheduleArticlePayload& p) {
    // Every member is a text, flag, integer or list of them: nothing here can fail to write.
    const ArticleBody& a = p.article;
    std::string out = "{\"article\":{";
    bool first = true;
    put_key(out, first, "title");
    out += json_quote(a.title);
    if (a.subtitle) {
        put_key(out, first, "subtitle");
        out += json_quote(*a.subtitle);
    }
    put_key(out, first, "bodyHtml");
    out += json_quote(a.body_html);
    if (a.media) {
        put_key(out, first, "media");
        out += '[';
        for (size_t i = 0; i < a.media->size(); ++i) {
            if (i) out += ',';
            out += serialize_article_media_input((*a.media)[i]);
        }
        out += ']';
    }
    if (a.cover) {
        put_key(out, first, "cover");
        out += serialize_article_media_input(*a.cover);
    }
    out += "},\"triggerAtMs\":" + std::to_string(p.trigger_at_ms);
    out += std::string(",\"draftOnly\":") + (p.draft_only ? "true" : "false");
    out += ",\"publication\":{";
    first = true;
    if (p.publication.subdomain) {
        put_key(out, first, "subdomain");
        out += json_quote(*p.publication.subdomain);
    }
    if (p.publication.custom_domain) {
        put_key(out, first, "customDomain");
        out += json_quote(*p.publication.custom_domain);
    }
    out += '}';
    out += std::string(",\"sendEmail\":") + (p.send_email ? "true" : "false");
    out += std::string(",\"sendFreePreview\":") + (p.send_free_preview ? "true" : "false");
    out += ",\"audience\":" + json_quote(p.audience);
    out += ",\"commentPermission\":" + json_quote(p.comment_permission);
    out += ",\"tags\":[";
    for (size_t i = 0; i < p.tags.size(); ++i) {
        if (i) out += ',';
        out += json_quote(p.tags[i]);
    }
    out += "]}";
    return out;
}

std::vector<ArticleMediaInput> collect_article_media(std::vector<DataUrlMedia> media) {
    std::vector<ArticleMediaInput> out;
    out.reserve(media.size());
    for (auto& m : media) out.emplace_back(std::move(m));
    return out;
}

}  // namespace ivlo
