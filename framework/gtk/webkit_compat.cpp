// Differences between WebKitGTK versions live here and nowhere else.
#include <atomic>

#include "fw/log.hpp"
#include "gtk_private.hpp"

namespace fw::gtk::compat {

// Walks the engine's whole feature list at run time and matches identifiers, so an engine without
// these switches still works and only causes the warning below. Entries are borrowed from the
// list, which is therefore released after the loop.
void set_dom_timer_throttling(WebKitSettings* settings, bool on) {
    static const char* const kFeatures[] = {"HiddenPageDOMTimerThrottling", "DOMTimersThrottling"};
    int found = 0;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        const char* id = webkit_feature_get_identifier(f);
        for (const char* want : kFeatures)
            if (id && g_strcmp0(id, want) == 0) {
                webkit_settings_set_feature_enabled(settings, f, on);
                ++found;
            }
    }
    webkit_feature_list_unref(all);
    static std::atomic<bool> warned{false};
    // The exchange runs only when fewer than two switches were found; it returns the former value,
    // so only the first such call warns.
    if (found < 2 && !warned.exchange(true))
        FW_WARN(kLog, "this WebKitGTK lacks the timer-throttling switches; hidden pages may run slow timers");
}

void set_gl_compositing(WebKitSettings* settings, bool on) {
    // On is the engine's own policy, whatever this version makes it.
    static const WebKitHardwareAccelerationPolicy engine_default = [] {
        // Read from an untouched settings object, once per process: the caller's own settings
        // could return the NEVER that an earlier call left there.
        WebKitSettings* fresh = webkit_settings_new();
        auto policy = webkit_settings_get_hardware_acceleration_policy(fresh);
        g_object_unref(fresh);
        return policy;
    }();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     on ? engine_default : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace fw::gtk::compat
