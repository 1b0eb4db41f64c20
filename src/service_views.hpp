// The outside services' web views ("ivlo-substack", "ivlo-instagram",
// "ivlo-x-article"): their specs, the answer channel of the host's script world,
// the navigation filter and the first-load record.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "host.hpp"
#include "states.hpp"

namespace ivlo {

inline constexpr const char* kSubstackLabel = "ivlo-substack";
inline constexpr const char* kInstagramLabel = "ivlo-instagram";
inline constexpr const char* kXArticleLabel = "ivlo-x-article";
// The host's named script world in the service views and the import windows: the
// bridge scripts and every call run there, where the pages' own scripts reach nothing.
inline constexpr const char* kServiceWorld = "ivlo-service";

inline constexpr auto kPollInterval = std::chrono::milliseconds(300);
inline constexpr auto kFirstLoadBound = std::chrono::seconds(20);

// What tells one service view from another: each is built, shown and hidden from its spec.
struct ServiceViewSpec {
    const char* label;
    const char* title;
    double width, height;  // logical pixels
    std::string (*start_url)();
    const char* bad_url;  // the fatal text when the start URL does not parse
    // The host setting and publication hosts of its navigation filter.
    const char* site_host;
    bool with_publications;
    const char* log_target;
    std::string_view (*bridge_script)();  // injected into every document; none when null
    // The hook of its own script world; without one the view has no such world.
    void (*on_world_message)(const fw::App& app, const std::string& text, const std::string& committed_uri);
    // Built hidden, until a connect shows it.
    bool hidden;
    // An existing view goes back to its start URL (a new document each time), so its
    // ensure always goes to the main thread.
    bool restart_existing;
    void (*on_created)(const fw::App& app, fw::Window& view);  // none when null
    const char* created_note;                                  // logged at info once built; none when null
    const char* unavailable;                                   // the connect's error when there is no view after all
};

extern const ServiceViewSpec kSubstackView;
extern const ServiceViewSpec kInstagramView;
extern const ServiceViewSpec kXArticleView;

// Main thread only, inside the ensure routine's creation task.
fw::Status create_service_view(const fw::App& app, const ServiceViewSpec& spec);
// Shows and focuses the view, building it first when needed.
Body connect_service_view(const fw::App& app, const ServiceViewSpec& spec);
Body hide_service_view(const fw::App& app, const ServiceViewSpec& spec);

// Finds the view, else builds it on the main thread (in place when already
// there) while the caller waits.
fw::Status ensure_service_view(const fw::App& app, const ServiceViewSpec& spec);

// A message of a view's world, "<nonce>:<JSON>", whose page had `committed_uri` committed:
// the JSON goes into `slot` for the call awaiting that nonce, and only when `allowed`
// (anything else is dropped; an answer of another page logged at debug under `target`,
// with its origin only). Whether it was taken.
bool take_world_answer(ResultSlot* slot, const std::string& text, const std::string& committed_uri, bool allowed,
                       const char* target);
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

}  // namespace ivlo
