// The launcher-entry "Update" signal: a count and whether to show it, for the
// launcher of one desktop file. Docks and task managers listen for it on the
// session bus; nobody answers, so a sent signal is all there is to check.
#include <gio/gio.h>

#include "fw/badge.hpp"

namespace fw::badge {
namespace {

std::string take_error(GError* e) {
    std::string t = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return t;
}

}  // namespace

Status set_count(const std::string& desktop_id, int64_t count) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return Error(take_error(err));
    // The shared connection would otherwise end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::string uri = "application://" + desktop_id;
    std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
    bool visible = count >= 1;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(visible ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
    gboolean sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                                  "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &err);
    if (sent) sent = g_dbus_connection_flush_sync(bus, nullptr, &err);
    g_object_unref(bus);
    if (!sent) return Error(take_error(err));
    return ok();
}

}  // namespace fw::badge
