/*
 * Keeps the global shortcuts this program has asked for and routes key events to their handlers.
 * An entry is listed as soon as it is requested, but it gets events only after the native side
 * reports success; a failure removes it again. Shortcuts are also turned into a readable label and
 * a trigger string for the portal.
 */
#include "fw/shortcuts.hpp"

#include <algorithm>

namespace fw {

std::string shortcut_label(const Shortcut& s) {
    std::string out;
    if (s.modifiers & kShortcutControl) out += "Control+";
    if (s.modifiers & kShortcutAlt) out += "Alt+";
    if (s.modifiers & kShortcutShift) out += "Shift+";
    return out + s.code;
}

namespace {

// UI Events codes to the symbol names the portal's triggers use.
struct Sym {
    const char* code;
    const char* sym;
};
constexpr Sym kSyms[] = {
    {"Quote", "apostrophe"},    {"Comma", "comma"},
    {"Period", "period"},       {"Slash", "slash"},
    {"Semicolon", "semicolon"}, {"BracketLeft", "bracketleft"},
    {"Backslash", "backslash"}, {"BracketRight", "bracketright"},
    {"Backquote", "grave"},     {"Minus", "minus"},
    {"Equal", "equal"},         {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},      {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},    {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Enter", "Return"},
    {"Space", "space"},         {"Backspace", "BackSpace"},
};

// "KeyA" gives "a" and "Digit7" gives "7"; other codes are looked up in the table. An unknown code
// gives an empty string, which makes portal_trigger() return an empty one too.
std::string key_sym(const std::string& code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, char(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return code.substr(5);
    for (const auto& s : kSyms)
        if (code == s.code) return s.sym;
    return "";
}

}  // namespace

std::string portal_trigger(const Shortcut& s) {
    std::string key = key_sym(s.code);
    if (key.empty()) return "";
    // Control and Shift with "KeyA" give "CTRL+SHIFT+a".
    std::string out;
    if (s.modifiers & kShortcutControl) out += "CTRL+";
    if (s.modifiers & kShortcutAlt) out += "ALT+";
    if (s.modifiers & kShortcutShift) out += "SHIFT+";
    return out + key;
}

Status GlobalShortcuts::init(App& app) {
    app_ = app;
    return ok();
}

void GlobalShortcuts::register_shortcut(const Shortcut& s, ShortcutHandler handler, ShortcutDone done,
                                        ShortcutInfo info) {
    // Entries still waiting for the native answer count as registered as well.
    if (is_registered(s)) {
        done(Error(shortcut_label(s) + " is already registered by this program"));
        return;
    }
    // The callback finds its entry by id, since the list may have changed by then. If the same
    // shortcut was removed and registered again, a late answer for the old entry cannot touch the
    // new one.
    uint64_t id = next_id_++;
    // Listed before the native call, so the entry is found even if the callback runs at once.
    entries_.push_back({id, s, std::make_shared<ShortcutHandler>(std::move(handler))});
    if (info.id.empty()) info.id = shortcut_label(s);
    native_register(s, info, [this, id, done = std::move(done)](Status st) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
        // Removed meanwhile: the outcome is still told, the entry stays gone.
        if (it != entries_.end()) {
            if (st.ok()) it->held = true;
            else entries_.erase(it);
        }
        done(std::move(st));
    });
}

void GlobalShortcuts::unregister_all() {
    entries_.clear();
    native_unregister_all();
}

bool GlobalShortcuts::is_registered(const Shortcut& s) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == s; });
}

void GlobalShortcuts::deliver(const ShortcutEvent& ev) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.held && e.shortcut == ev.shortcut; });
    if (it == entries_.end()) return;
    // The handler may re-register everything: it runs from its own reference.
    auto handler = it->handler;
    // The native side is told the time only for presses that carry one.
    if (ev.state == ShortcutEvent::State::Pressed && ev.time != 0) native_user_time(ev.time);
    (*handler)(app_, ev);
}

}  // namespace fw
