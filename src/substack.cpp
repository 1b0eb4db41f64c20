// The Substack session view "ivlo-substack", its commands and the debug
// content-policy probe.
#include "substack.hpp"

#include <cstdlib>
#include <variant>

#include "context/settings.hpp"
#include "fw/http.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "service_views.hpp"
#include "substack_channel.hpp"
#include "substack_media.hpp"
#include "substack_status.hpp"
#include "text.hpp"

namespace ivlo {

// Drives one hidden service view to read a publication, list saved items and prepare article
// drafts, and turns each page answer into a command body. These flows share a path: make sure the
// view exists, take a FlowTurn, navigate and wait until the page's host matches, evaluate a
// script, then parse its text. A publication read stores a confirmed custom domain in
// SubstackPublicationHosts, and a draft may use a custom domain only once it is there; otherwise
// it falls back to the subdomain. The navigating flows sleep and wait, so they belong on workers.
std::string substack_start_url() { return std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home"; }

namespace {

// Accepts one dot-free piece of a host name: 1 to 63 ASCII letters, digits or hyphens, with no
// hyphen at either end. "my-blog" passes; "my.blog", "-blog" and an empty text do not. Both host
// checks below build on it.
bool dns_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// One navigate-then-read flow owns "ivlo-substack" at a time, so no flow reads
// from a page another one moved the view to. A flow waits for its turn no longer
// than the deadline of its own call.
class FlowTurn {
  public:
    // The bound becomes a fixed point on the steady clock, so a change of the wall clock does not
    // alter the wait. It uses `flow_busy` rather than the slot's `busy`, which belongs to single
    // calls, because one flow makes several calls during its turn.
    FlowTurn(const fw::App& app, fw::Duration bound)
        : turn_(app.state<SubstackResultSlot>().gate_mu, app.state<SubstackResultSlot>().flow_busy,
                fw::clock().steady_now() + bound) {}
    // Must be asked before the view is touched: the wait can run out, and the object then exists
    // without owning the turn.
    bool held() const { return turn_.held(); }

  private:
    fw::Turn turn_;
};

constexpr const char* kTimedOut = "webview call timed out";

// Carries the error inside the record, so a failed read still reaches the caller as an ordinary
// publication result and not as a command error.
PublicationResult publication_failure(std::string error) {
    PublicationResult p;
    p.error = std::move(error);
    return p;
}

// One readPublication through the channel: the record, or the failure's text.
fw::Result<PublicationResult> read_publication_once(const fw::App& app) {
    // A failed call returns here with its own error text. An answer that arrives but does not
    // parse gets the "bad publication json" prefix below, which keeps the two cases apart in
    // messages.
    FW_TRY_ASSIGN(std::string text,
                  call_substack_webview(app, "window.__ivloSubstack.readPublication()", kPublicationReadDeadline));
    auto parsed = parse_publication_result(text);
    if (!parsed.ok()) return fw::Error("bad publication json: " + parsed.error().text);
    return std::move(parsed).value();
}

// A verified publication's own domain becomes a host the view may go to.
void remember_publication_host(const fw::App& app, const PublicationResult& r) {
    // Only a successful, verified read may widen the set of hosts; an unverified domain leaves it
    // unchanged.
    if (!r.ok || r.verified != true || !r.custom_domain) return;
    std::string_view d = trim_space(*r.custom_domain);
    for (std::string_view scheme : {"https://", "http://"})
        if (d.starts_with(scheme)) d.remove_prefix(scheme.size());
    while (d.ends_with('/')) d.remove_suffix(1);
    auto host = bare_host_name(d);
    if (!host) return;
    auto& pubs = app.state<SubstackPublicationHosts>();
    std::lock_guard lk(pubs.mu);
    pubs.hosts.insert(*host);
}

// Appends one encoded pair, putting '&' before every pair but the first. The caller adds the
// leading '?'.
void put_form_pair(std::string& query, std::string_view name, std::string_view value) {
    if (!query.empty()) query += '&';
    query += form_urlencode(name);
    query += '=';
    query += form_urlencode(value);
}

}  // namespace

std::string expected_landing_host(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    return std::string(url.substr(0, url.find('/')));
}

// The answer has the `ok` and `error` fields that parse_publish_result reads, so the landing loop
// needs no parser of its own. On a mismatch `error` names the host the page is really on. JSON
// quoting keeps the host a string literal inside the script.
std::string landing_check_script(const std::string& host) {
    return "Promise.resolve({ ok: window.location.host === " + json_quote(host) + ", error: window.location.host })";
}

// Moves the view to `url` and returns ok only after a script in the page reports the expected
// host. Callers in this code hold a FlowTurn around it and around the read that follows; otherwise
// another flow could move the page between the two.
fw::Status navigate_substack_webview(const fw::App& app, const std::string& url) {
    auto w = app.get_window(kSubstackLabel);
    if (!w) return fw::Error("substack webview not available");
    // The landing checks sleep between looks: never on the main thread.
    if (app.on_main_thread())
        return fw::Error(fw::ErrorKind::WouldBlock, "the substack webview is navigated off the main thread only");
    const std::string host = expected_landing_host(url);
    if (host.empty()) return fw::Error("no publication host to navigate to");
    auto target = fw::Url::parse(url + "/");
    if (!target) return fw::Error("bad publication url: " + url + "/ is not an absolute URL");
    if (auto s = w->navigate(target->href()); !s.ok()) return fw::Error("navigate failed: " + s.error().text);
    const std::string check = landing_check_script(host);
    // The pause comes before each look, giving the navigation time to start. The worst case is
    // kLandingChecks times the pause plus the check's deadline, and this comes on top of the
    // caller's own read deadline.
    for (int i = 0; i < kLandingChecks; ++i) {
        fw::sleep_for(kLandingPause);
        auto text = call_substack_webview(app, check, kLandingCheckDeadline);
        // A failed call is not final, since a page that is still loading may not answer; the next
        // round asks again. An answer naming another host, for example during a redirect, is
        // treated the same way.
        if (!text.ok()) continue;
        auto landed = parse_publish_result(*text);
        if (landed.ok() && landed->ok) return fw::ok();
    }
    return fw::Error("webview never landed on " + host);
}

// Trims the text and requires a single label. The result is placed directly before the service's
// host, so a dot, slash or colon in it would change which host the address names.
std::optional<std::string> usable_subdomain(std::string_view text) {
    std::string_view t = trim_space(text);
    if (!dns_label(t)) return std::nullopt;
    return std::string(t);
}

// Gives the lower-case host name, or none unless the text is a plain name of at least two labels.
// "Blog.Example.com" becomes "blog.example.com"; "localhost", "example.com:8080" and
// "example.com/path" are refused.
std::optional<std::string> bare_host_name(std::string_view text) {
    // 253 characters is the DNS limit for a whole name in text form.
    if (text.empty() || text.size() > 253) return std::nullopt;
    size_t labels = 0;
    for (size_t at = 0;;) {
        size_t dot = text.find('.', at);
        // Checks the label between `at` and the next dot, or up to the end for the last one. For
        // "blog.example.com" the labels start at 0, 5 and 13. A doubled or trailing dot produces
        // an empty label, which dns_label refuses.
        if (!dns_label(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)))
            return std::nullopt;
        ++labels;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (labels < 2) return std::nullopt;
    // The URL parser has the last word on what the host is.
    auto u = fw::Url::parse("https://" + std::string(text) + "/");
    if (!u || u->host().empty() || u->port() || u->pathname() != "/") return std::nullopt;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // If the parser rewrites the host into something other than its lower-case spelling, the name
    // is refused, so the text that was checked and the host that gets loaded stay the same.
    if (u->host() != lower) return std::nullopt;
    return lower;
}

std::optional<std::string> publication_base_url(const SchedulePublication& pub,
                                                const std::set<std::string>& verified_hosts) {
    if (pub.custom_domain) {
        std::string_view d = trim_space(*pub.custom_domain);
        // A scheme given is dropped: the site is always reached over https.
        if (d.starts_with("https://")) d.remove_prefix(8);
        else if (d.starts_with("http://")) d.remove_prefix(7);
        while (d.ends_with('/')) d.remove_suffix(1);
        // Only a domain the publication read confirmed: the session view goes nowhere else.
        if (auto host = bare_host_name(d); host && verified_hosts.count(*host)) return "https://" + *host;
    }
    if (pub.subdomain)
        if (auto sub = usable_subdomain(*pub.subdomain)) {
            // Parsed only as a check; the address returned is built from the same parts without
            // the slash.
            auto u = fw::Url::parse("https://" + *sub + "." + IVLO_SETTING_SUBSTACK_HOST + "/");
            if (u && !u->host().empty()) return "https://" + *sub + "." + IVLO_SETTING_SUBSTACK_HOST;
        }
    return std::nullopt;
}

// Encodes for a form query, byte by byte: a space becomes '+', letters, digits and "*-._" stay,
// and the rest becomes %XX. Multi-byte UTF-8 is escaped one byte at a time, so "é" gives "%C3%A9".
std::string form_urlencode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because the shift below indexes `hex`; a signed char above 0x7F would give a
    // negative index.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Filter "all" with cursor "a b" ends in "?filter=all&cursor=a+b". The filter is not checked here;
// substack_read_bookmarks_page does that first.
fw::Result<std::string> saved_list_url(const std::string& filter, const std::optional<std::string>& cursor) {
    const std::string base = std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/api/v1/reader/saved";
    auto u = fw::Url::parse(base);
    if (!u) return fw::Error("invalid Substack Saved URL: " + base + " is not an absolute URL");
    std::string query;
    put_form_pair(query, "filter", filter);
    if (cursor) {
        // A blank cursor counts as none, so the first page is requested.
        std::string_view c = trim_space(*cursor);
        if (!c.empty()) put_form_pair(query, "cursor", c);
    }
    return u->href() + "?" + query;
}

// Fetches from inside the page so that the session's cookies go along. An HTTP failure comes back
// as an object with `__ivloError`, such as "saved 401", which substack_read_bookmarks_page tells
// apart from real data by that key.
std::string saved_fetch_script(const std::string& url) {
    const std::string i16(16, ' ');
    return "(async function () {\n" + i16 + "var response = await fetch(" + json_quote(url) +
           ", { credentials: 'include', headers: { accept: 'application/json' } });\n" + i16 +
           "if (!response.ok) return { __ivloError: 'saved ' + response.status };\n" + i16 +
           "return await response.json();\n" + std::string(12, ' ') + "})()";
}

void on_substack_view_created(const fw::App& app, fw::Window& view) {
    if (std::getenv("IVLO_SUBSTACK_DEBUG")) {
        (void)view.show();
        inject_csp_probe(app);
    }
    // Closing only hides the window, so the view remains for later commands. The handler looks the
    // window up by label each time and does nothing when it is gone.
    view.on_event([app](fw::Window&, fw::WindowEvent& ev) {
        if (ev.kind != fw::WindowEventKind::CloseRequested) return;
        ev.prevent_close();
        if (auto w = app.get_window(kSubstackLabel)) (void)w->hide();
    });
}

fw::Status ensure_substack_webview(const fw::App& app) { return ensure_service_view(app, kSubstackView); }

// In no-cors mode the response cannot be read, so the probe goes only by whether the fetch
// resolves or rejects. The error text is logged with a rejection, since a network failure rejects
// as well as a policy block.
std::string csp_probe_script() {
    const std::string control = IVLO_SETTING_CSP_PROBE_CONTROL_HOST;
    std::string out =
        "(function(){\n"
        "  function probe(label, url) {\n"
        "    fetch(url, {method: 'HEAD', mode: 'no-cors'}).then(function(){\n"
        "      console.warn('[ivlo-debug] csp probe', label, 'ALLOWED');\n"
        "    }).catch(function(e){\n"
        "      console.warn('[ivlo-debug] csp probe', label, 'BLOCKED', String(e));\n"
        "    });\n"
        "  }\n";
    out += "  probe(" + json_quote("r2-storage") + ", " + json_quote(IVLO_SETTING_CSP_PROBE_STORAGE_URL) + ");\n";
    out += "  probe(" + json_quote("control-" + control) + ", " + json_quote("https://" + control + "/") + ");\n";
    out += "})();";
    return out;
}

void inject_csp_probe(const fw::App& app) {
    // A timer rather than a sleeping worker: nothing of the pool is held for the delay.
    fw::spawn_after(kCspProbeDelay, [app] {
        // Looked up after the delay, not before it, because the main window can appear or go away
        // in the meantime.
        auto main = app.get_window(kMainLabel);
        if (!main) return;
        (void)main->eval(csp_probe_script());
    });
}

Body substack_connect(const fw::App& app) { return connect_service_view(app, kSubstackView); }

Body substack_hide(const fw::App& app) { return hide_service_view(app, kSubstackView); }

Body substack_status(const fw::App& app) {
    SubstackStatus copy;
    {
        auto& rt = app.state<SubstackRuntime>();
        std::lock_guard lk(rt.mu);
        // Copied under the lock and serialized after it is released, so the mutex is held only for
        // the copy.
        copy = rt.status;
    }
    return serialize_substack_status(copy);
}

Body substack_read_profile(const fw::App& app) {
    ProfileResult result;
    if (auto made = ensure_substack_webview(app); !made.ok()) {
        result = profile_failure(made.error().text);
    } else {
        result = read_substack_profile(app);
        // A successful read with a missing or blank handle does not mark the session connected.
        if (result.ok && result.handle && !trim_space(*result.handle).empty()) mark_substack_connected(app);
    }
    return Json::parse(serialize_profile_result(result));
}

Body substack_stats_retry(const fw::App&) { return Json(false); }

// Reads twice: first on the start page to learn the subdomain, then on that publication's
// dashboard. Failures up to the first read are reported; from then on every failure falls back to
// the first result. One turn covers both reads, so they see the same flow's pages.
Body substack_read_publication(const fw::App& app) {
    // The lambda gives the many early exits one way out, so each result passes
    // remember_publication_host, and the turn is released before that.
    auto result = [&]() -> PublicationResult {
        if (auto made = ensure_substack_webview(app); !made.ok()) return publication_failure(made.error().text);
        FlowTurn turn(app, kPublicationReadDeadline);
        if (!turn.held()) return publication_failure(kTimedOut);
        if (auto s = navigate_substack_webview(app, substack_start_url()); !s.ok())
            return publication_failure(s.error().text);
        auto first = read_publication_once(app);
        if (!first.ok()) return publication_failure(first.error().text);
        if (!first->ok || !first->subdomain) return *first;
        // The subdomain comes from the page and is checked before it becomes part of an address;
        // an unusable one ends the flow with the first result.
        auto sub = usable_subdomain(*first->subdomain);
        if (!sub) return *first;
        const std::string dashboard = "https://" + *sub + "." + IVLO_SETTING_SUBSTACK_HOST + "/publish/home";
        if (!navigate_substack_webview(app, dashboard).ok()) return *first;
        auto second = read_publication_once(app);
        if (!second.ok() || !second->ok) return *first;
        return *second;
    }();
    remember_publication_host(app, result);
    return Json::parse(serialize_publication_result(result));
}

Body substack_read_bookmarks_page(const fw::App& app, const std::optional<std::string>& filter,
                                  const std::optional<std::string>& cursor) {
    FW_TRY(ensure_substack_webview(app));
    const std::string f = filter.value_or("all");
    // Refused before the view is navigated, so a bad filter costs no page load.
    if (f != "all" && f != "posts" && f != "notes") return fw::Error("invalid Substack Saved filter");
    FW_TRY_ASSIGN(std::string url, saved_list_url(f, cursor));
    std::string text;
    {
        // The turn ends with this block; parsing and status changes need no page and do not hold
        // up the next flow.
        FlowTurn turn(app, kSavedReadDeadline);
        if (!turn.held()) return fw::Error(kTimedOut);
        // The saved list is on the same host as the start page, so the script's fetch is a
        // same-origin request once the view has landed.
        FW_TRY(navigate_substack_webview(app, substack_start_url()));
        FW_TRY_ASSIGN(text, call_substack_webview(app, saved_fetch_script(url), kSavedReadDeadline));
    }
    auto parsed = parse_json_value(text);
    if (!parsed.ok()) return fw::Error("saved response was not JSON");
    Json value = std::move(parsed).value();
    if (value.is_object()) {
        auto err = value.find("__ivloError");
        if (err != value.end() && err->is_string()) {
            const std::string e = err->get<std::string>();
            // Only 401 and 403 count as an expired session and change the bookmarks status. "saved
            // 401" becomes "saved 401: Substack session expired", while "saved 500" is returned
            // unchanged and leaves the status alone.
            if (e == "saved 401" || e == "saved 403") {
                const std::string expired = e + ": Substack session expired";
                mark_substack_bookmarks_failed(app, expired);
                return fw::Error(expired);
            }
            return fw::Error(e);
        }
        // The page's own failure (the fetch threw, the body was no JSON): no read took place.
        auto ok = value.find("ok");
        if (ok != value.end() && ok->is_boolean() && !ok->get<bool>()) {
            auto why = value.find("error");
            return fw::Error(why != value.end() && why->is_string() ? why->get<std::string>()
                                                                    : std::string("saved read failed in the page"));
        }
    }
    // Reached only when neither failure form was found; the page's JSON is then returned as it
    // came.
    mark_substack_bookmarks_ok(app);
    return value;
}

// Replaces each pending image and cover with downloaded data, in order, and stops at the first
// failure. Inline entries are moved out along the way, so after an error the payload is partly
// emptied and must be dropped.
fw::Status prepare_article_media(fw::http::Client& client, ScheduleArticlePayload& p) {
    if (p.article.media) {
        std::vector<DataUrlMedia> prepared;
        for (size_t i = 0; i < p.article.media->size(); ++i) {
            auto& m = (*p.article.media)[i];
            if (auto* inline_media = std::get_if<DataUrlMedia>(&m)) {
                prepared.push_back(std::move(*inline_media));
                continue;
            }
            auto got = download_image_data_url(client, std::get<PendingMedia>(m));
            // The number counts from 1 over all media, inline ones included, so it matches the
            // position in the article's list.
            if (!got) return fw::Error("Could not download article image " + std::to_string(i + 1) + ".");
            prepared.push_back(DataUrlMedia{std::move(got->first), std::move(got->second)});
        }
        // An empty list is turned into an absent one.
        if (prepared.empty()) p.article.media.reset();
        else p.article.media = collect_article_media(std::move(prepared));
    }
    if (p.article.cover) {
        // A cover that already holds inline data is left as it is.
        if (auto* pending = std::get_if<PendingMedia>(&*p.article.cover)) {
            auto got = download_image_data_url(client, *pending);
            if (!got) return fw::Error("Could not download the article cover image.");
            p.article.cover = DataUrlMedia{std::move(got->first), std::move(got->second)};
        }
    }
    return fw::ok();
}

// Resolves the publication and downloads the images before taking the turn, so slow downloads do
// not block other flows. The view is then moved to the publication's own site and the draft script
// runs there.
Body substack_article_prepare(const fw::App& app, ScheduleArticlePayload payload) {
    FW_TRY(ensure_substack_webview(app));
    std::set<std::string> verified;
    {
        // The set is copied so that the lock is not held during the downloads and page calls that
        // follow.
        auto& pubs = app.state<SubstackPublicationHosts>();
        std::lock_guard lk(pubs.mu);
        verified = pubs.hosts;
    }
    auto base = publication_base_url(payload.publication, verified);
    if (!base) return fw::Error("Reconnect Substack so Ivlo can identify the publication for this draft.");
    {
        fw::http::Client client(media_client_options());
        FW_TRY(prepare_article_media(client, payload));
    }
    // Set here whatever the caller sent, so this command asks the page for a draft only.
    payload.draft_only = true;
    auto written = serialize_schedule_article_payload(payload);
    if (!written.ok()) return fw::Error("serialize article draft payload: " + written.error().text);
    // The page sends its requests to the base the view lands on, not to its own reading of the payload.
    const std::string expression = "window.__ivloSubstack.scheduleArticle(" + *written + "," + json_quote(*base) + ")";
    std::string text;
    {
        FlowTurn turn(app, kArticleDraftDeadline);
        if (!turn.held()) return fw::Error(kTimedOut);
        FW_TRY(navigate_substack_webview(app, *base));
        FW_TRY_ASSIGN(text, call_substack_webview(app, expression, kArticleDraftDeadline));
    }
    auto answer = parse_publish_result(text);
    if (!answer.ok()) return fw::Error("bad article draft result: " + answer.error().text);
    // A refusal by the page is not a command error: the window stays as it was and the answer is
    // returned with its own error field.
    if (answer->ok) {
        if (auto w = app.get_window(kSubstackLabel)) {
            // Only the draft's own page on the publication's site is shown to the user.
            auto base_url = fw::Url::parse(*base + "/");
            // A missing, unparsable or foreign address only skips the navigation; the window is
            // still shown, on the page it already has.
            auto draft = answer->url ? fw::Url::parse(*answer->url) : std::nullopt;
            if (draft && base_url && draft->scheme() == "https" && draft->host() == base_url->host() &&
                draft->port() == base_url->port())
                (void)w->navigate(draft->href());
            (void)w->show();
            (void)w->set_focus();
        }
    }
    return Json::parse(serialize_publish_result(*answer));
}

}  // namespace ivlo
