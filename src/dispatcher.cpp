// Routes the web application's commands to their bodies. Main-thread commands
// are decoded and run in place; worker commands move to the pool undecoded and
// are decoded there. A main-thread command whose body waits (the state and badge
// ones) hands that body to a lane and is answered from there. Every path answers
// the page exactly once.
#include "dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "apple_notes.hpp"
#include "capture_state.hpp"
#include "commands.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "instagram.hpp"
#include "item_window.hpp"
#include "json.hpp"
#include "log_targets.hpp"
#include "popout.hpp"
#include "product_window.hpp"
#include "serial_lane.hpp"
#include "states.hpp"
#include "substack.hpp"
#include "substack_records.hpp"
#include "substack_subscriber_import.hpp"
#include "substack_subscriber_sync.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "x_article.hpp"

namespace ivlo {
namespace {

class Args {
public:
    explicit Args(const fw::Invoke& inv) : inv_(inv) {}

    fw::Result<std::string> text(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(key);
        if (!v->is_string()) return invalid_type(*v, "a string");
        return v->get<std::string>();
    }

    fw::Result<std::optional<std::string>> opt_text(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return invalid_type(*v, "a string");
        return std::optional<std::string>(v->get<std::string>());
    }

    fw::Result<int64_t> i64(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(key);
        if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
        if (v->is_number_unsigned()) {
            uint64_t u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return fw::Error(fmt::format("invalid value: integer `{}`, expected i64", u));
            return static_cast<int64_t>(u);
        }
        return invalid_type(*v, "i64");
    }

    fw::Result<std::optional<uint64_t>> opt_u64(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<uint64_t>();
        if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
        if (v->is_number_integer()) {
            int64_t i = v->get<int64_t>();
            if (i < 0) return fw::Error(fmt::format("invalid value: integer `{}`, expected u64", i));
            return std::optional<uint64_t>(static_cast<uint64_t>(i));
        }
        return invalid_type(*v, "u64");
    }

    // Where the argument lies in the parsed message: large ones (file contents,
    // page payloads) are read in place instead of copied.
    fw::Result<const Json*> value(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(key);
        return v;
    }

    fw::Result<const std::string*> text_in_place(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(key);
        if (!v->is_string()) return invalid_type(*v, "a string");
        return &v->get_ref<const std::string&>();
    }

private:
    const Json* find(const char* key) const {
        if (!inv_.args.is_object()) return nullptr;
        auto it = inv_.args.find(key);
        return it == inv_.args.end() ? nullptr : &*it;
    }
    fw::Error missing(const char* key) const {
        return fw::Error(fmt::format("command {} missing required key {}", inv_.command, key));
    }
    const fw::Invoke& inv_;
};

// Unwraps a decoded argument or rejects the invoke with the framework's text.
#define ARG(decl, key, expr)                                                                          \
    auto decl##_r = (expr);                                                                           \
    if (!decl##_r.ok()) {                                                                             \
        inv.resolver.reject(                                                                          \
            fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, decl##_r.error().text)); \
        return;                                                                                       \
    }                                                                                                 \
    auto decl = std::move(decl##_r).value()

// The payload record read from its own JSON text: the reader's texts and rules are the record's.
fw::Result<ScheduleArticlePayload> article_payload_arg(fw::Result<const Json*> value) {
    if (!value.ok()) return std::move(value).error();
    return parse_schedule_article_payload((*value)->dump(-1, ' ', false, Json::error_handler_t::replace));
}

void answer(fw::Invoke& inv, Body result) {
    if (result.ok()) inv.resolver.resolve(std::move(result).value());
    else inv.resolver.reject(Json(result.error().text));
}

// The state commands share one lane, so a get sent after a set sees it, as when they
// ran on the main thread; badge signals have their own, so counts go out in order.
SerialLane& state_lane() {
    static auto* lane = new SerialLane(&pending_state_writes());
    return *lane;
}
SerialLane& badge_lane() {
    static auto* lane = new SerialLane;
    return *lane;
}

// Runs `body` on `lane` and answers from there.
void answer_on(SerialLane& lane, fw::Invoke& inv, std::function<Body(const fw::App&)> body) {
    lane.run([inv = std::move(inv), body = std::move(body)]() mutable { answer(inv, body(inv.app)); });
}

struct Command {
    bool worker;
    void (*run)(fw::Invoke&);
};

const std::unordered_map<std::string, Command>& table() {
    static const std::unordered_map<std::string, Command> t = {
        // ---- main thread ----
        {"hide_window", {false, [](fw::Invoke& inv) { answer(inv, hide_window(inv.app, inv.window)); }}},
        {"close_capture_window",
         {false, [](fw::Invoke& inv) { answer(inv, close_capture_window(inv.app, inv.window)); }}},
        {"set_badge_count", {false, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(count, "count", a.i64("count"));
             set_tray_dot(inv.app, count > 0);
             answer_on(badge_lane(), inv, [count](const fw::App& app) { return set_badge_count(app, count); });
         }}},
        {"set_desktop_state", {false, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(refresh, "refreshToken", a.opt_text("refreshToken"));
             ARG(capture, "captureShortcut", a.opt_text("captureShortcut"));
             ARG(capture_link, "captureLinkShortcut", a.opt_text("captureLinkShortcut"));
             ARG(base, "apiBaseUrl", a.opt_text("apiBaseUrl"));
             ARG(chat, "chatShortcut", a.opt_text("chatShortcut"));
             ARG(document, "documentShortcut", a.opt_text("documentShortcut"));
             ARG(focus, "focusMainShortcut", a.opt_text("focusMainShortcut"));
             DesktopStateUpdate u{refresh, capture, capture_link, base, chat, document, focus};
             answer_on(state_lane(), inv, [u](const fw::App& app) { return set_desktop_state(app, u); });
         }}},
        {"get_desktop_state", {false, [](fw::Invoke& inv) {
             answer_on(state_lane(), inv, [](const fw::App& app) { return get_desktop_state(app); });
         }}},
        {"get_capture_config", {false, [](fw::Invoke& inv) {
             // Once answered, the page has the clipboard's text: the file keeps it no longer.
             state_lane().run([inv = std::move(inv)]() mutable {
                 const fw::App app = inv.app;
                 Body got = get_capture_config(app);
                 std::optional<std::string> taken;
                 if (got.ok() && got->is_object())
                     // (A JSON string's empty() is always false: its text is what counts.)
                     if (auto v = got->find("initialValue");
                         v != got->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
                         taken = v->get<std::string>();
                 answer(inv, std::move(got));
                 if (!taken) return;
                 if (auto s = forget_capture_seed(app, taken); !s.ok())
                     FW_WARN(kLogCapture, "capture seed removal failed: {}", s.error().text);
             });
         }}},
        {"focus_main_window", {false, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(path, "path", a.opt_text("path"));
             answer(inv, focus_main_window(inv.app, inv.window, path));
         }}},
        {"get_splash_status", {false, [](fw::Invoke& inv) {
             auto& s = inv.app.state<SplashStatus>();
             Json v;
             {
                 std::lock_guard lk(s.mu);
                 v = s.value.to_json();
             }
             inv.resolver.resolve(std::move(v));
         }}},
        {"get_pending_update", {false, [](fw::Invoke& inv) {
             auto& s = inv.app.state<PendingUpdate>();
             std::optional<std::string> v;
             {
                 std::lock_guard lk(s.mu);
                 v = s.version;
             }
             inv.resolver.resolve(v ? Json(*v) : Json(nullptr));
         }}},
        {"get_pending_deep_link", {false, [](fw::Invoke& inv) {
             auto& s = inv.app.state<PendingDeepLink>();
             std::optional<std::string> v;
             {
                 std::lock_guard lk(s.mu);
                 v = std::move(s.url);
                 s.url.reset();
             }
             inv.resolver.resolve(v ? Json(*v) : Json(nullptr));
         }}},
        {"popout_window_ready",
         {false, [](fw::Invoke& inv) { answer(inv, popout_window_ready(inv.app, inv.window)); }}},
        {"substack_hide", {false, [](fw::Invoke& inv) { answer(inv, substack_hide(inv.app)); }}},
        {"substack_status", {false, [](fw::Invoke& inv) { answer(inv, substack_status(inv.app)); }}},
        {"substack_subscriber_sync_nudge",
         {false, [](fw::Invoke& inv) { answer(inv, substack_subscriber_sync_nudge(inv.app)); }}},
        {"instagram_hide", {false, [](fw::Invoke& inv) { answer(inv, instagram_hide(inv.app)); }}},
        {"instagram_status", {false, [](fw::Invoke& inv) { answer(inv, instagram_status(inv.app)); }}},

        // ---- workers ----
        {"save_downloaded_file", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(name, "defaultName", a.text("defaultName"));
             ARG(contents, "contentsBase64", a.text_in_place("contentsBase64"));
             answer(inv, save_downloaded_file(inv.app, name, *contents));
         }}},
        {"install_update", {true, [](fw::Invoke& inv) {
             // Success ends the process, so only a failure answers.
             auto r = install_update(inv.app);
             answer(inv, std::move(r));
         }}},
        {"open_item_window", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(kind, "kind", a.text("kind"));
             ARG(id, "id", a.text("id"));
             ARG(title, "title", a.opt_text("title"));
             answer(inv, open_item_window(inv.app, kind, id, title));
         }}},
        {"open_product_window", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(path, "path", a.text("path"));
             ARG(title, "title", a.opt_text("title"));
             ARG(kind, "kind", a.opt_text("kind"));
             ARG(background, "background", a.opt_text("background"));
             answer(inv, open_product_window(inv.app, path, title, kind, background));
         }}},
        {"substack_connect", {true, [](fw::Invoke& inv) { answer(inv, substack_connect(inv.app)); }}},
        {"substack_read_profile", {true, [](fw::Invoke& inv) { answer(inv, substack_read_profile(inv.app)); }}},
        {"substack_stats_retry", {true, [](fw::Invoke& inv) { answer(inv, substack_stats_retry(inv.app)); }}},
        {"substack_read_publication",
         {true, [](fw::Invoke& inv) { answer(inv, substack_read_publication(inv.app)); }}},
        {"substack_read_bookmarks_page", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(filter, "filter", a.opt_text("filter"));
             ARG(cursor, "cursor", a.opt_text("cursor"));
             answer(inv, substack_read_bookmarks_page(inv.app, filter, cursor));
         }}},
        {"substack_article_prepare", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(payload, "payload", article_payload_arg(a.value("payload")));
             answer(inv, substack_article_prepare(inv.app, std::move(payload)));
         }}},
        {"substack_subscriber_import", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(payload, "payload", a.value("payload"));
             answer(inv, substack_subscriber_import(inv.app, inv.window, *payload));
         }}},
        {"instagram_connect", {true, [](fw::Invoke& inv) { answer(inv, instagram_connect(inv.app)); }}},
        {"instagram_read_page", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(path, "path", a.text("path"));
             answer(inv, instagram_read_page(inv.app, path));
         }}},
        {"instagram_read_collections_graphql", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(doc, "docId", a.text("docId"));
             ARG(cursor, "cursor", a.opt_text("cursor"));
             answer(inv, instagram_read_collections_graphql(inv.app, doc, cursor));
         }}},
        {"x_article_prepare", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(payload, "payload", a.value("payload"));
             answer(inv, x_article_prepare(inv.app, *payload));
         }}},
        {"apple_notes_read_notes", {true, [](fw::Invoke& inv) {
             Args a(inv);
             ARG(folder, "folderId", a.text("folderId"));
             ARG(offset, "offset", a.opt_u64("offset"));
             ARG(limit, "limit", a.opt_u64("limit"));
             answer(inv, apple_notes_read_notes(inv.app, folder, offset, limit));
         }}},
        {"apple_notes_list_folders", {true, [](fw::Invoke& inv) { answer(inv, apple_notes_list_folders(inv.app)); }}},
        {"apple_notes_open_automation_settings",
         {true, [](fw::Invoke& inv) { answer(inv, apple_notes_open_automation_settings(inv.app)); }}},
    };
    return t;
}

#undef ARG

}  // namespace

bool invoke_dispatcher(fw::Invoke& inv) {
    const auto& t = table();
    auto it = t.find(inv.command);
    if (it == t.end()) return false;
    const Command& c = it->second;
    if (!c.worker) {
        c.run(inv);
        return true;
    }
    // The invoke moves to the worker whole: its arguments are not copied.
    fw::spawn([run = c.run, inv = std::move(inv)]() mutable { run(inv); });
    return true;
}

// Names and placement, for tests and the fuzz target.
std::vector<std::pair<std::string, bool>> command_table() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [name, c] : table()) out.emplace_back(name, c.worker);
    return out;
}

}  // namespace ivlo
