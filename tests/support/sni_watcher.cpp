/*
 * Plays the tray's side of item registration on a private bus connection, served by a thread of
 * its own. The constructor starts that thread and waits for its setup, which exports the object;
 * own() comes after that, so that whoever finds the name also finds the object. Registrations and
 * signals arrive on the thread and are kept under one mutex, from which the accessors hand out
 * copies. call() and property() go to the sender of the latest registration, so they need an item
 * to have registered first.
 */
#include "sni_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace support {

const char* const kSniWatcherXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)xml";

SniWatcher::SniWatcher() {
    thread_ = std::thread([this] { run(); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most ten seconds for run(). It sets the atomic ready_ after ctx_ and bus_, so
    // seeing the flag also makes those two visible here.
    while (!ready_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SniWatcher::~SniWatcher() {
    // The flag goes first: the loop looks at it only when its blocking iteration returns, which
    // the wakeup forces. A wakeup between two iterations is kept for the next.
    stop_ = true;
    if (ctx_) g_main_context_wakeup(ctx_);
    thread_.join();
}

bool SniWatcher::own() {
    // Flag 4 asks the bus not to queue, so a name held by another connection gives false at once;
    // answer 1 means this call took it.
    return name_call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)) == 1;
}

bool SniWatcher::release() {
    return name_call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")) == 1;
}

size_t SniWatcher::registrations() {
    std::lock_guard lk(mu_);
    return registered_.size();
}

std::string SniWatcher::item() {
    std::lock_guard lk(mu_);
    return sender_;
}

std::string SniWatcher::item_path() {
    std::lock_guard lk(mu_);
    return path_;
}

int SniWatcher::signals(const std::string& member) {
    std::lock_guard lk(mu_);
    return signals_[member];
}

GVariant* SniWatcher::call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    // item() lets go of the mutex before the call starts, so the watcher thread can go on
    // recording while this one waits, up to five seconds. The caller owns the result.
    GVariant* r = g_dbus_connection_call_sync(bus_, item().c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
    }
    return r;
}

GVariant* SniWatcher::property(const char* name) {
    GVariant* r = call(item_path(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Unpacking takes a new reference on the inner value, so it outlives the reply and is the
    // caller's to release.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

guint32 SniWatcher::name_call(const char* method, GVariant* args) {
    if (!bus_) return 0;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 answer = 0;
    if (r) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
    }
    return answer;
}

void SniWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<SniWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        std::lock_guard lk(self->mu_);
        // Calls go to the sender's own bus name, whatever text it registered: ":1.5" gives the
        // usual path, "/a/b" is itself the path.
        self->sender_ = sender;
        // An item names its object path, or its bus name with the usual path.
        self->path_ = service[0] == '/' ? service : "/StatusNotifierItem";
        self->registered_.push_back(service);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* SniWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                             gpointer) {
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

void SniWatcher::run() {
    ctx_ = g_main_context_new();
    // Must precede the registrations below: GDBus delivers calls and signals to the context that
    // is the thread's default when they are registered.
    g_main_context_push_thread_default(ctx_);
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = address ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr) : nullptr;
    GDBusNodeInfo* node = bus_ ? g_dbus_node_info_new_for_xml(kSniWatcherXml, nullptr) : nullptr;
    if (node) {
        GDBusInterfaceVTable vt{on_call, on_get, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this, nullptr,
                                          nullptr);
        // No filter is set, so signals count by member name alone, whatever their sender or
        // interface.
        g_dbus_connection_signal_subscribe(
            bus_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                gpointer data) {
                auto* self = static_cast<SniWatcher*>(data);
                std::lock_guard lk(self->mu_);
                ++self->signals_[member];
            },
            this, nullptr);
    }
    // Set even when no bus was reached, so the constructor need not wait out its limit;
    // name_call() then answers 0.
    ready_ = true;
    while (!stop_) g_main_context_iteration(ctx_, TRUE);
    if (node) g_dbus_node_info_unref(node);
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
}

}  // namespace support
