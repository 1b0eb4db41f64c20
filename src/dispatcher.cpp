// Routes the web application's commands to their bodies. Main-thread commands
// are decoded and run in place; worker commands move to the pool undecoded and
// are decoded there. A main-thread command whose body waits (the state and badge
// ones) hands that body to a lane and is answered from there. Every path answers
// the page exactly once.
#include "dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <unordered_map>

#include "apple_notes.hpp"
#include "capture_state.hpp"
#include "commands.hpp"
#include "floating.hpp"
#include "fw/args.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "instagram.hpp"
#include "item_window.hpp"
#include "json.hpp"
#include "log_targets.hpp"
#include "popout.hpp"
#include "product_window.hpp"
#include "state_writes.hpp"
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

// The payload record read from its own JSON text: the reader's texts and rules are the record's.
fw::Result<ScheduleArticlePayload> article_payload_arg(const Json& value) {
    return parse_schedule_article_payload(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A mistyped argument is worded as the JSON readers word one.
fw::Args args(const fw::Invoke& inv) { return fw::Args(inv, invalid_type); }

// The state commands share one lane, so a get sent after a set sees it, as when they
// ran on the main thread; badge signals have their own, so counts go out in order.
fw::SerialLane& state_lane() {
    static auto* lane = new fw::SerialLane(&pending_state_writes());
    return *lane;
}
fw::SerialLane& badge_lane() {
    static auto* lane = new fw::SerialLane;
    return *lane;
}

// Runs `body` on `lane` and answers from there.
void answer_on(fw::SerialLane& lane, fw::Invoke& inv, std::function<Body(const fw::App&)> body) {
    lane.run([inv = std::move(inv), body = std::move(body)]() mutable { inv.resolver.settle(body(inv.app)); });
}

struct Command {
    bool worker;
    void (*run)(fw::Invoke&);
};

const std::unordered_map<std::string, Command>& table() {
    static const std::unordered_map<std::string, Command> t = {
        // ---- main thread ----
        {"hide_window", {false, [](fw::Invoke& inv) { inv.resolver.settle(hide_window(inv.app, inv.window)); }}},
        {"close_capture_window",
         {false, [](fw::Invoke& inv) { inv.resolver.settle(close_capture_window(inv.app, inv.window)); }}},
        {"set_badge_count",
         {false,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto count, a.i64("count"));
              set_tray_dot(inv.app, count > 0);
              answer_on(badge_lane(), inv, [count](const fw::App& app) { return set_badge_count(app, count); });
          }}},
        {"set_desktop_state",
         {false,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto refresh, a.opt_text("refreshToken"));
              FW_ARG(inv, auto capture, a.opt_text("captureShortcut"));
              FW_ARG(inv, auto capture_link, a.opt_text("captureLinkShortcut"));
              FW_ARG(inv, auto base, a.opt_text("apiBaseUrl"));
              FW_ARG(inv, auto chat, a.opt_text("chatShortcut"));
              FW_ARG(inv, auto document, a.opt_text("documentShortcut"));
              FW_ARG(inv, auto focus, a.opt_text("focusMainShortcut"));
              DesktopStateUpdate u{refresh, capture, capture_link, base, chat, document, focus};
              answer_on(state_lane(), inv, [u](const fw::App& app) { return set_desktop_state(app, u); });
          }}},
        {"get_desktop_state",
         {false,
          [](fw::Invoke& inv) {
              answer_on(state_lane(), inv, [](const fw::App& app) { return get_desktop_state(app); });
          }}},
        {"get_capture_config",
         {false,
          [](fw::Invoke& inv) {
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
                  inv.resolver.settle(std::move(got));
                  if (!taken) return;
                  if (auto s = forget_capture_seed(app, taken); !s.ok())
                      FW_WARN(kLogCapture, "capture seed removal failed: {}", s.error().text);
              });
          }}},
        {"focus_main_window",
         {false,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto path, a.opt_text("path"));
              inv.resolver.settle(focus_main_window(inv.app, inv.window, path));
          }}},
        {"get_splash_status",
         {false,
          [](fw::Invoke& inv) {
              auto& s = inv.app.state<SplashStatus>();
              Json v;
              {
                  std::lock_guard lk(s.mu);
                  v = s.value.to_json();
              }
              inv.resolver.resolve(std::move(v));
          }}},
        {"get_pending_update",
         {false,
          [](fw::Invoke& inv) {
              auto& s = inv.app.state<PendingUpdate>();
              std::optional<std::string> v;
              {
                  std::lock_guard lk(s.mu);
                  v = s.version;
              }
              inv.resolver.resolve(v ? Json(*v) : Json(nullptr));
          }}},
        {"get_pending_deep_link",
         {false,
          [](fw::Invoke& inv) {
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
         {false, [](fw::Invoke& inv) { inv.resolver.settle(popout_window_ready(inv.app, inv.window)); }}},
        {"substack_hide", {false, [](fw::Invoke& inv) { inv.resolver.settle(substack_hide(inv.app)); }}},
        {"substack_status", {false, [](fw::Invoke& inv) { inv.resolver.settle(substack_status(inv.app)); }}},
        {"substack_subscriber_sync_nudge",
         {false, [](fw::Invoke& inv) { inv.resolver.settle(substack_subscriber_sync_nudge(inv.app)); }}},
        {"instagram_hide", {false, [](fw::Invoke& inv) { inv.resolver.settle(instagram_hide(inv.app)); }}},
        {"instagram_status", {false, [](fw::Invoke& inv) { inv.resolver.settle(instagram_status(inv.app)); }}},

        // ---- workers ----
        {"save_downloaded_file",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto name, a.text("defaultName"));
              FW_ARG(inv, auto contents, a.text_in_place("contentsBase64"));
              inv.resolver.settle(save_downloaded_file(inv.app, name, *contents));
          }}},
        {"install_update",
         {true,
          [](fw::Invoke& inv) {
              // Success ends the process, so only a failure answers.
              auto r = install_update(inv.app);
              inv.resolver.settle(std::move(r));
          }}},
        {"open_item_window",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto kind, a.text("kind"));
              FW_ARG(inv, auto id, a.text("id"));
              FW_ARG(inv, auto title, a.opt_text("title"));
              inv.resolver.settle(open_item_window(inv.app, kind, id, title));
          }}},
        {"open_product_window",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto path, a.text("path"));
              FW_ARG(inv, auto title, a.opt_text("title"));
              FW_ARG(inv, auto kind, a.opt_text("kind"));
              FW_ARG(inv, auto background, a.opt_text("background"));
              inv.resolver.settle(open_product_window(inv.app, path, title, kind, background));
          }}},
        {"substack_connect", {true, [](fw::Invoke& inv) { inv.resolver.settle(substack_connect(inv.app)); }}},
        {"substack_read_profile", {true, [](fw::Invoke& inv) { inv.resolver.settle(substack_read_profile(inv.app)); }}},
        {"substack_stats_retry", {true, [](fw::Invoke& inv) { inv.resolver.settle(substack_stats_retry(inv.app)); }}},
        {"substack_read_publication",
         {true, [](fw::Invoke& inv) { inv.resolver.settle(substack_read_publication(inv.app)); }}},
        {"substack_read_bookmarks_page",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto filter, a.opt_text("filter"));
              FW_ARG(inv, auto cursor, a.opt_text("cursor"));
              inv.resolver.settle(substack_read_bookmarks_page(inv.app, filter, cursor));
          }}},
        {"substack_article_prepare",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto payload, a.decoded("payload", article_payload_arg));
              inv.resolver.settle(substack_article_prepare(inv.app, std::move(payload)));
          }}},
        {"substack_subscriber_import",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto payload, a.value("payload"));
              inv.resolver.settle(substack_subscriber_import(inv.app, inv.window, *payload));
          }}},
        {"instagram_connect", {true, [](fw::Invoke& inv) { inv.resolver.settle(instagram_connect(inv.app)); }}},
        {"instagram_read_page",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto path, a.text("path"));
              inv.resolver.settle(instagram_read_page(inv.app, path));
          }}},
        {"instagram_read_collections_graphql",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto doc, a.text("docId"));
              FW_ARG(inv, auto cursor, a.opt_text("cursor"));
              inv.resolver.settle(instagram_read_collections_graphql(inv.app, doc, cursor));
          }}},
        {"x_article_prepare",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto payload, a.value("payload"));
              inv.resolver.settle(x_article_prepare(inv.app, *payload));
          }}},
        {"apple_notes_read_notes",
         {true,
          [](fw::Invoke& inv) {
              auto a = args(inv);
              FW_ARG(inv, auto folder, a.text("folderId"));
              FW_ARG(inv, auto offset, a.opt_u64("offset"));
              FW_ARG(inv, auto limit, a.opt_u64("limit"));
              inv.resolver.settle(apple_notes_read_notes(inv.app, folder, offset, limit));
          }}},
        {"apple_notes_list_folders",
         {true, [](fw::Invoke& inv) { inv.resolver.settle(apple_notes_list_folders(inv.app)); }}},
        {"apple_notes_open_automation_settings",
         {true, [](fw::Invoke& inv) { inv.resolver.settle(apple_notes_open_automation_settings(inv.app)); }}},
    };
    return t;
}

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
