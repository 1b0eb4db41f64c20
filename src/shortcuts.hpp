// The text form of a system-wide shortcut ("Alt+Shift+K") and the five bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/shortcuts.hpp"
#include "log_targets.hpp"

namespace ivlo {

struct ShortcutError {
    std::string message;
    std::string text() const { return "shortcut parse error: " + message; }
};

// Either a shortcut or the error of the first bad token.
struct ShortcutParse {
    std::optional<fw::Shortcut> shortcut;
    ShortcutError error;
    bool ok() const { return shortcut.has_value(); }
};

// At least one of Control, Alt and Shift, and exactly one key by its position. Pure.
ShortcutParse parse_shortcut(std::string_view s);

fw::Status register_global_shortcuts(const fw::App& app);

}  // namespace ivlo
