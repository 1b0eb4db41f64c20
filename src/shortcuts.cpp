// The five system-wide shortcuts: their text form and their registration.
#include "shortcuts.hpp"

#include <fmt/format.h>

#include <array>

#include "floating.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "log_targets.hpp"
#include "main_window.hpp"
#include "state.hpp"
#include "text.hpp"

namespace ivlo {

namespace {

// Tokens must be in lower case, because key_of compares them with text that is already lowered.
// Several tokens may share one code.
struct Word {
    std::string_view token;
    const char* code;
};

// Searched in order by key_of, after single letters and digits. A "+" entry could never match,
// since parse_shortcut splits the text on that character first.
constexpr Word kKeyWords[] = {
    {"'", "Quote"},
    {"quote", "Quote"},
    {",", "Comma"},
    {"comma", "Comma"},
    {".", "Period"},
    {"period", "Period"},
    {"/", "Slash"},
    {"slash", "Slash"},
    {";", "Semicolon"},
    {"semicolon", "Semicolon"},
    {"[", "BracketLeft"},
    {"leftbracket", "BracketLeft"},
    {"\\", "Backslash"},
    {"backslash", "Backslash"},
    {"]", "BracketRight"},
    {"rightbracket", "BracketRight"},
    {"grave", "Backquote"},
    {"backquote", "Backquote"},
    {"minus", "Minus"},
    {"equal", "Equal"},
    {"equals", "Equal"},
    {"up", "ArrowUp"},
    {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},
    {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"arrowright", "ArrowRight"},
    {"tab", "Tab"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"space", "Space"},
    {"backspace", "Backspace"},
    // The key above Enter, as labelled on some keyboards: never the forward delete.
    {"delete", "Backspace"},
};

// Returns 0 for a word that is no modifier, which tells parse_shortcut to try it as a key. "cmd"
// and "ctrl" give the same flag, so "Cmd+K" and "Ctrl+K" parse alike.
uint8_t modifier_of(std::string_view lower) {
    for (auto w : {"ctrl", "control", "mod", "cmd", "command"})
        if (lower == w) return fw::kShortcutControl;
    for (auto w : {"alt", "opt", "option"})
        if (lower == w) return fw::kShortcutAlt;
    if (lower == "shift") return fw::kShortcutShift;
    return 0;
}

// Builds the code for a single letter or digit, so "k" gives "KeyK" and "7" gives "Digit7"; other
// words must be in the table. A word such as "f5" is in neither and gives nullopt.
std::optional<std::string> key_of(const std::string& lower) {
    if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z')
        return std::string("Key") + static_cast<char>(lower[0] - 'a' + 'A');
    if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return std::string("Digit") + lower[0];
    for (const auto& w : kKeyWords)
        if (lower == w.token) return std::string(w.code);
    return std::nullopt;
}

ShortcutParse fail(std::string message) { return {std::nullopt, {std::move(message)}}; }

}  // namespace

// Walks the text from one "+" to the next, gathering modifier flags and one key. "alt + Shift+k"
// sets two flags and the key "KeyK". Order is free, so "K+Alt" is accepted, and a repeated
// modifier changes nothing.
ShortcutParse parse_shortcut(std::string_view s) {
    uint8_t mods = 0;
    std::optional<std::string> key;
    size_t start = 0;
    while (true) {
        size_t plus = s.find('+', start);
        std::string_view raw = s.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        std::string_view tok = trim_space(raw);
        // Catches an empty text as well as "Alt+" and "Alt++K".
        if (tok.empty()) return fail(fmt::format("empty token in `{}`", s));
        std::string lower = fw::utf8_lower(tok);
        if (uint8_t m = modifier_of(lower)) {
            mods |= m;
        } else {
            // Tested before the lookup, so a second word that is no modifier gets this message
            // even when it is unknown or repeats the first key.
            if (key) return fail(fmt::format("more than one key in `{}` (already have one, got `{}`)", s, tok));
            key = key_of(lower);
            if (!key) return fail(fmt::format("unknown key `{}` in `{}`", tok, s));
        }
        // Must leave before the step below: npos + 1 wraps to 0 and would read the text from its
        // beginning again.
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!key) return fail(fmt::format("no key in `{}`", s));
    if (mods == 0) return fail(fmt::format("shortcut `{}` needs at least one modifier", s));
    return {fw::Shortcut{mods, *key}, {}};
}

namespace {

// The member pointer lets one loop read a different field of DesktopState for each row. The action
// is a plain function pointer, so the lambdas in the table can't capture anything.
struct Binding {
    const char* name;
    std::optional<std::string> DesktopState::*stored;
    const char* fallback;
    void (*action)(const fw::App&);
    // What a desktop that lists the shortcuts (the portal) shows: the tray item's label.
    const char* description;
};

const std::array<Binding, 5> kBindings{{
    {"capture", &DesktopState::capture_shortcut, "Alt+Shift+K",
     [](const fw::App& app) { open_floating_capture(app, "text"); }, "Floating Capture"},
    {"capture-link", &DesktopState::capture_link_shortcut, "Alt+Shift+P",
     [](const fw::App& app) { open_floating_capture(app, "link"); }, "Capture Link"},
    {"chat", &DesktopState::chat_shortcut, "Alt+Shift+C", [](const fw::App& app) { open_floating_chat(app); },
     "Floating Chat"},
    {"document", &DesktopState::document_shortcut, "Alt+Shift+D",
     [](const fw::App& app) { open_floating_document(app); }, "Floating Docs"},
    {"focus-main", &DesktopState::focus_main_shortcut, "Alt+Shift+E",
     [](const fw::App& app) { toggle_main_window(app); }, "Open Ivlo"},
}};

}  // namespace

// Replaces the whole set of shortcuts. The state is loaded first, so a failed load returns before
// the current ones are dropped. An ok result doesn't mean that each shortcut was registered: a
// failure of a single binding is only logged.
fw::Status register_global_shortcuts(const fw::App& app) {
    FW_TRY_ASSIGN(DesktopState st, load_desktop_state(app));
    auto* facility = app.facility<fw::GlobalShortcuts>();
    if (!facility) fw::fatal("the global-shortcut facility is not registered");
    facility->unregister_all();

    for (const Binding& b : kBindings) {
        std::string text = migrate_default_shortcut(st.*(b.stored), b.fallback);
        ShortcutParse parsed = parse_shortcut(text);
        std::string parsed_text = text;
        if (!parsed.ok()) {
            FW_WARN(kLogShortcut, "invalid {} shortcut binding `{}` ({}); using `{}`", b.name, text,
                    parsed.error.text(), b.fallback);
            parsed = parse_shortcut(b.fallback);
            parsed_text = b.fallback;
            if (!parsed.ok()) {
                FW_WARN(kLogShortcut, "{} shortcut parse failed: {}", b.name, parsed.error.text());
                // Drops this binding alone; the rest are still registered.
                continue;
            }
        }
        // The action and the name are pointers to static data, so the callbacks below can keep
        // them after this function returns.
        auto action = b.action;
        const char* name = b.name;
        // The text shown to the person is the one registered: the default after a fallback.
        fw::ShortcutInfo info{name, b.description, parsed_text};
        facility->register_shortcut(
            *parsed.shortcut,
            [action](const fw::App& a, const fw::ShortcutEvent& ev) {
                // Other states of the event are ignored, so that one key press doesn't run a
                // toggle such as focus-main twice.
                if (ev.state == fw::ShortcutEvent::State::Pressed) action(a);
            },
            [name, text](fw::Status s) {
                if (s.ok()) FW_INFO(kLogShortcut, "{} shortcut registered: {}", name, text);
                else FW_WARN(kLogShortcut, "{} shortcut registration failed for `{}`: {}", name, text, s.error().text);
            },
            std::move(info));
    }
    return fw::ok();
}

}  // namespace ivlo
