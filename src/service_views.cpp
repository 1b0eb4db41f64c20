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

namespace {

struct Piece {
    std::string nonce;
    size_t index = 0, total = 0;
    std::string_view text;
};

bool read_count(std::string_view digits, size_t& out) {
    if (digits.empty() || digits.size() > 9) return false;
    out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + size_t(c - '0');
    }
    return true;
}

// "<nonce>.<index>.<total>:<text>", the nonce 32 lower-case hex digits, 0 <= index < total, total >= 2.
std::optional<Piece> read_piece(std::string_view rest) {
    constexpr size_t kNonce = 32;
    if (rest.size() < kNonce + 5 || rest[kNonce] != '.') return std::nullopt;
    for (char c : rest.substr(0, kNonce))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string_view tail = rest.substr(kNonce + 1);
    size_t dot = tail.find('.'), colon = tail.find(':');
    if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) return std::nullopt;
    Piece p;
    if (!read_count(tail.substr(0, dot), p.index) || !read_count(tail.substr(dot + 1, colon - dot - 1), p.total))
        return std::nullopt;
    if (p.total < 2 || p.index >= p.total) return std::nullopt;
    p.nonce = std::string(rest.substr(0, kNonce));
    p.text = tail.substr(colon + 1);
    return p;
}

// What a call gets when a piece of its answer went missing: a failure, at once.
constexpr std::string_view kIncompleteAnswer =
    "%7B%22ok%22%3Afalse%2C%22error%22%3A%22webview%20answer%20arrived%20incomplete%22%7D";

}  // namespace

std::optional<std::pair<std::string, size_t>> store_title_result(ResultSlot* slot, std::string_view marker,
                                                                 const std::string& title) {
    if (!slot || title.size() < marker.size() || std::string_view(title).substr(0, marker.size()) != marker)
        return std::nullopt;
    std::string rest = title.substr(marker.size());
    std::lock_guard lk(slot->mu);
    auto piece = read_piece(rest);
    if (!piece) {
        slot->text = std::move(rest);
        return std::nullopt;
    }
    // Only the waiting call's answer is followed: nothing else makes the host ask the page.
    if (slot->awaiting.empty() || piece->nonce != slot->awaiting) return std::nullopt;
    auto done = [&](std::string text) {
        slot->text = piece->nonce + ":" + std::move(text);
        slot->pieces.clear();
        slot->pieces_total = slot->pieces_next = 0;
        return std::nullopt;
    };
    if (piece->index == 0) {
        slot->pieces.clear();
        slot->pieces_total = piece->total;
        slot->pieces_next = 0;
    }
    // Each piece is asked for after the one before it came, so any other order is a loss.
    if (piece->total != slot->pieces_total || piece->index != slot->pieces_next)
        return done(std::string(kIncompleteAnswer));
    slot->pieces += piece->text;
    if (++slot->pieces_next == slot->pieces_total) return done(std::move(slot->pieces));
    return std::pair{piece->nonce, slot->pieces_next};
}

std::string title_piece_script(const std::string& nonce, size_t index) {
    const std::string key = json_quote(nonce), k = std::to_string(index), size = std::to_string(kTitlePieceChars);
    return "(function(){var p=window.__ivloPieces;var t=p&&p[" + key + "];if(typeof t!=='string')return;"
           "var n=Math.ceil(t.length/" + size + ");if(" + k + ">=n)return;document.title=" +
           json_quote(std::string(kSubstackResultMarker) + nonce + ".") + "+" + k + "+'.'+n+':'+t.slice(" + k + "*" +
           size + ",(" + k + "+1)*" + size + ");if(" + k + "===n-1)delete p[" + key + "];})();";
}

void on_substack_title(const fw::App& app, const std::string& title) {
    auto next = store_title_result(app.states().try_get<SubstackResultSlot>(), kSubstackResultMarker, title);
    if (!next) return;
    if (auto w = app.get_window(kSubstackLabel)) (void)w->eval(title_piece_script(next->first, next->second));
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
