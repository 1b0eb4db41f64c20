// The X article composer window "ivlo-x-article" and its command: the images
// made data URLs by the host, the window sent to the compose page, and the fill
// payload handed to the page object for 30 s, once per document. Calls are
// numbered: a call that a newer one has overtaken fills nothing.
#include "x_article.hpp"

#include <fmt/format.h>

#include "fw/http.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "json.hpp"
#include "service_views.hpp"
#include "substack_media.hpp"

namespace ivlo {
namespace {

fw::Result<std::optional<std::string>> opt_text(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return invalid_type(v, "a string");
    return std::optional<std::string>(v.get<std::string>());
}

fw::Result<std::string> text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

// The array form: elements in declared order; too few names the count read, too many the array's length.
fw::Status check_length(const Json& v, size_t read, const char* shape) {
    if (read < 4) return fw::Error(fmt::format("invalid length {}, expected {} with 4 elements", read, shape));
    if (v.size() > 4) return fw::Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return fw::ok();
}

fw::Result<XArticleMediaRef> read_media_ref(const Json& v) {
    constexpr const char* kShape = "struct XArticleMediaRef";
    XArticleMediaRef m;
    std::optional<std::string> XArticleMediaRef::*order[] = {&XArticleMediaRef::url, &XArticleMediaRef::data_url,
                                                             &XArticleMediaRef::mime_type, &XArticleMediaRef::alt};
    if (v.is_object()) {
        // The value's keys come in byte order: alt, dataUrl, mimeType, url.
        for (const auto& [key, value] : v.items()) {
            std::optional<std::string> XArticleMediaRef::*member = nullptr;
            if (key == "url") member = order[0];
            else if (key == "dataUrl") member = order[1];
            else if (key == "mimeType") member = order[2];
            else if (key == "alt") member = order[3];
            if (!member) continue;
            FW_TRY_ASSIGN(m.*member, opt_text(value));
        }
        return m;
    }
    if (v.is_array()) {
        size_t i = 0;
        for (; i < 4 && i < v.size(); ++i) { FW_TRY_ASSIGN(m.*order[i], opt_text(v[i])); }
        FW_TRY(check_length(v, i, kShape));
        return m;
    }
    return invalid_type(v, kShape);
}

fw::Result<std::optional<XArticleMediaRef>> read_cover(const Json& v) {
    if (v.is_null()) return std::optional<XArticleMediaRef>();
    FW_TRY_ASSIGN(XArticleMediaRef m, read_media_ref(v));
    return std::optional<XArticleMediaRef>(std::move(m));
}

fw::Result<std::optional<std::vector<XArticleMediaRef>>> read_media(const Json& v) {
    if (v.is_null()) return std::optional<std::vector<XArticleMediaRef>>();
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<XArticleMediaRef> list;
    for (const auto& e : v) {
        FW_TRY_ASSIGN(XArticleMediaRef m, read_media_ref(e));
        list.push_back(std::move(m));
    }
    return std::optional<std::vector<XArticleMediaRef>>(std::move(list));
}

}  // namespace

fw::Result<XArticlePreparePayload> read_x_article_payload(const Json& v) {
    constexpr const char* kShape = "struct XArticlePreparePayload";
    XArticlePreparePayload p;
    if (v.is_object()) {
        bool title = false, body = false;
        // Byte order of the keys: bodyHtml, cover, media, title; the first fault ends the read.
        for (const auto& [key, value] : v.items()) {
            if (key == "bodyHtml") {
                FW_TRY_ASSIGN(p.body_html, text(value));
                body = true;
            } else if (key == "cover") {
                FW_TRY_ASSIGN(p.cover, read_cover(value));
            } else if (key == "media") {
                FW_TRY_ASSIGN(p.media, read_media(value));
            } else if (key == "title") {
                FW_TRY_ASSIGN(p.title, text(value));
                title = true;
            }
        }
        if (!title) return fw::Error("missing field `title`");
        if (!body) return fw::Error("missing field `bodyHtml`");
        return p;
    }
    if (v.is_array()) {
        const size_t n = v.size();
        if (n > 0) { FW_TRY_ASSIGN(p.title, text(v[0])); }
        if (n > 1) { FW_TRY_ASSIGN(p.body_html, text(v[1])); }
        if (n > 2) { FW_TRY_ASSIGN(p.cover, read_cover(v[2])); }
        if (n > 3) { FW_TRY_ASSIGN(p.media, read_media(v[3])); }
        FW_TRY(check_length(v, std::min<size_t>(n, 4), kShape));
        return p;
    }
    return invalid_type(v, kShape);
}

std::string serialize_x_article_fill_payload(const XArticlePreparePayload& p) {
    std::string out = "{\"title\":" + json_quote(p.title) + ",\"bodyHtml\":" + json_quote(p.body_html);
    if (p.cover) out += ",\"cover\":" + serialize_x_article_media_ref(*p.cover);
    if (p.media) {
        out += ",\"media\":[";
        for (size_t i = 0; i < p.media->size(); ++i) {
            if (i) out += ',';
            out += serialize_x_article_media_ref((*p.media)[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::string x_article_fill_script(const std::string& payload_json) {
    const std::string i8(8, ' '), i12(12, ' '), i16(16, ' ');
    std::string s;
    s += "(function() {\n";
    s += i12 + "if (window.__ivloXArticle && !window.__ivloXArticleFillStarted) {\n";
    s += i16 + "window.__ivloXArticleFillStarted = true;\n";
    s += i16 + "void window.__ivloXArticle.fill(" + payload_json + ");\n";
    s += i12 + "}\n";
    s += i8 + "})();";
    return s;
}

void resolve_x_article_media(fw::http::Client& client, XArticlePreparePayload& p) {
    if (p.cover) p.cover = fetch_x_article_media(client, std::move(*p.cover));
    if (p.media) {
        std::vector<XArticleMediaRef> kept;
        for (auto& m : *p.media)
            if (auto got = fetch_x_article_media(client, std::move(m))) kept.push_back(std::move(*got));
        if (kept.empty()) p.media.reset();
        else p.media = std::move(kept);
    }
}

fw::Status ensure_x_article_webview(const fw::App& app) { return ensure_service_view(app, kXArticleView); }

namespace {

// One evaluation a second, each judged on the main thread: once a newer call has
// started, this one's script reaches no page, not even the one being loaded.
void retry_x_article_fill(const fw::App& app, fw::Window w, std::shared_ptr<const std::string> script,
                          uint64_t generation, int left) {
    auto& gen = app.state<XArticleFillGeneration>();
    if (gen.current.load() != generation) return;
    app.post([app, w, script, generation]() mutable {
        if (app.state<XArticleFillGeneration>().current.load() != generation || !w.alive()) return;
        (void)w.eval(*script);
    });
    if (left > 1)
        fw::spawn_after(kXArticleFillPause, [app, w, script, generation, left] {
            retry_x_article_fill(app, w, script, generation, left - 1);
        });
}

}  // namespace

Body x_article_prepare(const fw::App& app, const Json& payload) {
    auto read = read_x_article_payload(payload);
    if (!read.ok())
        return fw::Error(fmt::format("invalid args `payload` for command `x_article_prepare`: {}", read.error().text));
    XArticlePreparePayload p = std::move(read).value();
    auto& gen = app.state<XArticleFillGeneration>();
    const uint64_t generation = ++gen.current;
    {
        // The media rules of the host's downloads: http(s) only, bounded in time and size, images only.
        fw::http::Client client(media_client_options());
        resolve_x_article_media(client, p);
    }
    const Json opened{{"ok", true}, {"opened", true}};
    // Overtaken while downloading: the newer call opens and fills the composer.
    if (gen.current.load() != generation) return opened;
    FW_TRY(ensure_x_article_webview(app));
    auto w = app.get_window(kXArticleLabel);
    if (!w) return fw::Error("The X composer window is not available.");
    (void)w->show();
    (void)w->set_focus();
    auto script = std::make_shared<const std::string>(x_article_fill_script(serialize_x_article_fill_payload(p)));
    fw::spawn([app, w = *w, script, generation] {
        retry_x_article_fill(app, w, script, generation, kXArticleFillEvaluations);
    });
    return opened;
}

}  // namespace ivlo
