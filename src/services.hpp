// The outside services' web views ("ivlo-substack", "ivlo-instagram",
// "ivlo-x-article"), their title hooks and result slots, the Substack status
// record and the call channel into the Substack view.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/settings.hpp"
#include "fw/http.hpp"
#include "host.hpp"
#include "states.hpp"
#include "substack_records.hpp"

namespace ivlo {

inline constexpr const char* kSubstackLabel = "ivlo-substack";
inline constexpr const char* kInstagramLabel = "ivlo-instagram";
inline constexpr const char* kXArticleLabel = "ivlo-x-article";
inline constexpr const char* kLogInstagram = "ombrel_desktop_lib::instagram";
// The host's named script world in the service views and the import windows: the
// bridge scripts and every call run there, where the pages' own scripts reach nothing.
inline constexpr const char* kServiceWorld = "ivlo-service";

// ---- the views (service_views.cpp, substack.cpp, instagram.cpp, x_article.cpp) ----

fw::Status ensure_instagram_webview(const fw::App& app);
fw::Status ensure_x_article_webview(const fw::App& app);
// Main thread only, inside the ensure routines' creation tasks.
fw::Status create_substack_webview(const fw::App& app);
fw::Status create_instagram_webview(const fw::App& app);
fw::Status create_x_article_webview(const fw::App& app);

// Finds the view, else builds it on the main thread (in place when already
// there) while the caller waits; `look_first` false always goes there.
fw::Status ensure_service_view(const fw::App& app, const std::string& label, fw::Status (*create)(const fw::App&),
                               bool look_first);

// A message of a view's world, "<nonce>:<JSON>", whose page had `committed_uri` committed:
// the JSON goes into `slot` for the call awaiting that nonce, and only when `allowed`
// (anything else is dropped; an answer of another page logged at debug under `target`,
// with its origin only). Whether it was taken.
bool take_world_answer(ResultSlot* slot, const std::string& text, const std::string& committed_uri, bool allowed,
                       const char* target);
// The world-side reporter `__ivloReport(v)` of one call, its lines indented by `indent`.
std::string world_report_function(const std::string& nonce, size_t indent);
// Whose pages may answer: the service's own host and its sub-domains over https,
// and for the publishing service the publication hosts its API has vouched for.
bool substack_answer_origin(const fw::App& app, const std::string& committed_uri);
bool instagram_answer_origin(const std::string& committed_uri);
// The world-message hooks of "ivlo-substack" and "ivlo-instagram".
void on_substack_world_message(const fw::App& app, const std::string& text, const std::string& committed_uri);
void on_instagram_world_message(const fw::App& app, const std::string& text, const std::string& committed_uri);
// One call through a view's world, off the main thread: waits at most `deadline` for
// its turn of `slot`, then for the view's first page, evaluates `script(nonce)` in
// `view` and waits at most `deadline` for that nonce's answer; the JSON text. A call
// that had to give up on the first page says so in its time-out.
fw::Result<std::string> call_through_world(const fw::App& app, const std::string& label, ResultSlot& slot,
                                           fw::Window& view,
                                           const std::function<std::string(const std::string&)>& script,
                                           fw::Duration deadline, std::string_view timed_out);
// The Substack view survives a close request: it is hidden instead.
void hide_substack_on_close(const fw::App& app, fw::WindowEvent& ev);

// "www.instagram.com" -> "instagram.com": the host's last two labels (an address literal as it is).
std::string registrable_host(std::string_view host);
// Https to `site` or one of its sub-domains, or to one of `extra` exactly.
bool service_origin_allowed(std::string_view site, const std::string& url, const std::set<std::string>& extra);
// Top-level navigations a service view may take: any https page, and plain http to
// 127.0.0.1 only when `loopback_http` (a test build's own servers).
bool service_navigation_allowed(const std::string& url, bool loopback_http);
// The navigation filter of a service view; refusals logged at debug under `target`.
std::function<bool(const std::string&)> navigation_filter(const fw::App& app, std::string site_host,
                                                          bool with_publications, const char* target);
// A fresh first-load record for `label`, and the page-load hook that fills it.
std::function<void(const fw::PageLoad&)> track_first_load(const fw::App& app, const std::string& label);
// Waits, at most `bound`, for the first page of `label` to load, once per creation of the
// view; false when that wait gave up.
bool await_first_load(const fw::App& app, const std::string& label, fw::Duration bound);

// ---- Substack status (substack_status.cpp) ----

Json serialize_substack_status(const SubstackStatus& s);
std::vector<std::string> reconnect_lane_names(const std::set<ReconnectLane>& lanes);
void mark_substack_session_ok(const fw::App& app);
void mark_substack_connected(const fw::App& app);
void mark_substack_bookmarks_ok(const fw::App& app);
void mark_substack_bookmarks_failed(const fw::App& app, const std::string& error);

// ---- the call channel (substack_channel.cpp) ----

inline constexpr auto kPollInterval = std::chrono::milliseconds(300);
inline constexpr auto kFirstLoadBound = std::chrono::seconds(20);
inline constexpr auto kProfileDeadline = std::chrono::seconds(15);

// 32 lower-case hex digits from the system's randomness.
std::string call_nonce();

// The wrapper that runs `expression` in the page and reports through the title.
std::string substack_call_script(const std::string& expression, const std::string& nonce);
// Runs `expression` (a promise) in "ivlo-substack"; the page's result text, or an error text.
fw::Result<std::string> call_substack_webview(const fw::App& app, const std::string& expression,
                                              fw::Duration deadline);
// readProfile through the channel; failures are records with ok false.
ProfileResult read_substack_profile(const fw::App& app);

// ---- publication, article draft and Saved list (substack.cpp) ----

inline constexpr int kLandingChecks = 10;
inline constexpr auto kLandingPause = std::chrono::milliseconds(700);
inline constexpr auto kLandingCheckDeadline = std::chrono::seconds(5);
inline constexpr auto kPublicationReadDeadline = std::chrono::seconds(15);
inline constexpr auto kSavedReadDeadline = std::chrono::seconds(15);
inline constexpr auto kArticleDraftDeadline = std::chrono::seconds(120);

// The host a navigation to `url` must land on: schemes cut off, up to the first "/".
std::string expected_landing_host(std::string_view url);
// A promise answering {ok: page host is `host`, error: page host}.
std::string landing_check_script(const std::string& host);
// Loads `url` + "/" in "ivlo-substack" and waits for a page on its host that has the bridge.
fw::Status navigate_substack_webview(const fw::App& app, const std::string& url);
// One DNS label after trimming (letters, digits, inner hyphens), else nothing.
std::optional<std::string> usable_subdomain(std::string_view text);
// A bare DNS host name of two labels or more, lower-cased; nothing for anything else
// (ports, paths, user info, fragments, escapes, address literals).
std::optional<std::string> bare_host_name(std::string_view text);
// "https://" + the publication's host: its own domain when that is among `verified_hosts`,
// else its subdomain on the service's host; nothing when neither is usable.
std::optional<std::string> publication_base_url(const SchedulePublication& pub,
                                                const std::set<std::string>& verified_hosts);
// application/x-www-form-urlencoded, byte by byte.
std::string form_urlencode(std::string_view text);
fw::Result<std::string> saved_list_url(const std::string& filter, const std::optional<std::string>& cursor);
std::string saved_fetch_script(const std::string& url);
// Media given by URL downloaded in place; the error is the command's text for the first that fails.
fw::Status prepare_article_media(fw::http::Client& client, ScheduleArticlePayload& p);

// ---- article images (substack_media.cpp) ----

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

// ---- Instagram reads (instagram.cpp) ----

inline constexpr auto kInstagramReadDeadline = std::chrono::seconds(20);
// The photo service's public web-application id, sent as x-ig-app-id.
inline constexpr const char* kInstagramAppId = "936619743392459";

Json serialize_instagram_status(const InstagramStatus& s);
// Whether a read's error text names a lost sign-in (keywords in its lower-cased form).
bool is_instagram_sign_in_loss(const std::string& error);
// Updates InstagramRuntime from a read's outcome and sends "instagram-status" to every window.
void record_instagram_outcome(const fw::App& app, const fw::Result<Json>& outcome);
// The read URL of a web API path: under "/api/v1/" before and after the URL parser
// has normalised it, on the photo service's host only; else the command's error text.
fw::Result<std::string> instagram_read_url(const std::string& path);
// The fetch the page runs for one read, reporting through the view's world under the read's nonce.
std::string instagram_fetch_script(const std::string& url, const std::string& nonce);
fw::Result<Json> fetch_in_instagram_webview(const fw::App& app, const std::string& url);
fw::Result<Json> read_instagram_json(const fw::App& app, const std::string& url);

// ---- the X article composer (x_article.cpp) ----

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

// ---- the content-policy probe (substack.cpp) ----

inline constexpr auto kCspProbeDelay = std::chrono::seconds(20);
std::string csp_probe_script();
// Detached: after the delay, a worker evaluates the probe in "main" if it is there.
void inject_csp_probe(const fw::App& app);

}  // namespace ivlo
