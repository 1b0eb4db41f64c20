// What the three service views share: the ensure routine, the title hooks'
// store, the navigation filter and the first-load record.
#include <algorithm>

#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "services.hpp"

namespace ivlo {

fw::Status ensure_service_view(const fw::App& app, const std::string& label, fw::Status (*create)(const fw::App&),
                               bool look_first) {
    if (look_first && app.get_window(label)) return fw::ok();
    // The worker waits without a bound: the main thread always answers or drops the task.
    return app.post_and_wait<void>([app, create]() -> fw::Status { return create(app); });
}

void store_title_result(ResultSlot* slot, std::string_view marker, const std::string& title) {
    if (!slot || title.size() < marker.size() || std::string_view(title).substr(0, marker.size()) != marker) return;
    std::string rest = title.substr(marker.size());
    std::lock_guard lk(slot->mu);
    slot->text = std::move(rest);
}

void on_substack_title(const fw::App& app, const std::string& title) {
    store_title_result(app.states().try_get<SubstackResultSlot>(), kSubstackResultMarker, title);
}

void on_instagram_title(const fw::App& app, const std::string& title) {
    store_title_result(app.states().try_get<InstagramResultSlot>(), kInstagramResultMarker, title);
}

std::string registrable_host(std::string_view host) {
    // Address literals have no parent domain.
    bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (ipv4 || host.find(':') != std::string_view::npos || host.starts_with('[')) return std::string(host);
    size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string(host);
    size_t prev = host.rfind('.', last - 1);
    return std::string(prev == std::string_view::npos ? host : host.substr(prev + 1));
}

bool service_navigation_allowed(std::string_view site, const std::string& url, const std::set<std::string>& extra) {
    auto u = fw::Url::parse(url);
    if (!u || u->scheme() != "https") return false;
    std::string host = u->host();
    if (host.empty()) return false;
    if (host == site) return true;
    if (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.') return true;
    return extra.count(host) > 0;
}

std::function<bool(const std::string&)> navigation_filter(const fw::App& app, std::string site_host,
                                                          bool with_publications, const char* target) {
    // The setting may carry a port; the filter judges host names.
    auto parsed = fw::Url::parse("https://" + site_host + "/");
    std::string site = registrable_host(parsed ? parsed->host() : site_host);
    return [app, site, with_publications, target](const std::string& url) {
        std::set<std::string> extra;
        if (with_publications) {
            auto& pubs = app.state<SubstackPublicationHosts>();
            std::lock_guard lk(pubs.mu);
            extra = pubs.hosts;
        }
        if (service_navigation_allowed(site, url, extra)) return true;
        // The origin only: a refused address may carry a sign-in code in its query.
        auto u = fw::Url::parse(url);
        FW_DEBUG(target, "refused navigation to {}", u ? u->origin() : std::string("an address that does not parse"));
        return false;
    };
}

std::function<void(const fw::PageLoad&)> track_first_load(const fw::App& app, const std::string& label) {
    auto rec = std::make_shared<FirstLoad>();
    {
        auto& loads = app.state<ServiceViewLoads>();
        std::lock_guard lk(loads.mu);
        loads.by_label[label] = rec;
    }
    return [rec](const fw::PageLoad& load) {
        if (load.stage == fw::PageLoad::Stage::Finished) rec->finished = true;
    };
}

void await_first_load(const fw::App& app, const std::string& label, fw::Duration bound) {
    std::shared_ptr<FirstLoad> rec;
    {
        auto& loads = app.state<ServiceViewLoads>();
        std::lock_guard lk(loads.mu);
        auto it = loads.by_label.find(label);
        if (it != loads.by_label.end()) rec = it->second;
    }
    if (!rec || rec->finished || rec->awaited.exchange(true)) return;
    constexpr auto kStep = std::chrono::milliseconds(100);
    auto until = fw::clock().steady_now() + bound;
    while (!rec->finished && fw::clock().steady_now() < until) fw::sleep_for(kStep);
}

}  // namespace ivlo
