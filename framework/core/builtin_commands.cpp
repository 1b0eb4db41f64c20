// The built-in `plugin:event|window|app` commands: a page's listeners, its own
// window's operations and queries, and the application's identity.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "app_core.hpp"

namespace fw::detail {

// Runs a command of the form `plugin:facility|command`. The permission check comes first, then the
// built-in facilities, then the registered ones; a command nobody answers is rejected as not
// found. Since `event`, `window` and `webview` return from their own handlers, a registered
// facility of one of those names is never asked.
void AppCore::handle_plugin(Invoke& inv) {
    const std::string& full = inv.command;
    auto bar = full.find('|');
    if (bar == std::string::npos) {
        inv.resolver.reject(fmt::format("Command {} not found", full));
        return;
    }
    // Takes the command to begin with the seven characters of `plugin:`. In `plugin:app|name` the
    // bar is at 10, so the facility is the three characters from 7, `app`, and the rest after the
    // bar is `name`.
    std::string facility = full.substr(7, bar - 7);
    std::string cmd = full.substr(bar + 1);
    // Must stay ahead of the dispatch, so that one check covers built-in and registered facilities
    // alike. It is given the full name, not the split parts. With no permits set, nothing is
    // refused here.
    if (ctx.permits) {
        if (auto refusal = ctx.permits(inv.window.label(), full, inv.args)) {
            inv.resolver.reject(*refusal);
            return;
        }
    }
    if (facility == "event") return handle_event_command(cmd, inv);
    if (facility == "window" || facility == "webview") return handle_window_command(cmd, inv);
    // An `app` command that matches none of these is not rejected yet: it falls through to the
    // registered facilities.
    if (facility == "app") {
        if (cmd == "version") return inv.resolver.resolve(ctx.config.version);
        if (cmd == "name") return inv.resolver.resolve(ctx.config.product_name);
        if (cmd == "identifier") return inv.resolver.resolve(ctx.config.identifier);
        if (cmd == "framework_version") return inv.resolver.resolve(std::string(kFrameworkVersion));
        if (cmd == "bundle_type") return inv.resolver.resolve(ctx.config.bundle_type);
        if (cmd == "supports_multiple_windows") return inv.resolver.resolve(true);
        // Application-level events (back button and the like) never happen on this desktop:
        // a listener is accepted and never called.
        if (cmd == "register_listener" || cmd == "remove_listener") return inv.resolver.resolve(nullptr);
    }
    // Only the first facility of the right name is asked. When it returns false the search ends,
    // and the command goes on to the rejection below.
    for (auto& f : facilities) {
        if (f->name() != facility) continue;
        if (f->handle(cmd, inv)) return;
        break;
    }
    // A facility may have answered and still returned false; the test keeps the resolver from
    // being answered a second time.
    if (!inv.resolver.answered()) inv.resolver.reject(fmt::format("Command {} not found", full));
}

namespace {
// Success also proves that args is an object, which the event commands rely on when they look up
// further keys. A key that is present but null counts as a wrong type, not as missing.
Result<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return Error(fmt::format("missing required key {}", key));
    if (!args[key].is_string()) return Error(fmt::format("invalid type for {}: expected a string", key));
    return args[key].get<std::string>();
}

// Reads the three forms a target may take. Absent or null gives the default target; a bare string
// such as "main" becomes kind AnyLabel with label "main"; an object must have a text `kind`, and a
// text `label` too unless the kind is Any.
Result<EventTarget> target_arg(const Json& args) {
    EventTarget t;
    if (!args.is_object() || !args.contains("target") || args["target"].is_null()) return t;
    const Json& j = args["target"];
    if (j.is_string()) return EventTarget{"AnyLabel", j.get<std::string>()};
    if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return Error("invalid event target");
    t.kind = j["kind"].get<std::string>();
    if (t.kind != "Any") {
        if (!j.contains("label") || !j["label"].is_string()) return Error("invalid event target");
        t.label = j["label"].get<std::string>();
    }
    return t;
}
}  // namespace

// Keeps the pages' listeners and passes on their events. page_listeners_ is touched only under
// listeners_mu_, and each entry carries the label of the web view that made it.
void AppCore::handle_event_command(const std::string& cmd, Invoke& inv) {
    auto fail = [&](const Error& e) { inv.resolver.reject(e.text); };
    if (cmd == "listen") {
        auto ev = text_arg(inv.args, "event");
        if (!ev.ok()) return fail(ev.error());
        if (auto st = check_event_name(*ev); !st.ok()) return fail(st.error());
        auto target = target_arg(inv.args);
        if (!target.ok()) return fail(target.error());
        // value returns a copy, and binding it to a const reference keeps that copy alive to the
        // end of the block. A missing handler becomes null and fails the number test.
        const Json& h = inv.args.value("handler", Json());
        // Non-negative integers may be stored as signed or unsigned, so both are let through; -1
        // and 1.5 are refused.
        if (!h.is_number_unsigned() && !(h.is_number_integer() && h.get<int64_t>() >= 0))
            return fail(Error("invalid handler id"));
        // This id is the page's answer, and the one it must send back as `eventId` to unlisten. It
        // is separate from the handler id, which the page chose itself.
        uint64_t id = next_listener_++;
        {
            // The inner block ends the lock before the resolver is called.
            std::lock_guard lk(listeners_mu_);
            page_listeners_.push_back(PageListener{id, inv.webview_label, *ev, *target, h.get<uint64_t>()});
        }
        return inv.resolver.resolve(id);
    }
    if (cmd == "unlisten") {
        auto ev = text_arg(inv.args, "event");
        if (!ev.ok()) return fail(ev.error());
        const Json& id = inv.args.value("eventId", Json());
        if (!id.is_number_integer()) return fail(Error("invalid event id"));
        uint64_t want = id.get<uint64_t>();
        {
            std::lock_guard lk(listeners_mu_);
            // Both the id and the web view must match, so a page cannot remove another view's
            // listener. An id that matches nothing erases nothing and still resolves.
            std::erase_if(page_listeners_,
                          [&](const PageListener& l) { return l.id == want && l.webview == inv.webview_label; });
        }
        return inv.resolver.resolve(nullptr);
    }
    if (cmd == "emit" || cmd == "emit_to") {
        auto ev = text_arg(inv.args, "event");
        if (!ev.ok()) return fail(ev.error());
        // Gives the reference below something lasting to bind to when there is no payload, which
        // is then sent as null. A payload that is present is used in place, without copying what
        // may be a large value.
        static const Json none;
        auto p = inv.args.find("payload");
        const Json& payload = p != inv.args.end() ? *p : none;  // written out from where it lies
        // Stays empty for plain emit and for a target of kind Any. For other kinds only the label
        // is passed on; the kind is dropped.
        std::optional<std::string> to;
        if (cmd == "emit_to") {
            auto target = target_arg(inv.args);
            if (!target.ok()) return fail(target.error());
            if (target->kind != "Any") to = target->label;
        }
        auto st = emit(*ev, payload, to, inv.webview_label);
        if (!st.ok()) return fail(st.error());
        return inv.resolver.resolve(nullptr);
    }
    inv.resolver.reject(fmt::format("Command {} not found", inv.command));
}

void AppCore::handle_window_command(const std::string& cmd, Invoke& inv) {
    // The permission check judged the calling window only, so a page acts on
    // its own window: a `label` naming any other window is refused.
    const Json& given = inv.args.value("label", Json());
    if (!given.is_null() && (!given.is_string() || given.get<std::string>() != inv.window.label()))
        return inv.resolver.reject(fmt::format("Command {} not allowed by ACL", inv.command));
    auto rec = find(inv.window.label());
    if (!rec) return inv.resolver.reject("window not found");
    Window w(rec);
    // Generic because the calls below give different result types, Status for actions and
    // Result<bool> for flags; either way the resolver gets success or error.
    auto answer = [&](auto r) { inv.resolver.settle(std::move(r)); };
    // Operations that need no arguments, by command name. One of the same signature needs only an
    // entry here to be dispatched.
    static const std::map<std::string, Status (Window::*)()> kActions = {
        {"show", &Window::show},
        {"hide", &Window::hide},
        {"set_focus", &Window::set_focus},
        {"minimize", &Window::minimize},
        {"unminimize", &Window::unminimize},
        {"maximize", &Window::maximize},
        {"unmaximize", &Window::unmaximize},
        {"close", &Window::close},
        {"destroy", &Window::destroy},
        {"start_dragging", &Window::start_dragging},
    };
    // Kept apart from the actions because a map holds one type of member pointer, and these are
    // const and return a bool.
    static const std::map<std::string, Result<bool> (Window::*)() const> kFlags = {
        {"is_maximized", &Window::is_maximized},   {"is_minimized", &Window::is_minimized},
        {"is_fullscreen", &Window::is_fullscreen}, {"is_visible", &Window::is_visible},
        {"is_focused", &Window::is_focused},
    };
    // The arrow binds tighter than `.*`, so the member pointer is fetched first; the parentheses
    // around it are needed for the call.
    if (auto it = kActions.find(cmd); it != kActions.end()) return answer((w.*it->second)());
    if (auto it = kFlags.find(cmd); it != kFlags.end()) return answer((w.*it->second)());
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        auto m = w.is_maximized();
        // If the state cannot be read, that error is the answer and the window is left as it is.
        if (!m.ok()) return answer(std::move(m));
        return answer(*m ? w.unmaximize() : w.maximize());
    }
    if (cmd == "set_webview_zoom") {
        const Json& v = inv.args.value("value", Json());
        // Integers count as numbers too, so 1 is taken as 1.0. The range is not checked here.
        if (!v.is_number()) return inv.resolver.reject("invalid zoom value");
        return answer(w.set_zoom(v.get<double>()));
    }
    // True means the query was answered, be it with a value or a refusal; only false may lead to
    // the rejection below.
    if (answer_query(cmd, inv, w, *rec)) return;
    inv.resolver.reject(fmt::format("Command {} not found", inv.command));
}

namespace {
// The library turns a braced list of pairs that each start with a string into an object, so this
// gives {"x": …, "y": …} and not nested arrays.
Json position_json(Position p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }
Json monitor_json(const std::optional<Monitor>& m) {
    // No monitor is a valid answer, which the page sees as null, not as an error.
    if (!m) return nullptr;
    return {{"name", m->name},
            {"position", position_json(m->position)},
            {"size", size_json(m->size)},
            {"workArea", {{"position", position_json(m->work_area.position)}, {"size", size_json(m->work_area.size)}}},
            {"scaleFactor", m->scale_factor}};
}
}  // namespace

// The read-only window and web-view queries; false for a command that is none of them.
bool AppCore::answer_query(const std::string& cmd, Invoke& inv, Window& w, const WindowRecord& rec) {
    // This and the two helpers below answer and then return true, so a branch can settle the call
    // and report it as handled in one statement.
    auto answer = [&](auto r, auto to_json) {
        inv.resolver.settle(std::move(r), to_json);
        return true;
    };
    auto same = [](const auto& v) { return Json(v); };
    auto give = [&](Json v) {
        inv.resolver.resolve(std::move(v));
        return true;
    };
    auto refuse = [&](const char* text) {
        inv.resolver.reject(text);
        return true;
    };
    // The title and most of the window's fixed traits are answered from this stored configuration,
    // without asking the window itself.
    const WindowConfig& cfg = rec.cfg;
    // Inner and outer position are both answered with the outer one, while for sizes only
    // `outer_size` differs: the web view's size is the window's inner size.
    if (cmd == "outer_position" || cmd == "inner_position") return answer(w.outer_position(), position_json);
    if (cmd == "outer_size" || cmd == "inner_size" || cmd == "webview_size")
        return answer(cmd == "outer_size" ? w.outer_size() : w.inner_size(), size_json);
    if (cmd == "webview_position") return give(position_json({}));
    if (cmd == "scale_factor") return answer(w.scale_factor(), same);
    if (cmd == "current_monitor") return answer(w.current_monitor(), monitor_json);
    if (cmd == "primary_monitor") return give(monitor_json(handle().primary_monitor()));
    if (cmd == "available_monitors") {
        Json all = Json::array();
        for (const auto& m : handle().monitors()) all.push_back(monitor_json(m));
        return give(std::move(all));
    }
    if (cmd == "monitor_from_point") {
        const Json& x = inv.args.value("x", Json());
        const Json& y = inv.args.value("y", Json());
        if (!x.is_number() || !y.is_number()) return refuse("invalid point");
        auto px = [](const Json& v) {
            // Rounded and clamped before the cast, because converting a double outside the range
            // of int32_t is undefined. 1920.6 becomes 1921, and 1e12 becomes 2147483647.
            double d = std::round(v.get<double>());
            return static_cast<int32_t>(std::clamp(d, double(INT32_MIN), double(INT32_MAX)));
        };
        return give(monitor_json(handle().monitor_at(Position{px(x), px(y)})));
    }
    if (cmd == "cursor_position") return answer(handle().cursor_position(), position_json);
    if (cmd == "title") return give(cfg.title);
    if (cmd == "is_decorated") return give(cfg.decorations);
    if (cmd == "is_resizable") return give(cfg.resizable);
    if (cmd == "is_always_on_top") return give(cfg.always_on_top);
    // A window that cannot be resized reports false here even when its configuration says
    // maximizable.
    if (cmd == "is_maximizable") return give(cfg.maximizable && cfg.resizable);
    if (cmd == "is_minimizable") return give(cfg.minimizable);
    if (cmd == "is_closable" || cmd == "is_enabled") return give(true);
    // The desktop's colour scheme is not followed per window: no theme is reported.
    if (cmd == "theme") return give(nullptr);
    if (cmd == "get_all_windows") {
        Json labels = Json::array();
        for (const auto& r : all_windows()) labels.push_back(r->label);
        return give(std::move(labels));
    }
    if (cmd == "get_all_webviews") {
        Json views = Json::array();
        // Each window is listed with one web view that shares its label, so both fields hold the
        // same text.
        for (const auto& r : all_windows()) views.push_back({{"label", r->label}, {"windowLabel", r->label}});
        return give(std::move(views));
    }
    // Developer tools are not part of a release build.
    if (cmd == "internal_toggle_devtools") return give(nullptr);
    // Known commands without a meaning here: they are refused with a reason of their own and count
    // as handled, so the caller does not reject them again as not found.
    if (cmd == "activity_name" || cmd == "scene_identifier") return refuse("unsupported on this platform");
    return false;
}

}  // namespace fw::detail
