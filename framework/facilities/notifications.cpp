// Notifications on GDBus. The connection is made by the first worker that
// needs it and kept; a filter on it, run on GDBus's own thread, follows the
// server's NotificationClosed signals, so nothing here needs a main loop.
#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fw/log.hpp"
#include "fw/notifications.hpp"
#include "fw/runtime.hpp"

namespace fw {
namespace {

constexpr const char* kLog = "fw::notification";
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr const char* kClosedRule =
    "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'";
// Ids reported closed before their Notify answer was read; a few are plenty.
constexpr size_t kEarlyClosed = 64;

std::string take_error(GError* err) {
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

Error call_error(GError* err) {
    Error out;
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        out = Error(ErrorKind::TimedOut, "the notification server did not answer");
    } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        out = Error(ErrorKind::Unavailable, "no notification server on the session bus");
    } else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        out = Error(ErrorKind::Unavailable, "the session bus connection is closed");
    } else {
        if (err) g_dbus_error_strip_remote_error(err);
        out = Error("the notification server refused the call: " + std::string(err ? err->message : "no reason"));
    }
    if (err) g_error_free(err);
    return out;
}

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// GVariant strings must be UTF-8; a C++ caller may hand anything.
std::string utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return s;
    char* fixed = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

// Servers with "body-markup" read the body as markup: page text must not become any.
std::string escape_markup(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// A theme icon name; paths and URLs would have the server read files a page chose.
bool is_icon_name(const std::string& s) {
    if (s.empty() || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Whether the "as" inside a one-element tuple holds `text`.
bool tuple_list_has(GVariant* tuple, const char* text) {
    Variant list(g_variant_get_child_value(tuple, 0));
    GVariantIter it;
    g_variant_iter_init(&it, list.get());
    const gchar* item = nullptr;
    while (g_variant_iter_next(&it, "&s", &item))
        if (g_strcmp0(item, text) == 0) return true;
    return false;
}

struct Link {
    GDBusConnection* bus = nullptr;
    guint filter = 0;
    bool own = false;  // a private connection, closed with us
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (!bus) return;
        if (filter) g_dbus_connection_remove_filter(bus, filter);
        if (own) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
};

// Servers number notifications from 1 up in 32 bits.
std::optional<uint32_t> server_id(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (!v.is_number_unsigned() && v.get<int64_t>() < 1) return std::nullopt;
    uint64_t n = v.get<uint64_t>();
    if (n < 1 || n > UINT32_MAX) return std::nullopt;
    return uint32_t(n);
}

Result<Notification> parse_notification(const Json& o) {
    if (!o.is_object()) return Error("missing required key options");
    Notification n;
    const Json title = o.value("title", Json());
    if (title.is_null()) return Error("missing required key title");
    if (!title.is_string()) return Error("invalid type for title: expected a text");
    n.title = title.get<std::string>();
    std::pair<const char*, std::string*> optional_texts[] = {{"body", &n.body}, {"icon", &n.icon}};
    for (auto [key, out] : optional_texts) {
        const Json v = o.value(key, Json());
        if (v.is_null()) continue;
        if (!v.is_string()) return Error(fmt::format("invalid type for {}: expected a text", key));
        *out = v.get<std::string>();
    }
    if (!n.icon.empty() && !is_icon_name(n.icon)) {
        FW_DEBUG(kLog, "'{}' is not an icon name: the application's icon is shown", n.icon);
        n.icon.clear();
    }
    const Json id = o.value("id", Json());
    if (!id.is_null() && !id.is_number_integer()) return Error("invalid type for id: expected a number");
    // Only ids the server gave us can replace anything; a page's own numbering starts a new one.
    n.replaces = server_id(id).value_or(0);
    return n;
}

Result<std::vector<uint32_t>> parse_ids(const Json& args) {
    const Json list = args.value("notifications", Json());
    if (list.is_null()) return Error("missing required key notifications");
    const char* invalid = "invalid type for notifications: expected a list of ids";
    if (!list.is_array()) return Error(invalid);
    std::vector<uint32_t> out;
    for (const auto& e : list) {
        const Json v = e.is_object() ? e.value("id", Json()) : e;
        if (!v.is_number_integer()) return Error(invalid);
        // Numbers the server never hands out were never ours: nothing to close.
        if (auto id = server_id(v)) out.push_back(*id);
    }
    return out;
}

}  // namespace

struct Notifications::Shared : std::enable_shared_from_this<Shared> {
    Options opts;
    std::string app_name = "App";
    std::string desktop_entry;
    std::thread::id main_thread;  // set by init; none before
    std::atomic<bool> warned{false};

    mutable std::mutex mu;
    std::shared_ptr<Link> link;
    std::set<uint32_t> active;
    std::deque<uint32_t> closed_early;

    void off_main(const char* what) const {
        if (std::this_thread::get_id() == main_thread)
            fatal(fmt::format("{} waits on the session bus: call it off the main thread", what));
    }

    int timeout_ms() const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout).count();
        return int(std::clamp<int64_t>(ms, 1, INT_MAX));
    }

    // GDBus's thread: memory only.
    static GDBusMessage* watch(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_SIGNAL) return m;
        if (g_strcmp0(g_dbus_message_get_interface(m), kIface) != 0 ||
            g_strcmp0(g_dbus_message_get_member(m), "NotificationClosed") != 0)
            return m;
        GVariant* body = g_dbus_message_get_body(m);
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) return m;
        guint32 id = 0, reason = 0;
        g_variant_get(body, "(uu)", &id, &reason);
        if (auto s = static_cast<std::weak_ptr<Shared>*>(data)->lock()) s->on_closed(id);
        return m;
    }

    void on_closed(uint32_t id) {
        std::lock_guard lk(mu);
        if (active.erase(id)) return;
        closed_early.push_back(id);
        if (closed_early.size() > kEarlyClosed) closed_early.pop_front();
    }

    Result<std::shared_ptr<Link>> connection() {
        std::shared_ptr<Link> dropped;
        {
            std::lock_guard lk(mu);
            if (link && !g_dbus_connection_is_closed(link->bus)) return link;
        }
        GError* err = nullptr;
        auto fresh = std::make_shared<Link>();
        if (opts.bus_address.empty()) {
            fresh->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
            // The shared connection would otherwise end the process when the bus goes away.
            if (fresh->bus) g_dbus_connection_set_exit_on_close(fresh->bus, FALSE);
        } else {
            fresh->own = true;
            fresh->bus = g_dbus_connection_new_for_address_sync(
                opts.bus_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        }
        if (!fresh->bus) return Error(ErrorKind::Unavailable, "cannot reach the session bus: " + take_error(err));
        fresh->filter = g_dbus_connection_add_filter(fresh->bus, watch, new std::weak_ptr<Shared>(weak_from_this()),
                                                     [](gpointer p) { delete static_cast<std::weak_ptr<Shared>*>(p); });
        // Servers broadcast the signal: without a match rule the bus keeps it from us.
        auto added = bus_call(*fresh, "AddMatch", g_variant_new("(s)", kClosedRule), nullptr);
        if (!added.ok()) FW_DEBUG(kLog, "closed notifications will not be followed: {}", added.error().text);

        std::lock_guard lk(mu);
        if (link && !g_dbus_connection_is_closed(link->bus)) {
            // Another worker connected meanwhile: keep the one already in use.
            dropped = std::move(fresh);
            return link;
        }
        if (link) {
            // The bus went away, and with it whatever we had showing.
            active.clear();
            closed_early.clear();
        }
        dropped = std::move(link);
        link = fresh;
        return fresh;
    }

    Result<Variant> call(const Link& l, const char* dest, const char* path, const char* iface, const char* method,
                         GVariant* args, const GVariantType* reply) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(l.bus, dest, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms(), nullptr, &err);
        if (!r) return call_error(err);
        return Variant(r);
    }

    Result<Variant> server_call(const Link& l, const char* method, GVariant* args, const GVariantType* reply) {
        return call(l, kName, kPath, kIface, method, args, reply);
    }

    Result<Variant> bus_call(const Link& l, const char* method, GVariant* args, const GVariantType* reply) {
        return call(l, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, reply);
    }

    Result<uint32_t> show(const Notification& n) {
        off_main("showing a notification");
        auto id = send(n);
        if (!id.ok() && id.error().is(ErrorKind::Unavailable) && !warned.exchange(true))
            FW_WARN(kLog, "{}: notifications are not shown", id.error().text);
        return id;
    }

    Result<uint32_t> send(const Notification& n) {
        FW_TRY_ASSIGN(auto l, connection());
        FW_TRY_ASSIGN(auto caps, server_call(*l, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)")));
        bool markup = tuple_list_has(caps.get(), "body-markup");
        uint32_t replaces = 0;
        {
            std::lock_guard lk(mu);
            if (n.replaces != 0 && active.count(n.replaces)) replaces = n.replaces;
        }
        std::string icon = utf8(n.icon.empty() ? opts.icon : n.icon);
        std::string body = utf8(markup ? escape_markup(n.body) : n.body);
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Lets the server show the application's name and icon from its desktop entry.
        if (!desktop_entry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(utf8(desktop_entry).c_str()));
        FW_TRY_ASSIGN(auto reply,
                      server_call(*l, "Notify",
                                  g_variant_new("(susssasa{sv}i)", utf8(app_name).c_str(), replaces, icon.c_str(),
                                                utf8(n.title).c_str(), body.c_str(), &actions, &hints, -1),
                                  G_VARIANT_TYPE("(u)")));
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        {
            std::lock_guard lk(mu);
            if (auto early = std::find(closed_early.begin(), closed_early.end(), id); early != closed_early.end())
                closed_early.erase(early);
            else active.insert(id);
        }
        FW_DEBUG(kLog, "notification {} shown", id);
        return id;
    }

    Status close(uint32_t id) {
        off_main("closing a notification");
        {
            std::lock_guard lk(mu);
            if (!active.count(id)) return ok();
        }
        FW_TRY_ASSIGN(auto l, connection());
        auto r = server_call(*l, "CloseNotification", g_variant_new("(u)", id), nullptr);
        // A server that did not answer may still show it; any other failure means it is gone.
        if (!r.ok() && r.error().is(ErrorKind::TimedOut)) return r.error();
        if (!r.ok()) FW_DEBUG(kLog, "closing notification {}: {}", id, r.error().text);
        std::lock_guard lk(mu);
        active.erase(id);
        return ok();
    }

    Result<bool> server_available() {
        off_main("looking for the notification server");
        FW_TRY_ASSIGN(auto l, connection());
        FW_TRY_ASSIGN(auto owned, bus_call(*l, "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)")));
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has) return true;
        // Many servers start on the first call.
        FW_TRY_ASSIGN(auto names, bus_call(*l, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)")));
        return tuple_list_has(names.get(), kName);
    }

    std::vector<uint32_t> snapshot() const {
        std::lock_guard lk(mu);
        return {active.begin(), active.end()};
    }
};

Notifications::Notifications() : Notifications(Options{}) {}

Notifications::Notifications(Options opts) : s_(std::make_shared<Shared>()) { s_->opts = std::move(opts); }

// Workers still answering keep the shared part, and with it the connection, alive.
Notifications::~Notifications() = default;

Status Notifications::init(App& app) {
    s_->app_name = app.context().config.product_name;
    s_->desktop_entry = app.context().config.identifier;
    s_->main_thread = std::this_thread::get_id();
    return ok();
}

Result<uint32_t> Notifications::show(const Notification& n) { return s_->show(n); }
Status Notifications::close(uint32_t id) { return s_->close(id); }
Result<bool> Notifications::server_available() { return s_->server_available(); }
std::vector<uint32_t> Notifications::active() const { return s_->snapshot(); }

bool Notifications::handle(const std::string& command, Invoke& inv) {
    auto s = s_;
    auto& resolver = inv.resolver;
    if (command == "notify" || command == "show") {
        auto n = parse_notification(inv.args.value("options", Json()));
        if (!n.ok()) {
            resolver.reject(n.error().text);
            return true;
        }
        spawn([s, n = std::move(n).value(), resolver]() mutable { resolver.settle(s->show(n)); });
        return true;
    }
    if (command == "batch") {
        const Json list = inv.args.value("notifications", Json());
        if (!list.is_array()) {
            resolver.reject(list.is_null() ? "missing required key notifications"
                                           : "invalid type for notifications: expected a list of options");
            return true;
        }
        std::vector<Notification> all;
        for (const auto& o : list) {
            auto n = parse_notification(o);
            if (!n.ok()) {
                resolver.reject(n.error().text);
                return true;
            }
            all.push_back(std::move(n).value());
        }
        spawn([s, all = std::move(all), resolver]() mutable {
            Json ids = Json::array();
            for (const auto& n : all) {
                auto id = s->show(n);
                if (!id.ok()) return resolver.reject(id.error().text);
                ids.push_back(*id);
            }
            resolver.resolve(std::move(ids));
        });
        return true;
    }
    if (command == "cancel" || command == "remove_active") {
        auto ids = parse_ids(inv.args);
        if (!ids.ok()) {
            resolver.reject(ids.error().text);
            return true;
        }
        spawn([s, ids = std::move(ids).value(), resolver]() mutable {
            std::optional<Error> failed;
            for (uint32_t id : ids)
                if (auto st = s->close(id); !st.ok() && !failed) failed = st.error();
            if (failed) resolver.reject(failed->text);
            else resolver.resolve(nullptr);
        });
        return true;
    }
    if (command == "get_active") {
        resolver.resolve(Json(s->snapshot()));
        return true;
    }
    // Channels and scheduled notifications are mobile notions: none here.
    if (command == "get_pending" || command == "list_channels") {
        resolver.resolve(Json::array());
        return true;
    }
    if (command == "create_channel" || command == "delete_channel" || command == "register_action_types" ||
        command == "register_listener") {
        resolver.resolve(nullptr);
        return true;
    }
    // The desktop asks no one's leave to show a notification: the one thing that can
    // stop it is that no server runs or can be started, and then the answer is "denied"
    // rather than a grant every notification would contradict.
    if (command == "is_permission_granted" || command == "request_permission" || command == "permission_state" ||
        command == "check_permissions") {
        bool as_bool = command == "is_permission_granted";
        spawn([s, as_bool, resolver]() mutable {
            auto available = s->server_available();
            bool granted = available.ok() && *available;
            if (!available.ok()) FW_DEBUG(kLog, "no notification server: {}", available.error().text);
            resolver.resolve(as_bool ? Json(granted) : Json(granted ? "granted" : "denied"));
        });
        return true;
    }
    return false;
}

}  // namespace fw
