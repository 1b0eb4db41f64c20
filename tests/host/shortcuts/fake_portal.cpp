// A stand-in desktop on a private session bus: the portal's GlobalShortcuts
// (sessions, binds, lists, activations) and a notification server. It says on
// standard output what it was asked, one line each, and takes orders on
// standard input:
//   activate <id> / deactivate <id>   the portal's signal for the client's session
//   spoof <id>                        the same Activated signal from another connection,
//                                     sent to the client alone
//
// Usage: fake_portal <portal>, where <portal> is
//   grant            every shortcut asked for is bound
//   refuse           BindShortcuts answers response 2
//   only:<id>,<id>   bound, but ListShortcuts lists only these
//   none             the portal's name is not owned (notifications only)
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// GDBus checks each call's name and argument types against this description before on_portal_call
// runs, so the handler unpacks its parameters without checks of its own. Signals need no entry
// here: g_dbus_connection_emit_signal does not consult it.
constexpr const char* kPortalXml = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// One parsed copy of this serves every session object that CreateSession registers.
constexpr const char* kSessionXml = R"xml(
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

// The arguments are unnamed because on_notify_call reads them by position: the summary is index 3
// and the body index 4.
constexpr const char* kNotifyXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Both the portal object's own path and the prefix of every session and request path built below.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";

// State shared by the D-Bus handlers and the standard input reader. They all run on the main
// loop's thread, so there is no lock.
struct Fake {
    std::string mode;
    std::set<std::string> listed;  // mode only:
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* session_info = nullptr;
    std::map<std::string, std::string> session_of;  // client -> its latest session
    std::map<std::string, guint> sessions;          // session path -> registration
    // Each entry owns a reference to its variant, which must be dropped when the entry is
    // replaced.
    std::map<std::string, GVariant*> bound;         // session path -> its shortcuts, as bound
    // Number of the last notification; it is raised before use, so the first id handed out is 1.
    uint32_t notes = 0;
};
Fake g;

// The flush matters: standard output to a pipe is buffered in blocks, and a test waiting for a
// line would otherwise not see it while this process keeps running.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Turns a unique bus name into one element of an object path, where dots are not allowed: ":1.42"
// becomes "1_42". The name must start with ':', as the first character is dropped unseen.
std::string escaped(const char* sender) {
    std::string s = sender + 1;  // without the ':'
    for (auto& c : s)
        if (c == '.') c = '_';
    return s;
}

// The "&s" format only borrows the text from options. Copying it into the returned string lets
// callers release options straight away. The fallback is used when the key is missing or holds
// another type.
std::string token_of(GVariant* options, const char* key, const char* fallback) {
    const gchar* t = nullptr;
    return g_variant_lookup(options, key, "&s", &t) ? t : fallback;
}

// Answers a portal request with its Response signal, sent to the caller alone from an idle
// callback. Handlers return the request's path first and then call this, so the client gets the
// method reply before the signal.
void respond_later(const std::string& sender, const std::string& path, uint32_t code, GVariant* results) {
    struct Later {
        std::string sender, path;
        uint32_t code;
        GVariant* results;
    };
    // The strings are copied because sender belongs to a call that is over when the callback runs.
    // A variant fresh from a builder is floating, so ref_sink takes ownership of it until the
    // callback's unref.
    auto* l = new Later{sender, path, code, g_variant_ref_sink(results)};
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* l = static_cast<Later*>(p);
            g_dbus_connection_emit_signal(g.bus, l->sender.c_str(), l->path.c_str(), "org.freedesktop.portal.Request",
                                          "Response", g_variant_new("(u@a{sv})", l->code, l->results), nullptr);
            g_variant_unref(l->results);
            delete l;
            // Runs once only. The data has just been deleted, so a second run would read freed
            // memory.
            return G_SOURCE_REMOVE;
        },
        l);
}

// Handles Close for every session object; the path tells which one was called.
void on_session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* inv, gpointer) {
    say(std::string("Close ") + path);
    auto it = g.sessions.find(path);
    if (it != g.sessions.end()) {
        // From here on calls to this path fail, and a later BindShortcuts for the session gets
        // response 2. The call in progress can still be answered below.
        g_dbus_connection_unregister_object(g.bus, it->second);
        g.sessions.erase(it);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}
const GDBusInterfaceVTable kSessionVtable = {on_session_call, nullptr, nullptr, {}};

// Builds the list of shortcuts for a Response from those the client asked for. The filter applies
// only when only_listed is set and the mode is "only": started with only:a,b and bound to a and c,
// ListShortcuts gives just a, while the bind's own answer gives both.
GVariant* shortcut_list(GVariant* asked, bool only_listed) {
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, asked);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // The id is borrowed from the list, but "@a{sv}" hands out a new reference to props on every
    // turn. It is released at the end of the loop body, whether or not the entry was kept.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        if (!only_listed || g.mode != "only" || g.listed.count(id)) {
            std::string trigger = token_of(props, "preferred_trigger", "");
            GVariantBuilder p;
            g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&p, "{sv}", "description",
                                  g_variant_new_string(token_of(props, "description", "").c_str()));
            g_variant_builder_add(&p, "{sv}", "trigger_description",
                                  g_variant_new_string(("Press " + trigger).c_str()));
            // Passing &p for the "a{sv}" part ends that builder, so it needs no clearing.
            g_variant_builder_add(&out, "(sa{sv})", id, &p);
        }
        g_variant_unref(props);
    }
    return g_variant_builder_end(&out);
}

// Each branch follows the same order: print what was asked, return the request's path, then queue
// the Response that carries the real result.
void on_portal_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    // The path is made from the caller's name and its own token, so a client can work it out and
    // subscribe before it calls. Sender ":1.42" with token "t1" gives
    // /org/freedesktop/portal/desktop/request/1_42/t1.
    std::string request_base = std::string(kPath) + "/request/" + escaped(sender) + "/";
    if (g_strcmp0(method, "CreateSession") == 0) {
        GVariant* options = g_variant_get_child_value(params, 0);
        std::string session =
            std::string(kPath) + "/session/" + escaped(sender) + "/" + token_of(options, "session_handle_token", "s");
        std::string request = request_base + token_of(options, "handle_token", "t");
        g_variant_unref(options);
        // Puts a real object at the session's path so that the client can call Close on it. The
        // registration id is kept because unregistering needs it.
        g.sessions[session] = g_dbus_connection_register_object(g.bus, session.c_str(), g.session_info->interfaces[0],
                                                                &kSessionVtable, nullptr, nullptr, nullptr);
        // A newer session of the same client takes the place of the older one, and activation
        // signals then go out for the newer.
        g.session_of[sender] = session;
        say("CreateSession " + session);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
        GVariantBuilder r;
        g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
        // The reply above carries only the request's path; the client learns its session here, as
        // a string and not as an object path type.
        g_variant_builder_add(&r, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        respond_later(sender, request, 0, g_variant_builder_end(&r));
        return;
    }
    if (g_strcmp0(method, "BindShortcuts") == 0) {
        const gchar *session = nullptr, *parent = nullptr;
        GVariant *shortcuts = nullptr, *options = nullptr;
        // "&o" and "&s" borrow from params, while the "@" parts are new references, released at
        // the end of the branch.
        g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
        std::string request = request_base + token_of(options, "handle_token", "t");
        std::ostringstream line;
        // All shortcuts go on one line, each as id=trigger|description after a space. A missing
        // property leaves its place empty.
        line << "BindShortcuts " << session;
        GVariantIter it;
        g_variant_iter_init(&it, shortcuts);
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
            line << " " << id << "=" << token_of(props, "preferred_trigger", "") << "|"
                 << token_of(props, "description", "");
            g_variant_unref(props);
        }
        say(line.str());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
        GVariantBuilder r;
        g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
        uint32_t code = 0;
        // A session that was never created, or has been closed, is refused like the "refuse" mode.
        // The results then stay empty and nothing is stored.
        if (g.mode == "refuse" || !g.sessions.count(session)) {
            code = 2;
        } else {
            // The bind's answer lists what was asked; ListShortcuts tells what holds.
            g_variant_builder_add(&r, "{sv}", "shortcuts", shortcut_list(shortcuts, false));
            // A new bind replaces the session's earlier list as a whole; the two are not merged.
            // The old reference is dropped first, and the new one is taken because the local one
            // is released below.
            if (g.bound.count(session)) g_variant_unref(g.bound[session]);
            g.bound[session] = g_variant_ref(shortcuts);
        }
        respond_later(sender, request, code, g_variant_builder_end(&r));
        g_variant_unref(shortcuts);
        g_variant_unref(options);
        return;
    }
    if (g_strcmp0(method, "ListShortcuts") == 0) {
        const gchar* session = nullptr;
        GVariant* options = nullptr;
        g_variant_get(params, "(&o@a{sv})", &session, &options);
        std::string request = request_base + token_of(options, "handle_token", "t");
        say(std::string("ListShortcuts ") + session);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
        GVariantBuilder r;
        g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
        auto b = g.bound.find(session);
        // A session with no successful bind gets response 2 and an empty result; otherwise the
        // list is filtered by the mode.
        if (b != g.bound.end()) g_variant_builder_add(&r, "{sv}", "shortcuts", shortcut_list(b->second, true));
        respond_later(sender, request, b == g.bound.end() ? 2 : 0, g_variant_builder_end(&r));
        g_variant_unref(options);
        return;
    }
    // A method added to the XML without a branch above ends here, so its caller gets an error at
    // once instead of waiting for a timeout.
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

// The interface declares a single property, its version, so the name is not checked.
GVariant* on_portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                             gpointer) {
    return g_variant_new_uint32(1);
}
const GDBusInterfaceVTable kPortalVtable = {on_portal_call, on_portal_property, nullptr, {}};

void on_notify_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* inv, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar *summary = nullptr, *body = nullptr;
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        say(std::string("Notify ") + summary + "|" + body);
        // Every call gets a fresh id. The second argument, an id to replace, is not read, so an
        // update counts as a new notification.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++g.notes));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        // Only "body" is offered, so clients that look at the capabilities know that action
        // buttons are not supported.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
        // CloseNotification comes here and gets an empty reply.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}
const GDBusInterfaceVTable kNotifyVtable = {on_notify_call, nullptr, nullptr, {}};

// The signal for the only client's latest session, from `from`: broadcast, or
// sent to the client alone (the bus delivers that whatever the client's match rules).
void activation(GDBusConnection* from, const char* member, const std::string& id, bool unicast = false) {
    // Still prints a line, so a test that orders an activation too early sees an answer instead of
    // silence.
    if (g.session_of.empty()) return say("no session");
    const std::string& client = g.session_of.begin()->first;
    const std::string& session = g.session_of.begin()->second;
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_emit_signal(from, unicast ? client.c_str() : nullptr, kPath, kIface, member,
                                  g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64(1000), &opts),
                                  nullptr);
    // The flush comes before the printed line, so a reader of that line knows the signal has been
    // written out. It also matters for spoof, which closes its connection right afterwards.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
    say(std::string(member) + " " + id);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize len = 0;
    // End of input and read errors both end the process, so it does not outlive the test that
    // started it.
    if (g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        exit(0);  // the test has gone
    }
    // The length includes the line ending, which is trimmed below. The text belongs to this
    // function and is freed once copied.
    std::string line(raw, len);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto space = line.find(' ');
    // "activate save" splits into "activate" and "save". Without a space, substr takes the whole
    // line as the command and the argument is empty. Unknown commands are ignored.
    std::string cmd = line.substr(0, space), arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "activate") activation(g.bus, "Activated", arg);
    else if (cmd == "deactivate") activation(g.bus, "Deactivated", arg);
    else if (cmd == "spoof") {
        GError* err = nullptr;
        // A private connection has a unique name of its own, so the client sees a sender that does
        // not own the portal's name. The shared connection from g_bus_get_sync would send under
        // the portal's own name.
        GDBusConnection* other =
            g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
        // The comma expression prints the failure and returns TRUE, which keeps the watch on
        // standard input alive for later orders.
        if (!other) return say(std::string("spoof failed: ") + err->message), TRUE;
        activation(other, "Activated", arg, true);
        g_dbus_connection_close_sync(other, nullptr, nullptr);
        g_object_unref(other);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "grant";
    // "only:a,b" fills listed with a and b and shortens the mode to "only", the word shortcut_list
    // compares with.
    if (mode.rfind("only:", 0) == 0) {
        std::stringstream ids(mode.substr(5));
        for (std::string id; std::getline(ids, id, ',');) g.listed.insert(id);
        mode = "only";
    }
    g.mode = mode;
    GError* err = nullptr;
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!g.bus) {
        std::fprintf(stderr, "fake_portal: no session bus: %s\n", err->message);
        return 1;
    }
    // Must be parsed before the loop runs, since the first CreateSession already uses it.
    g.session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
    GDBusNodeInfo* notify = g_dbus_node_info_new_for_xml(kNotifyXml, nullptr);
    // Objects are registered before their names are requested, so a client that sees a name appear
    // finds the object behind it.
    g_dbus_connection_register_object(g.bus, "/org/freedesktop/Notifications", notify->interfaces[0], &kNotifyVtable,
                                      nullptr, nullptr, nullptr);
    // Asks the bus for a name and waits for the reply, so the request has been answered before the
    // next step. It gives false when the call itself fails.
    auto own = [](const char* name) {
        GVariant* r = g_dbus_connection_call_sync(
            g.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    };
    // In "none" mode the portal's object is not registered either, and a client finds only the
    // notification server.
    if (mode != "none") {
        GDBusNodeInfo* portal = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        g_dbus_connection_register_object(g.bus, kPath, portal->interfaces[0], &kPortalVtable, nullptr, nullptr,
                                          nullptr);
        if (!own("org.freedesktop.portal.Desktop")) return 1;
    }
    if (!own("org.freedesktop.Notifications")) return 1;
    GIOChannel* in = g_io_channel_unix_new(0);
    // Hang-up is watched as well as input, so a closed pipe also wakes on_stdin, which then ends
    // the process.
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
    // Printed after the names have been requested, so a test can wait for this line before it
    // starts the client. The unique name tells it which connection the portal's signals come from.
    say(std::string("ready ") + g_dbus_connection_get_unique_name(g.bus));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop; the process ends through the exit in on_stdin.
    g_main_loop_run(loop);
    return 0;
}
