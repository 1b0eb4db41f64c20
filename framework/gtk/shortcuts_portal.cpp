// Global shortcuts on a Wayland session. There no program may grab keys; the
// desktop portal's GlobalShortcuts interface binds them instead: a session,
// one BindShortcuts with every row and its preferred trigger, then
// ListShortcuts for what the desktop granted (the person may change or refuse
// triggers in the desktop's own dialog). Its Activated and Deactivated signals
// are the presses and releases. Every call is asynchronous: a reply names a
// request object whose Response signal carries the answer, and its path is
// known before the call, so the signal is subscribed first and cannot be missed.
//
// What the portal does not give (no bus, no portal, a refusal, a row left out)
// is tried as an X11 grab, which only an X display (Xwayland) can hold; what
// neither gives is named to the person once in a desktop notification.
//
// Signals count only from the portal name's current owner: any client of the
// bus can send one with the portal's path and interface.
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fw/display.hpp"
#include "fw/log.hpp"
#include "fw/notifications.hpp"
#include "fw/runtime.hpp"
#include "fw/shortcuts.hpp"
#include "glib_util.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kLog = "fw::shortcuts";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kReplaced = "replaced by a later registration";
constexpr const char* kNotGranted = "the desktop portal did not grant it";

std::string take(GError* err) {
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// Why a portal call failed, as the log says it.
std::string call_failure(GError* err) {
    std::string why;
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        why = "no desktop portal on the session bus";
    } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        why = "the desktop portal offers no global shortcuts";
    } else {
        if (err) g_dbus_error_strip_remote_error(err);
        why = "the desktop portal failed: " + std::string(err && err->message ? err->message : "no reason");
    }
    if (err) g_error_free(err);
    return why;
}

std::string refusal(const char* what, uint32_t code) {
    return fmt::format("the desktop portal refused {} ({})", what,
                       code == 1 ? "the person cancelled" : "response " + std::to_string(code));
}

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Shortcut id -> the desktop's description of its trigger.
using Granted = std::map<std::string, std::string>;

Granted granted_in(GVariant* results) {
    Granted out;
    if (!results) return out;
    Variant list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!list) return out;
    GVariantIter it;
    g_variant_iter_init(&it, list.get());
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        const gchar* trigger = nullptr;
        if (!g_variant_lookup(props, "trigger_description", "&s", &trigger)) trigger = "";
        out[id] = trigger;
        g_variant_unref(props);
    }
    return out;
}

// What one bind asks for, to tell an unchanged set from a new one.
struct Wanted {
    std::string id, trigger, description;
    bool operator==(const Wanted&) const = default;
};

struct Row {
    Shortcut shortcut;
    ShortcutInfo info;
    ShortcutDone done;
    bool told = false;
};

// The rows of one registration, bound together.
struct Round {
    uint64_t generation = 0;
    std::vector<Row> rows;
    size_t open = 0;             // rows whose outcome is still to come
    std::vector<size_t> cannot;  // rows that neither the portal nor a grab could have
};

class PortalShortcuts : public GlobalShortcuts, public std::enable_shared_from_this<PortalShortcuts> {
  public:
    PortalShortcuts() : x11_(make_x11_shortcuts()) {}

    ~PortalShortcuts() override {
        if (!bus_) return;
        for (auto& [path, req] : requests_) g_dbus_connection_signal_unsubscribe(bus_, req.subscription);
        if (signals_) g_dbus_connection_signal_unsubscribe(bus_, signals_);
        if (watch_) g_bus_unwatch_name(watch_);
        g_object_unref(bus_);
    }

    Status init(App& app) override {
        if (auto st = GlobalShortcuts::init(app); !st.ok()) return st;
        return x11_->init(app);
    }

  protected:
    void native_register(const Shortcut& s, const ShortcutInfo& info, ShortcutDone done) override {
        collecting_.push_back({s, info, std::move(done)});
        if (flush_queued_) return;
        flush_queued_ = true;
        // The rows of one registration arrive in one main-thread turn: one bind for all.
        app_.post_later([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->flush_queued_ = false;
                self->next_round();
            }
        });
    }

    void native_unregister_all() override {
        ++generation_;
        x11_->unregister_all();
        for (auto& r : std::exchange(collecting_, {})) r.done(Error(kReplaced));
    }

  private:
    using Answer = std::function<void(std::optional<std::string> failure, uint32_t code, GVariant* results)>;
    struct Request {
        guint subscription = 0;
        Answer answer;
    };
    using Weak = std::weak_ptr<PortalShortcuts>;

    static Weak* box(const Weak& w) { return new Weak(w); }
    static void unbox(gpointer p) { delete static_cast<Weak*>(p); }
    static std::shared_ptr<PortalShortcuts> self_of(gpointer p) { return static_cast<Weak*>(p)->lock(); }

    // ---- rounds ----

    void next_round() {
        if (round_ || collecting_.empty()) return;
        round_ = std::make_shared<Round>();
        round_->generation = generation_;
        round_->rows = std::exchange(collecting_, {});
        round_->open = round_->rows.size();
        with_bus();
    }

    // A newer registration came while this one waited on the desktop: its rows are dropped.
    bool stale() {
        if (round_->generation == generation_) return false;
        for (size_t i = 0; i < round_->rows.size(); ++i) tell(round_, i, Error(kReplaced));
        end_round();
        return true;
    }

    void end_round() {
        round_.reset();
        next_round();
    }

    // The outcome of one row; the round may have ended meanwhile (a grab answers later).
    void tell(const std::shared_ptr<Round>& round, size_t i, Status st) {
        Row& row = round->rows[i];
        if (row.told) return;
        row.told = true;
        if (!st.ok() && st.error().is(ErrorKind::Unavailable)) round->cannot.push_back(i);
        auto done = std::move(row.done);
        if (done) done(std::move(st));
        if (--round->open == 0) tell_person(*round);
    }

    // Everything the portal did not give goes to X11 grabs, with why.
    void fall_back(const std::string& why, const std::vector<size_t>& rows) {
        if (rows.empty()) return;
        FW_INFO(kLog, "global shortcuts: {}; trying X11 grabs", why);
        auto round = round_;
        for (size_t i : rows) {
            const Row& row = round->rows[i];
            x11_->register_shortcut(
                row.shortcut,
                [weak = weak_from_this()](const App&, const ShortcutEvent& ev) {
                    if (auto self = weak.lock()) self->deliver(ev);
                },
                [weak = weak_from_this(), round, i, why](Status st) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (st.ok()) self->tell(round, i, ok());
                    else self->tell(round, i, Error(ErrorKind::Unavailable, why + "; X11 grab: " + st.error().text));
                },
                row.info);
        }
    }

    // ---- the bus and the portal's owner ----

    void with_bus() {
        if (bus_) return with_owner();
        if (bus_error_) return give_up_portal("no session bus (" + *bus_error_ + ")");
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &PortalShortcuts::on_bus, box(weak_from_this()));
    }

    static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(res, &err));
        auto self = self_of(data);
        unbox(data);
        if (!self) {
            if (err) g_error_free(err);
            return;
        }
        if (!bus) {
            self->bus_error_ = take(err);
        } else {
            // The shared connection would otherwise end the process when the bus goes away.
            g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
            self->bus_ = bus.release();
            self->signals_ = g_dbus_connection_signal_subscribe(self->bus_, kPortal, kIface, nullptr, kPortalPath,
                                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &PortalShortcuts::on_signal, box(self), unbox);
        }
        if (self->round_ && !self->stale()) self->with_bus();
    }

    void with_owner() {
        if (owner_known_) {
            if (owner_.empty()) return give_up_portal("no desktop portal on the session bus");
            return bind();
        }
        if (watch_) return;  // the first answer continues the round
        // Auto-start: a desktop starts its portal on the first call.
        watch_ = g_bus_watch_name_on_connection(bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                &PortalShortcuts::on_owner, &PortalShortcuts::on_no_owner,
                                                box(weak_from_this()), unbox);
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        if (auto self = self_of(data)) self->owner_changed(owner);
    }
    static void on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = self_of(data)) self->owner_changed("");
    }

    void owner_changed(const std::string& owner) {
        bool first = !owner_known_;
        owner_known_ = true;
        if (!first && owner != owner_ && !session_.empty())
            FW_WARN(kLog, "the desktop portal left the session bus: its global shortcuts are gone");
        owner_ = owner;
        if (!first && !session_.empty()) {
            session_.clear();
            bound_.clear();
            granted_.clear();
            portal_ids_.clear();
        }
        // Answers still awaited from the one that left never come.
        for (auto& [path, req] : std::exchange(requests_, {})) {
            g_dbus_connection_signal_unsubscribe(bus_, req.subscription);
            req.answer("the desktop portal left the session bus", 0, nullptr);
        }
        if (first && round_ && !stale()) with_owner();
    }

    // ---- the portal's requests ----

    std::string next_token() { return "fw" + std::to_string(++tokens_); }

    // Where the portal puts a request or session object of ours with `token`.
    std::string object_path(const char* kind, const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(bus_);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
    }

    guint subscribe_response(const std::string& path) {
        return g_dbus_connection_signal_subscribe(bus_, kPortal, kRequestIface, "Response", path.c_str(), nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_response,
                                                  box(weak_from_this()), unbox);
    }

    struct CallBox {
        Weak self;
        std::string path;
    };

    // Calls `method` whose options carry `token`; `answer` gets the Response or why there is none.
    void request(const char* method, GVariant* params, const std::string& token, Answer answer) {
        std::string path = object_path("request", token);
        requests_[path] = {subscribe_response(path), std::move(answer)};
        g_dbus_connection_call(bus_, kPortal, kPortalPath, kIface, method, params, G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &PortalShortcuts::on_reply,
                               new CallBox{weak_from_this(), path});
    }

    static void on_reply(GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<CallBox> call(static_cast<CallBox*>(data));
        GError* err = nullptr;
        Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err));
        auto self = call->self.lock();
        if (!self) {
            if (err) g_error_free(err);
            return;
        }
        auto it = self->requests_.find(call->path);
        if (it == self->requests_.end()) {
            if (err) g_error_free(err);
            return;
        }
        if (!reply) {
            Request req = std::move(it->second);
            self->requests_.erase(it);
            g_dbus_connection_signal_unsubscribe(self->bus_, req.subscription);
            req.answer(call_failure(err), 0, nullptr);
            return;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        if (call->path == handle) return;
        // An older portal chose another path: follow the answer there.
        Request req = std::move(it->second);
        self->requests_.erase(it);
        g_dbus_connection_signal_unsubscribe(self->bus_, req.subscription);
        req.subscription = self->subscribe_response(handle);
        self->requests_[handle] = std::move(req);
    }

    static void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                            GVariant* params, gpointer data) {
        auto self = self_of(data);
        if (!self || !self->from_portal(sender)) return;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        auto it = self->requests_.find(path);
        if (it == self->requests_.end()) return;
        Request req = std::move(it->second);
        self->requests_.erase(it);
        g_dbus_connection_signal_unsubscribe(self->bus_, req.subscription);
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        Variant hold(results);
        req.answer(std::nullopt, code, results);
    }

    bool from_portal(const gchar* sender) const {
        if (!owner_.empty() && g_strcmp0(sender, owner_.c_str()) == 0) return true;
        FW_DEBUG(kLog, "a portal signal from {}, not from the portal's owner {}: ignored", sender ? sender : "?",
                 owner_);
        return false;
    }

    // ---- the bind ----

    std::vector<Wanted> wanted() const {
        std::vector<Wanted> out;
        for (const auto& r : round_->rows) out.push_back({r.info.id, portal_trigger(r.shortcut), r.info.description});
        return out;
    }

    void bind() {
        auto want = wanted();
        if (!session_.empty() && want == bound_) {
            // The same set again (the page sends its bindings at every start): the
            // desktop keeps what it granted, and the person sees no second dialog.
            return settle(granted_);
        }
        close_session();
        std::string token = next_token(), session_token = next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        request(
            "CreateSession", g_variant_new("(a{sv})", &opts), token,
            [this, want](std::optional<std::string> failure, uint32_t code, GVariant* results) {
                if (stale()) return;
                if (failure) return give_up_portal(*failure);
                const gchar* handle = nullptr;
                if (code != 0) return give_up_portal(refusal("a session", code));
                if (!g_variant_lookup(results, "session_handle", "&s", &handle) || !g_variant_is_object_path(handle))
                    return give_up_portal("the desktop portal gave no session");
                session_ = handle;
                bind_shortcuts(want);
            });
    }

    void bind_shortcuts(const std::vector<Wanted>& want) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& w : want) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(w.description.c_str()));
            if (!w.trigger.empty())
                g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(w.trigger.c_str()));
            g_variant_builder_add(&list, "(sa{sv})", w.id.c_str(), &props);
        }
        std::string token = next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        FW_INFO(kLog, "global shortcuts: asking the desktop portal for {} shortcuts", want.size());
        request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &opts), token,
                [this, want](std::optional<std::string> failure, uint32_t code, GVariant* results) {
                    if (stale()) return;
                    if (failure) return give_up_portal(*failure);
                    if (code != 0) return give_up_portal(refusal("the shortcuts", code));
                    bound_ = want;
                    list_shortcuts(granted_in(results));
                });
    }

    // The bind's answer may list what was asked rather than what holds: the list says.
    void list_shortcuts(Granted from_bind) {
        std::string token = next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        request("ListShortcuts", g_variant_new("(oa{sv})", session_.c_str(), &opts), token,
                [this, from_bind](std::optional<std::string> failure, uint32_t code, GVariant* results) {
                    if (stale()) return;
                    if (failure || code != 0) {
                        FW_WARN(kLog,
                                "global shortcuts: the desktop portal did not list them ({}); going by "
                                "its answer to the bind",
                                failure ? *failure : "response " + std::to_string(code));
                        granted_ = from_bind;
                    } else {
                        granted_ = granted_in(results);
                    }
                    settle(granted_);
                });
    }

    void settle(const Granted& granted) {
        std::vector<size_t> missing;
        for (size_t i = 0; i < round_->rows.size(); ++i) {
            const Row& row = round_->rows[i];
            auto g = granted.find(row.info.id);
            if (g == granted.end()) {
                missing.push_back(i);
                continue;
            }
            FW_INFO(kLog, "global shortcut {}: bound by the desktop portal to {}", row.info.id,
                    g->second.empty() ? portal_trigger(row.shortcut) : g->second);
            portal_ids_[row.info.id] = row.shortcut;
        }
        auto round = round_;
        for (size_t i = 0; i < round->rows.size(); ++i)
            if (granted.count(round->rows[i].info.id)) tell(round, i, ok());
        fall_back(kNotGranted, missing);
        end_round();
    }

    void give_up_portal(const std::string& why) {
        std::vector<size_t> all(round_->rows.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        fall_back(why, all);
        end_round();
    }

    void close_session() {
        if (session_.empty()) return;
        g_dbus_connection_call(bus_, kPortal, session_.c_str(), kSessionIface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        session_.clear();
        bound_.clear();
        granted_.clear();
        portal_ids_.clear();
    }

    // ---- the portal's signals ----

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer data) {
        auto self = self_of(data);
        if (!self || !self->from_portal(sender)) return;
        bool pressed = g_strcmp0(member, "Activated") == 0;
        if (!pressed && g_strcmp0(member, "Deactivated") != 0) return;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar *session = nullptr, *id = nullptr;
        guint64 stamp = 0;
        g_variant_get(params, "(&o&st@a{sv})", &session, &id, &stamp, nullptr);
        if (self->session_.empty() || self->session_ != session) return;
        auto it = self->portal_ids_.find(id);
        if (it == self->portal_ids_.end()) return;
        FW_DEBUG(kLog, "global shortcut {} {} through the desktop portal", id, pressed ? "pressed" : "released");
        // The portal's time is not the display's: 0 leaves the windows' user time alone.
        self->deliver({it->second, pressed ? ShortcutEvent::State::Pressed : ShortcutEvent::State::Released, 0});
    }

    // ---- telling the person ----

    void tell_person(const Round& round) {
        std::vector<std::string> names;
        for (size_t i : round.cannot) {
            const Row& row = round.rows[i];
            std::string text = row.info.text.empty() ? shortcut_label(row.shortcut) : row.info.text;
            if (!told_.insert(row.info.id + "\n" + text).second) continue;
            names.push_back(row.info.description.empty() ? text : text + " (" + row.info.description + ")");
        }
        if (names.empty()) return;
        std::string list;
        for (size_t i = 0; i < names.size(); ++i)
            list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        Notification n;
        n.title = names.size() == 1 ? "Shortcut not available" : "Shortcuts not available";
        n.body = list + (names.size() == 1 ? " cannot be used as a global shortcut on this desktop."
                                           : " cannot be used as global shortcuts on this desktop.");
        FW_WARN(kLog, "global shortcuts: telling the person that {} cannot be had", list);
        // Showing it waits on the bus: a worker does it.
        fw::spawn([app = app_, n] {
            auto* notes = app.facility<Notifications>();
            if (!notes) return;
            if (auto shown = notes->show(n); !shown.ok())
                FW_WARN(kLog, "global shortcuts: the notification failed: {}", shown.error().text);
        });
    }

    std::shared_ptr<GlobalShortcuts> x11_;
    std::vector<Row> collecting_;
    bool flush_queued_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<Round> round_;

    GDBusConnection* bus_ = nullptr;
    std::optional<std::string> bus_error_;
    guint signals_ = 0, watch_ = 0;
    bool owner_known_ = false;
    std::string owner_;
    uint64_t tokens_ = 0;
    std::map<std::string, Request> requests_;  // by request path

    std::string session_;
    std::vector<Wanted> bound_;                   // what the session's bind asked for
    Granted granted_;                             // what the desktop granted of it
    std::map<std::string, Shortcut> portal_ids_;  // granted id -> its combination
    std::set<std::string> told_;                  // rows already named to the person
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_portal_shortcuts() { return std::make_shared<PortalShortcuts>(); }

std::shared_ptr<GlobalShortcuts> make_global_shortcuts() {
    if (fw::display::session_env().wayland_display) return make_portal_shortcuts();
    return make_x11_shortcuts();
}

}  // namespace fw::gtk
