// A Secret Service peer for the keyring tests: owns org.freedesktop.secrets on
// the session bus and either never answers anything, or answers slowly with
// one item holding the given secret over a plain session. Every method call it
// receives is appended to the log file, one "interface.member" a line, so a
// test can count lookups. Prints "ready" once the name is owned.
//
//   fake_secret_service never LOG
//   fake_secret_service slow DELAY_MS SECRET LOG
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Calls pass through two stages: on_message logs each one as it arrives and may drop it, then
// on_call parks the survivors on a timer whose callback sends what reply_for builds. The filter
// runs on GDBus's worker thread, the rest in the main loop. That is why main sets the globals and
// opens the log before it installs the filter. It also registers the object before it claims the
// name, so a client that sees the name finds something behind it.
constexpr const char* kPath = "/org/freedesktop/secrets";
// This path and the session path are only handed out in replies; the one object registered is
// kPath.
constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kSession = "/org/freedesktop/secrets/session/1";

// GDBus checks calls against this description and refuses unlisted methods or wrong argument types
// itself, before on_call. Replies must fit the signatures here too.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

// The globals are written by main before the filter exists and only read afterwards, so the two
// threads need no lock.
bool g_never = false;
guint g_delay_ms = 0;
std::string g_secret;
int g_log_fd = -1;

// Returning the message lets GDBus dispatch it; returning null means the filter has consumed it
// and must have released it. Outgoing messages come through here too, hence the `incoming` test.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    // The interface is optional in a D-Bus call; without it the line is just ".Member", which
    // still ends in the member name.
    const char* iface = g_dbus_message_get_interface(msg);
    std::string line = std::string(iface ? iface : "") + "." + g_dbus_message_get_member(msg) + "\n";
    // Logged before dispatch, so a client that has its answer can count on the line being in the
    // file.
    if (write(g_log_fd, line.data(), line.size()) < 0) perror("log");
    if (!g_never) return msg;
    g_object_unref(msg);  // dropped: the caller waits for a reply that never comes
    return nullptr;
}

// Returns a new reply, or null with `err` set; exactly one of the two, which the caller relies on.
GVariant* reply_for(const char* method, GVariant* params, GError** err) {
    if (!std::strcmp(method, "OpenSession")) {
        // "&s" borrows the string from `params`, so it is not freed.
        const char* algorithm = nullptr;
        g_variant_get_child(params, 0, "&s", &algorithm);
        if (std::strcmp(algorithm, "plain") != 0) {
            g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "only plain sessions");
            return nullptr;
        }
        // A plain session exchanges no key, so the output is empty.
        return g_variant_new("(vo)", g_variant_new_string(""), kSession);
    }
    if (!std::strcmp(method, "SearchItems")) {
        // The attributes are not looked at: any search finds the one item, listed as unlocked.
        const char* found[] = {kItem};
        return g_variant_new("(@ao@ao)", g_variant_new_objv(found, 1), g_variant_new_objv(nullptr, 0));
    }
    if (!std::strcmp(method, "Unlock")) {
        GVariant* objects = g_variant_get_child_value(params, 0);
        // Reports everything asked for as unlocked; the path "/" means that no prompt is needed.
        return g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/"));
    }
    if (!std::strcmp(method, "GetSecrets")) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
        // The first byte array holds the cipher's parameters, empty in a plain session; the second
        // is the secret as it stands.
        GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, g_secret.data(), g_secret.size(), 1);
        g_variant_builder_add(&b, "{o(o@ay@ays)}", kItem, kSession, none, value, "text/plain");
        return g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b));
    }
    g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
    return nullptr;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
    // The method name is valid only during the callback, so it is copied, and the parameters get a
    // reference of their own until the timer fires.
    struct Pending {
        GDBusMethodInvocation* inv;
        std::string method;
        GVariant* params;
    };
    auto* p = new Pending{inv, method, g_variant_ref(params)};
    // A timer rather than a sleep keeps the loop running, so overlapping calls each wait only
    // their own delay. Calls made one after another add up: three at 400 ms take at least 1.2
    // seconds.
    g_timeout_add(
        g_delay_ms,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            GError* err = nullptr;
            GVariant* reply = reply_for(p->method.c_str(), p->params, &err);
            // Either call uses up the invocation, so exactly one may run; the error stays ours to
            // free.
            if (reply) g_dbus_method_invocation_return_value(p->inv, reply);
            else g_dbus_method_invocation_return_gerror(p->inv, err);
            if (err) g_error_free(err);
            g_variant_unref(p->params);
            delete p;
            return G_SOURCE_REMOVE;
        },
        p);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    return g_variant_new_objv(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "never")) {
        g_never = true;
    } else if (argc == 5 && !std::strcmp(argv[1], "slow")) {
        g_delay_ms = static_cast<guint>(std::atoi(argv[2]));
        g_secret = argv[3];
    } else {
        std::fprintf(stderr, "usage: %s never LOG | slow DELAY_MS SECRET LOG\n", argv[0]);
        return 2;
    }
    // Both forms of the command line end with the log path.
    g_log_fd = open(argv[argc - 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log_fd < 0) {
        perror(argv[argc - 1]);
        return 1;
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", err->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, on_message, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, &err)) {
        std::fprintf(stderr, "register: %s\n", err->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            // Flushed by hand because stdout is a pipe under the tests and would hold the line
            // back.
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar* name, gpointer l) {
            std::fprintf(stderr, "%s is owned by someone else\n", name);
            g_main_loop_quit(static_cast<GMainLoop*>(l));
        },
        loop, nullptr);
    // The loop ends only when the name is lost or cannot be had, so coming back is a failure.
    // Normally a signal ends the process.
    g_main_loop_run(loop);
    return 1;
}
