/*
 * Reads and operates another process's message boxes over the accessibility bus. boxes_of and
 * press_button both go through each_box, which looks up the application object for the pid and
 * hands its top-level alerts and dialogs to a callback; walk then descends into a box to pick out
 * buttons and labels. Between calls only the result of the library's initialisation is kept, so
 * the tree is looked up afresh for each request. AccessibilityBus stands apart and owns the
 * launcher process.
 */
#include "atspi_reader.hpp"

#include <atspi/atspi.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

extern char** environ;

namespace hosttest {
namespace {

// Takes ownership of a GLib string, so a getter's result can be passed straight in; null becomes
// an empty string.
std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Visits a node before its children, which gives callers tree order. The callback only borrows the
// node: a child's reference is dropped once its subtree is done. The depth limit ends the descent
// if a tree is very deep or loops back on itself.
void walk(AtspiAccessible* a, const std::function<void(AtspiAccessible*, AtspiRole)>& fn, int depth = 0) {
    if (!a || depth > 40) return;
    AtspiRole role = atspi_accessible_get_role(a, nullptr);
    fn(a, role);
    gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
        walk(c, fn, depth + 1);
        if (c) g_object_unref(c);
    }
}

// The application object of `pid` on the accessibility bus, with a fresh view of its tree.
AtspiAccessible* app_of(pid_t pid) {
    // Runs once, on the first lookup; a negative result is remembered, and later lookups then
    // return null.
    static bool ready = atspi_init() >= 0;
    if (!ready) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    atspi_accessible_clear_cache(desktop);
    AtspiAccessible* found = nullptr;
    gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        // The match keeps its reference, which passes to the caller, and ends the loop; the others
        // are released here.
        if (pid_t(atspi_accessible_get_process_id(app, nullptr)) == pid) found = app;
        else g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// GTK names a message box by its kind ("Information"), not by its window title.
void each_box(pid_t pid, const std::function<void(AtspiAccessible*, const std::string&)>& fn) {
    AtspiAccessible* app = app_of(pid);
    if (!app) return;
    gint n = atspi_accessible_get_child_count(app, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* top = atspi_accessible_get_child_at_index(app, i, nullptr);
        if (!top) continue;
        AtspiRole role = atspi_accessible_get_role(top, nullptr);
        bool box = role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_DIALOG;
        if (box) fn(top, take(atspi_accessible_get_name(top, nullptr)));
        g_object_unref(top);
    }
    g_object_unref(app);
}

}  // namespace

AccessibilityBus::AccessibilityBus() {
    std::vector<char*> argv{const_cast<char*>("/usr/libexec/at-spi-bus-launcher"),
                            const_cast<char*>("--launch-immediately"), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

AccessibilityBus::~AccessibilityBus() {
    // A failed spawn leaves -1, and kill with -1 would signal every process the test may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::vector<ShownBox> boxes_of(pid_t pid) {
    std::vector<ShownBox> out;
    each_box(pid, [&](AtspiAccessible* top, const std::string& name) {
        ShownBox box{name, {}, {}};
        walk(top, [&](AtspiAccessible* a, AtspiRole role) {
            if (role == ATSPI_ROLE_PUSH_BUTTON) box.buttons.push_back(take(atspi_accessible_get_name(a, nullptr)));
            if (role == ATSPI_ROLE_LABEL) box.texts.push_back(take(atspi_accessible_get_name(a, nullptr)));
        });
        // A box with labels but no push button is left out.
        if (!box.buttons.empty()) out.push_back(std::move(box));
    });
    return out;
}

bool press_button(pid_t pid, const std::string& name) {
    bool pressed = false;
    each_box(pid, [&](AtspiAccessible* top, const std::string&) {
        walk(top, [&](AtspiAccessible* a, AtspiRole role) {
            // The walk cannot be stopped early, so after a successful press the remaining visits
            // return here. If the action fails, pressed stays false and a later button of the same
            // name is tried.
            if (pressed || role != ATSPI_ROLE_PUSH_BUTTON || take(atspi_accessible_get_name(a, nullptr)) != name)
                return;
            if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
                pressed = atspi_action_do_action(act, 0, nullptr);
                g_object_unref(act);
            }
        });
    });
    return pressed;
}

}  // namespace hosttest
