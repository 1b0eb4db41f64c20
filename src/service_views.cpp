// What the three service views share: the ensure routine, the title channel
// (its hooks' store, the reporter and piece scripts, the waiting call), the
// navigation filter and the first-load record.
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

}  // namespace

std::optional<std::pair<std::string, size_t>> store_title_result(ResultSlot* slot, std::string_view marker,
                                                                 const std::string& title,
                                                                 std::string_view incomplete) {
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
        return done(std::string(incomplete));
    slot->pieces += piece->text;
    if (++slot->pieces_next == slot->pieces_total) return done(std::move(slot->pieces));
    return std::pair{piece->nonce, slot->pieces_next};
}

std::string title_piece_script(const std::string& nonce, size_t index, std::string_view marker) {
    const std::string key = json_quote(nonce), k = std::to_string(index), size = std::to_string(kTitlePieceChars);
    return "(function(){var p=window.__ivloPieces;var t=p&&p[" + key + "];if(typeof t!=='string')return;"
           "var n=Math.ceil(t.length/" + size + ");if(" + k + ">=n)return;document.title=" +
           json_quote(std::string(marker) + nonce + ".") + "+" + k + "+'.'+n+':'+t.slice(" + k + "*" + size + ",(" + k +
           "+1)*" + size + ");if(" + k + "===n-1)delete p[" + key + "];})();";
}

std::string title_report_function(std::string_view marker, const std::string& nonce, size_t indent) {
    // Every value the host puts in is a JSON string literal.
    const std::string whole = json_quote(std::string(marker) + nonce + ":");
    const std::string piece = json_quote(std::string(marker) + nonce + ".");
    const std::string size = std::to_string(kTitlePieceChars);
    const std::string a(indent, ' '), b(indent + 4, ' ');
    std::string s;
    s += a + "var __ivloReport = function (v) {\n";
    s += b + "var t = encodeURIComponent(JSON.stringify(v));\n";
    s += b + "if (t.length <= " + size + ") { document.title = " + whole + " + t; return; }\n";
    s += b + "(window.__ivloPieces = window.__ivloPieces || {})[" + json_quote(nonce) + "] = t;\n";
    s += b + "document.title = " + piece + " + '0.' + Math.ceil(t.length / " + size + ") + ':' + t.slice(0, " + size +
         ");\n";
    s += a + "};\n";
    return s;
}

void on_channel_title(const fw::App& app, const TitleChannel& channel, ResultSlot* slot, const std::string& title) {
    auto next = store_title_result(slot, channel.marker, title, channel.incomplete);
    if (!next) return;
    if (auto w = app.get_window(std::string(channel.label)))
        (void)w->eval(title_piece_script(next->first, next->second, channel.marker));
}

void on_substack_title(const fw::App& app, const std::string& title) {
    on_channel_title(app, kSubstackTitles, app.states().try_get<SubstackResultSlot>(), title);
}

void on_instagram_title(const fw::App& app, const std::string& title) {
    on_channel_title(app, kInstagramTitles, app.states().try_get<InstagramResultSlot>(), title);
}

fw::Result<std::string> call_through_title(const fw::App& app, const TitleChannel& channel, ResultSlot& slot,
                                           fw::Window& view,
                                           const std::function<std::string(const std::string&)>& script,
                                           fw::Duration deadline, std::string_view timed_out) {
    // One call at a time owns the slot.
    Turn turn(slot.gate_mu, slot.busy);
    await_first_load(app, std::string(channel.label), kFirstLoadBound);
    const std::string nonce = call_nonce();
    {
        std::lock_guard lk(slot.mu);
        slot.text.reset();
        slot.awaiting = nonce;
        slot.pieces.clear();
        slot.pieces_total = slot.pieces_next = 0;
    }
    // Once this call is over, pieces of its answer are no longer followed.
    struct Done {
        ResultSlot& slot;
        ~Done() {
            std::lock_guard lk(slot.mu);
            slot.awaiting.clear();
        }
    } done{slot};
    const std::string own = nonce + ":";
    if (auto s = view.eval(script(nonce)); !s.ok()) return fw::Error("eval failed: " + s.error().text);
    const auto until = fw::clock().steady_now() + deadline;
    for (;;) {
        if (fw::clock().steady_now() >= until) return fw::Error(std::string(timed_out));
        fw::sleep_for(kPollInterval);
        std::optional<std::string> text;
        {
            std::lock_guard lk(slot.mu);
            text.swap(slot.text);
        }
        // Another call's late answer is dropped; this call keeps waiting for its own.
        if (text && text->starts_with(own)) return percent_decode(std::string_view(*text).substr(own.size()));
    }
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
