// What the three service views share: their specs, the routines that build,
// show and hide them from one, the answer channel
// of the host's script world (the judge of an answer's page, the reporter, the
// waiting call), the navigation filter and the first-load record.
#include "service_views.hpp"

#include <algorithm>

#include "context/settings.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "log_targets.hpp"
#include "scripts.hpp"
#include "substack.hpp"
#include "substack_channel.hpp"

namespace ivlo {
namespace {

// The domain a service's pages live under, from its host setting (which may carry a port).
std::string site_of(const char* host_setting) {
    // Wrapping the setting in a URL lets the parser separate the host from a port. If that fails,
    // the raw setting is reduced instead.
    auto parsed = fw::Url::parse("https://" + std::string(host_setting) + "/");
    return registrable_host(parsed ? parsed->host() : std::string(host_setting));
}

std::string instagram_start_url() { return std::string("https://") + IVLO_SETTING_INSTAGRAM_HOST + "/"; }
std::string x_article_start_url() { return std::string("https://") + IVLO_SETTING_X_HOST + "/compose/articles"; }

}  // namespace

// The initialisers are positional, so their order must stay that of the ServiceViewSpec fields;
// neighbouring flags of the same type would swap without a compile error.
const ServiceViewSpec kSubstackView{kSubstackLabel,
                                    "Substack",
                                    960,
                                    760,
                                    substack_start_url,
                                    "valid substack url",
                                    IVLO_SETTING_SUBSTACK_HOST,
                                    true,
                                    kLogSubstack,
                                    substack_bridge_script,
                                    on_substack_world_message,
                                    true,
                                    false,
                                    on_substack_view_created,
                                    "substack session webview created (lazy, IVLO-1667)",
                                    "substack webview not available"};
const ServiceViewSpec kInstagramView{kInstagramLabel,
                                     "Instagram",
                                     960,
                                     760,
                                     instagram_start_url,
                                     "valid instagram url",
                                     IVLO_SETTING_INSTAGRAM_HOST,
                                     false,
                                     kLogInstagram,
                                     nullptr,
                                     on_instagram_world_message,
                                     true,
                                     false,
                                     nullptr,
                                     "instagram session webview created (lazy)",
                                     "instagram webview not available"};
// Unlike the other two, this view is built visible and sent back to its start URL on each ensure.
// It has no world hook, so create_service_view sets up no script world for it.
const ServiceViewSpec kXArticleView{kXArticleLabel,
                                    "X Articles",
                                    1180,
                                    860,
                                    x_article_start_url,
                                    "valid compose url",
                                    IVLO_SETTING_X_HOST,
                                    false,
                                    kLogXArticle,
                                    x_article_bridge_script,
                                    nullptr,
                                    false,
                                    true,
                                    nullptr,
                                    nullptr,
                                    nullptr};

// Ends in one of three ways: an existing view is left alone, an existing view is sent back to its
// start URL, or a new one is built. A start URL that does not parse is fatal, but it is only
// parsed when one of the last two applies.
fw::Status create_service_view(const fw::App& app, const ServiceViewSpec& spec) {
    auto existing = app.get_window(spec.label);
    if (existing && !spec.restart_existing) return fw::ok();
    auto url = fw::Url::parse(spec.start_url());
    if (!url) fw::fatal(spec.bad_url);
    if (existing) {
        (void)existing->navigate(url->href());
        return fw::ok();
    }
    fw::WindowConfig cfg;
    cfg.label = spec.label;
    cfg.url = url->href();
    cfg.title = spec.title;
    cfg.width = spec.width;
    cfg.height = spec.height;
    if (spec.hidden) cfg.visible = false;
    if (spec.bridge_script) cfg.init_scripts = {std::string(spec.bridge_script())};
    if (auto hook = spec.on_world_message) {
        cfg.script_world = kServiceWorld;
        // Captures the app and the hook by value, so the callback does not depend on the spec
        // reference.
        cfg.on_world_message = [app, hook](const std::string& text, const std::string& committed_uri) {
            hook(app, text, committed_uri);
        };
    }
    cfg.on_navigation = navigation_filter(app, spec.site_host, spec.with_publications, spec.log_target);
    // The record is made before the window exists, so a first page that finishes during creation
    // is still noted.
    cfg.on_page_load = track_first_load(app, spec.label);
    // A failed creation returns here, so the creation hook and the note run only for a view that
    // exists.
    FW_TRY_ASSIGN(fw::Window w, app.create_window(cfg));
    if (spec.on_created) spec.on_created(app, w);
    if (spec.created_note) FW_INFO(spec.log_target, "{}", spec.created_note);
    return fw::ok();
}

fw::Status ensure_service_view(const fw::App& app, const ServiceViewSpec& spec) {
    // Saves a trip to the main thread when the view is there. create_service_view looks again,
    // since another caller may have built it in between.
    if (!spec.restart_existing && app.get_window(spec.label)) return fw::ok();
    // The worker waits without a bound: the main thread always answers or drops the task.
    return app.post_and_wait<void>([app, s = &spec]() -> fw::Status { return create_service_view(app, *s); });
}

Body connect_service_view(const fw::App& app, const ServiceViewSpec& spec) {
    FW_TRY(ensure_service_view(app, spec));
    // Ensuring returns only a status, so the view is looked up afresh and may be gone by now.
    auto w = app.get_window(spec.label);
    if (!w) return fw::Error(spec.unavailable);
    FW_TRY(w->show());
    FW_TRY(w->set_focus());
    return Json(nullptr);
}

Body hide_service_view(const fw::App& app, const ServiceViewSpec& spec) {
    auto w = app.get_window(spec.label);
    // No view means nothing to hide, which counts as success.
    if (!w) return Json(nullptr);
    FW_TRY(w->hide());
    return Json(nullptr);
}

bool take_world_answer(ResultSlot* slot, const std::string& text, const std::string& committed_uri, bool allowed,
                       const char* target) {
    if (!slot) return false;
    if (!allowed) {
        // The origin only: the address may carry a sign-in code in its query.
        auto u = fw::Url::parse(committed_uri);
        FW_DEBUG(target, "dropped an answer from {}", u ? u->origin() : std::string("a page without an address"));
        return false;
    }
    constexpr size_t kNonce = 32;
    // The shortest accepted message is 33 characters: the nonce, the colon and an empty rest. The
    // length is tested first so that index 32 is in range.
    if (text.size() < kNonce + 1 || text[kNonce] != ':') return false;
    std::string_view nonce = std::string_view(text).substr(0, kNonce);
    std::lock_guard lk(slot->mu);
    // Only the waiting call's answer is kept: a late one of a call that gave up is not.
    if (slot->awaiting.empty() || nonce != slot->awaiting) return false;
    // The call learns of its answer by polling this field. A second answer under the same nonce
    // replaces the first if the call has not yet collected it.
    slot->text = text.substr(kNonce + 1);
    return true;
}

bool substack_answer_origin(const fw::App& app, const std::string& committed_uri) {
    static const std::string site = site_of(IVLO_SETTING_SUBSTACK_HOST);
    std::set<std::string> verified;
    if (auto* pubs = app.states().try_get<SubstackPublicationHosts>()) {
        // The hosts are copied out so that the lock is not held while the address is parsed and
        // judged. Without the state the set stays empty and only the service's own site counts.
        std::lock_guard lk(pubs->mu);
        verified = pubs->hosts;
    }
    return service_origin_allowed(site, committed_uri, verified);
}

bool instagram_answer_origin(const std::string& committed_uri) {
    static const std::string site = site_of(IVLO_SETTING_INSTAGRAM_HOST);
    return service_origin_allowed(site, committed_uri, {});
}

void on_substack_world_message(const fw::App& app, const std::string& text, const std::string& committed_uri) {
    take_world_answer(app.states().try_get<SubstackResultSlot>(), text, committed_uri,
                      substack_answer_origin(app, committed_uri), kLogSubstack);
}

void on_instagram_world_message(const fw::App& app, const std::string& text, const std::string& committed_uri) {
    take_world_answer(app.states().try_get<InstagramResultSlot>(), text, committed_uri,
                      instagram_answer_origin(committed_uri), kLogInstagram);
}

// `gate_mu` and `busy` line the callers up, while `mu` guards the nonce and text shared with
// take_world_answer. The waits add up: with a deadline of 15 s, a call may take 15 s for its turn,
// 20 s for the first page and 15 s for the answer, about 50 s in all.
fw::Result<std::string> call_through_world(const fw::App& app, const std::string& label, ResultSlot& slot,
                                           fw::Window& view,
                                           const std::function<std::string(const std::string&)>& script,
                                           fw::Duration deadline, std::string_view timed_out) {
    // One call at a time owns the slot; a call waits for its turn no longer than its deadline.
    std::optional<fw::Turn> turn;
    // Declared before `done` and so destroyed after it: the nonce is cleared while this call still
    // has its turn, and cannot be the next call's nonce.
    turn.emplace(slot.gate_mu, slot.busy, fw::clock().steady_now() + deadline);
    if (!turn->held()) return fw::Error(std::string(timed_out));
    // A late first page does not end the call; it is still tried, and the delay is only mentioned
    // if it times out.
    const bool first_load_late = !await_first_load(app, label, kFirstLoadBound);
    const std::string nonce = call_nonce();
    {
        // Both fields change under one lock and before the script runs: a leftover text is gone,
        // and even an immediate answer finds its nonce awaited.
        std::lock_guard lk(slot.mu);
        slot.text.reset();
        slot.awaiting = nonce;
    }
    // Once this call is over, its answer is no longer taken.
    struct Done {
        ResultSlot& slot;
        // Runs on success, time-out and a failed evaluation alike, so no return has to clear the
        // nonce itself.
        ~Done() {
            std::lock_guard lk(slot.mu);
            slot.awaiting.clear();
        }
    } done{slot};
    auto late = [&]() {
        std::string t(timed_out);
        if (first_load_late)
            t += " (the view's first page had not loaded after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFirstLoadBound).count()) + " s)";
        return fw::Error(std::move(t));
    };
    if (auto s = view.eval(script(nonce)); !s.ok()) return fw::Error("eval failed: " + s.error().text);
    // The answer gets the full deadline, counted from here; time spent on the turn and the first
    // page is not deducted.
    const auto until = fw::clock().steady_now() + deadline;
    for (;;) {
        // The clock is checked before each sleep and the slot after it, so an answer that arrives
        // during the last sleep is still taken. The overshoot is about one poll interval of 300
        // ms.
        if (fw::clock().steady_now() >= until) return late();
        fw::sleep_for(kPollInterval);
        std::optional<std::string> text;
        {
            std::lock_guard lk(slot.mu);
            // Swapping with an empty optional takes the text and clears the slot in one step.
            text.swap(slot.text);
        }
        if (text) return std::move(*text);
    }
}

std::string registrable_host(std::string_view host) {
    // Address literals have no parent domain.
    bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (ipv4 || host.find(':') != std::string_view::npos || host.starts_with('[')) return std::string(host);
    size_t last = host.rfind('.');
    // A name without a dot, or with its only dot in front, is returned whole. This also keeps
    // `last - 1` below from wrapping around.
    if (last == std::string_view::npos || last == 0) return std::string(host);
    size_t prev = host.rfind('.', last - 1);
    return std::string(prev == std::string_view::npos ? host : host.substr(prev + 1));
}

bool service_origin_allowed(std::string_view site, const std::string& url, const std::set<std::string>& extra) {
    auto u = fw::Url::parse(url);
    if (!u || u->scheme() != "https") return false;
    std::string host = u->host();
    if (host.empty()) return false;
    if (host == site) return true;
    if (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.') return true;
    return extra.count(host) > 0;
}

bool service_navigation_allowed(const std::string& url, bool loopback_http) {
    auto u = fw::Url::parse(url);
    if (!u) return false;
    if (u->scheme() == "https") return !u->host().empty();
    // The test build's own servers only; a shipped build has no such setting.
    return loopback_http && u->scheme() == "http" && u->host() == "127.0.0.1";
}

std::function<bool(const std::string&)> navigation_filter(const fw::App&, std::string, bool, const char* target) {
    // Sign-in may pass through another company's pages: any https page loads, and the
    // bridge's answers are judged by the committed address instead.
    const bool loopback_http = std::string_view(IVLO_SETTING_SERVICE_PROXY).size() > 0;
    // Keeps the `target` pointer, not a copy of its text, so the text must outlive the filter.
    return [loopback_http, target](const std::string& url) {
        if (service_navigation_allowed(url, loopback_http)) return true;
        // The origin only: a refused address may carry a sign-in code in its query.
        auto u = fw::Url::parse(url);
        FW_DEBUG(target, "refused navigation to {}", u ? u->origin() : std::string("an address that does not parse"));
        return false;
    };
}

std::function<void(const fw::PageLoad&)> track_first_load(const fw::App& app, const std::string& label) {
    // The map and the returned hook share the record. Building the view again under this label
    // puts a new record in the map, and a late event of the old view then touches only the old
    // one.
    auto rec = std::make_shared<FirstLoad>();
    {
        auto& loads = app.state<ServiceViewLoads>();
        std::lock_guard lk(loads.mu);
        loads.by_label[label] = rec;
    }
    return [rec](const fw::PageLoad& load) {
        // The flag is set but not reset, so later navigations do not make the view count as
        // unloaded again.
        if (load.stage == fw::PageLoad::Stage::Finished) rec->finished = true;
    };
}

bool await_first_load(const fw::App& app, const std::string& label, fw::Duration bound) {
    std::shared_ptr<FirstLoad> rec;
    {
        auto& loads = app.state<ServiceViewLoads>();
        std::lock_guard lk(loads.mu);
        auto it = loads.by_label.find(label);
        // Taking a share of the record lets the wait below run without the lock, and keeps the
        // record alive if the map entry is replaced meanwhile.
        if (it != loads.by_label.end()) rec = it->second;
    }
    // True here means only that there is no wait to report: no record exists, the page has loaded,
    // or another call has used the one wait. `exchange` returns the old value, so the first caller
    // to reach it gets false and goes on to wait, and later ones return at once.
    if (!rec || rec->finished || rec->awaited.exchange(true)) return true;
    constexpr auto kStep = std::chrono::milliseconds(100);
    auto until = fw::clock().steady_now() + bound;
    while (!rec->finished && fw::clock().steady_now() < until) fw::sleep_for(kStep);
    // Read once more after the loop, so a page that finished during the last 100 ms step counts as
    // loaded.
    return rec->finished;
}

}  // namespace ivlo
