// The event hub: emissions from the host and the pages, delivered to the pages'
// listeners and to the host's own.
#include <algorithm>
#include <cctype>
#include <deque>

#include "app_core.hpp"
#include "fw/log.hpp"

namespace fw::detail {

namespace {
constexpr const char* kTarget = "fw";
}  // namespace

Status check_event_name(const std::string& name) {
    bool good = !name.empty();
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) good = false;
    if (!good) return Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name);
    return ok();
}

Status AppCore::emit(const std::string& event, const Json& payload, const std::optional<std::string>& to_label,
                     const std::optional<std::string>& from) {
    FW_TRY(check_event_name(event));
    // Host listeners read the library's strict text; pages get the bridge's
    // wire form, which keeps lone surrogates as the page wrote them.
    std::string host_text;
    if (!to_label) {
        try {
            host_text = payload.dump();
        } catch (const std::exception& e) { return Error(e.what()); }
    }
    deliver_to_pages(event, bridge_text(payload), to_label);
    if (!to_label) run_host_listeners(Emission{event, std::move(host_text), from});
    return ok();
}

namespace {
// The message a page's listener gets; event names are checked to need no escape.
std::string event_message(const std::string& event, uint64_t id, const std::string& payload_json) {
    std::string msg;
    msg.reserve(event.size() + payload_json.size() + 48);
    msg += R"({"event":")";
    msg += event;
    msg += R"(","id":)";
    msg += std::to_string(id);
    msg += R"(,"payload":)";
    msg += payload_json;
    msg += '}';
    return msg;
}
}  // namespace

void AppCore::deliver_to_pages(const std::string& event, std::string payload_json,
                               const std::optional<std::string>& to_label) {
    // Straight through on the main thread: a burst of emissions is then only
    // appended to each page's batch for this turn.
    if (!backend->on_main_thread()) {
        handle().post([self = shared_from_this(), event, payload_json = std::move(payload_json), to_label]() mutable {
            self->deliver_to_pages(event, std::move(payload_json), to_label);
        });
        return;
    }
    struct Target {
        uint64_t handler, id;
        std::string webview;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lk(listeners_mu_);
        for (const auto& l : page_listeners_) {
            if (l.event != event) continue;
            if (to_label && l.target.kind != "Any" && l.target.label != *to_label && l.webview != *to_label) continue;
            targets.push_back({l.handler, l.id, l.webview});
        }
    }
    for (const auto& t : targets) {
        auto rec = find(t.webview);
        if (!rec || !rec->impl || !rec->cfg.is_app_page()) continue;
        (void)rec->impl->deliver_event(t.handler, event_message(event, t.id, payload_json));
    }
}

void AppCore::deliver_window_event(const std::string& label, const std::string& event, const Json& payload) {
    std::vector<PageListener> targets;
    {
        std::lock_guard lk(listeners_mu_);
        for (const auto& l : page_listeners_)
            if (l.event == event && l.webview == label) targets.push_back(l);
    }
    auto rec = find(label);
    if (!rec || !rec->impl || !rec->cfg.is_app_page()) return;
    std::string text = bridge_text(payload);
    for (const auto& l : targets) (void)rec->impl->deliver_event(l.handler, event_message(event, l.id, text));
}

void AppCore::forget_page_listeners(const std::string& webview) {
    std::lock_guard lk(listeners_mu_);
    std::erase_if(page_listeners_, [&](const PageListener& l) { return l.webview == webview; });
}

uint64_t AppCore::listen(const std::string& event, EventListener fn, bool once,
                         std::optional<std::vector<std::string>> pages) {
    uint64_t id = next_listener_++;
    std::lock_guard lk(host_mu_);
    host_listeners_[id] = HostListener{event, std::move(fn), once, std::move(pages)};
    return id;
}

void AppCore::unlisten(uint64_t id) {
    std::lock_guard lk(host_mu_);
    host_listeners_.erase(id);
}

bool AppCore::HostListener::hears(const Emission& e) const {
    if (e.event != event) return false;
    if (!pages || !e.from) return true;
    return std::find(pages->begin(), pages->end(), *e.from) != pages->end();
}

namespace {
// The emissions a thread makes from inside host listeners of a core: they wait for
// that thread's current round to end, so a listener is never re-entered by its own
// emission. Other threads' emissions run on their own thread at once.
struct HostRound {
    const AppCore* core;
    std::deque<AppCore::Emission>* queued;
};
thread_local std::vector<HostRound> t_rounds;
}  // namespace

void AppCore::run_host_listeners(Emission emission) {
    for (auto& r : t_rounds) {
        if (r.core != this) continue;
        r.queued->push_back(std::move(emission));
        return;
    }
    std::deque<Emission> queued;
    t_rounds.push_back(HostRound{this, &queued});
    struct Pop {
        ~Pop() { t_rounds.pop_back(); }
    } pop;
    for (;;) {
        std::vector<EventListener> calls;
        {
            std::lock_guard lk(host_mu_);
            for (auto it = host_listeners_.begin(); it != host_listeners_.end();) {
                if (it->second.hears(emission)) {
                    calls.push_back(it->second.fn);
                    if (it->second.once) {
                        it = host_listeners_.erase(it);
                        continue;
                    }
                }
                ++it;
            }
        }
        for (auto& fn : calls) {
            try {
                fn(emission.payload_json);
            } catch (const std::exception& e) {
                FW_ERROR(kTarget, "listener for {} threw: {}", emission.event, e.what());
            } catch (...) { FW_ERROR(kTarget, "listener for {} threw", emission.event); }
        }
        if (queued.empty()) break;
        emission = std::move(queued.front());
        queued.pop_front();
    }
}

}  // namespace fw::detail
