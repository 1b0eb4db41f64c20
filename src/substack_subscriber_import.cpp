// One subscriber import (or account inspection) per call, in a hidden window of
// its own on the service's home page: the bridge's subscriberImport runs once in
// the host's script world, after the first finished load on the service's host,
// and answers through that world under this call's nonce, taken only while the
// window's committed page is on the service's host; the call polls its own slot
// and closes the window. Nothing of "ivlo-substack" or its slot is touched, so
// imports overlap freely with each other and with the session view's calls.
#include "substack_subscriber_import.hpp"

#include <memory>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "log_targets.hpp"
#include "scripts.hpp"
#include "service_views.hpp"
#include "substack_channel.hpp"

namespace ivlo {
namespace {

std::string import_page_url() { return std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home"; }

// The service's host as the URL parser writes it, with its port when the setting gives one.
const fw::Url& service_url() {
    static const std::optional<fw::Url> u = fw::Url::parse(import_page_url());
    if (!u) fw::fatal("valid substack url");
    return *u;
}

std::string_view import_action(const Json& request) {
    if (!request.is_object()) return {};
    auto it = request.find("action");
    if (it == request.end() || !it->is_string()) return {};
    const std::string& a = it->get_ref<const std::string&>();
    return a == "import" || a == "inspect" ? std::string_view(a) : std::string_view();
}

}  // namespace

std::string subscriber_import_script(const Json& request, const std::string& nonce) {
    return world_call_script(
        nonce, request, "return await window.__ivloSubstack.subscriberImport(args);",
        "{ok:false,status:'uncertain',error:'Substack import interrupted. Check your Subscribers page.'}");
}

Json import_timeout_result(std::string_view action) {
    return Json{
        {"ok", false}, {"status", action == "import" ? "uncertain" : "not_sent"}, {"error", kImportTimeoutError}};
}

bool is_substack_navigation(const std::string& url) {
    auto u = fw::Url::parse(url);
    return u && u->scheme() == "https" && u->host() == service_url().host() && u->port() == service_url().port();
}

std::function<void(const fw::PageLoad&)> run_script_once_on_substack_load(const fw::App& app, std::string label,
                                                                          std::string script) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    return [app, label = std::move(label), script = std::move(script), ran](const fw::PageLoad& load) {
        if (load.stage != fw::PageLoad::Stage::Finished) return;
        auto u = fw::Url::parse(load.url);
        // The host alone: another host's load leaves the flag for the service's own.
        if (!u || u->host() != service_url().host()) return;
        if (ran->exchange(true)) return;
        if (auto w = app.get_window(label)) (void)w->eval(script);
    };
}

fw::Result<Json> run_subscriber_import(const fw::App& app, const Json& request) {
    const std::string action(import_action(request));
    if (action.empty()) return fw::Error(kInvalidImportAction);
    // The wait below sleeps: never on the main thread.
    if (app.on_main_thread())
        return fw::Error(fw::ErrorKind::WouldBlock, "subscriber imports run off the main thread only");
    auto& counter = app.state<SubstackImportCounter>();
    const std::string label = kImportLabelPrefix + std::to_string(counter.draw());
    // The window's hook and this call share the slot.
    struct Channel {
        std::string nonce;
        ResultSlot slot;
    };
    auto ch = std::make_shared<Channel>();
    ch->nonce = call_nonce();
    ch->slot.awaiting = ch->nonce;

    fw::WindowConfig cfg;
    cfg.label = label;
    cfg.url = service_url().href();
    cfg.title = kImportWindowTitle;
    cfg.visible = false;
    cfg.focus = false;
    cfg.script_world = kServiceWorld;
    cfg.init_scripts = {std::string(substack_bridge_script())};
    cfg.on_page_load = run_script_once_on_substack_load(app, label, subscriber_import_script(request, ch->nonce));
    cfg.on_navigation = [](const std::string& url) { return is_substack_navigation(url); };
    cfg.on_world_message = [ch](const std::string& text, const std::string& committed_uri) {
        take_world_answer(&ch->slot, text, committed_uri, is_substack_navigation(committed_uri), kLogSubstack);
    };
    auto built = app.create_window(cfg);
    if (!built.ok()) return std::move(built).error();
    fw::Window window = std::move(built).value();

    const auto until = fw::clock().steady_now() + kImportDeadline;
    fw::Result<Json> outcome = import_timeout_result(action);
    for (;;) {
        std::optional<std::string> text;
        {
            std::lock_guard lk(ch->slot.mu);
            text.swap(ch->slot.text);
        }
        if (text) {
            auto parsed = parse_json_value(*text);
            outcome = parsed.ok() ? fw::Result<Json>(std::move(parsed).value())
                                  : fw::Result<Json>(fw::Error(kInvalidImportResponse));
            break;
        }
        if (fw::clock().steady_now() >= until) break;
        fw::sleep_for(kImportPoll);
    }
    {
        // An answer that comes after the outcome is no longer taken.
        std::lock_guard lk(ch->slot.mu);
        ch->slot.awaiting.clear();
    }
    (void)window.close();
    return outcome;
}

Body substack_subscriber_import(const fw::App& app, fw::Window& caller, const Json& payload) {
    // The label is the host's record of the calling window, never the page's word.
    if (caller.label() != kMainLabel) return fw::Error("Import must be started from Ivlo");
    return run_subscriber_import(app, payload);
}

}  // namespace ivlo
