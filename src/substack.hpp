// The Substack session view "ivlo-substack", its commands (publication,
// article draft, Saved list) and the debug content-policy probe.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fw/http.hpp"
#include "host.hpp"
#include "substack_records.hpp"

namespace ivlo {

fw::Status ensure_substack_webview(const fw::App& app);
Body substack_hide(const fw::App& app);
Body substack_status(const fw::App& app);
Body substack_connect(const fw::App& app);
Body substack_read_profile(const fw::App& app);
Body substack_stats_retry(const fw::App& app);
Body substack_read_publication(const fw::App& app);
Body substack_read_bookmarks_page(const fw::App& app, const std::optional<std::string>& filter,
                                  const std::optional<std::string>& cursor);
Body substack_article_prepare(const fw::App& app, ScheduleArticlePayload payload);

// The Substack view's start page and its set-up once built (it survives a close
// request: it is hidden instead).
std::string substack_start_url();
void on_substack_view_created(const fw::App& app, fw::Window& view);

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

inline constexpr auto kCspProbeDelay = std::chrono::seconds(20);
std::string csp_probe_script();
// Detached: after the delay, a worker evaluates the probe in "main" if it is there.
void inject_csp_probe(const fw::App& app);

}  // namespace ivlo
