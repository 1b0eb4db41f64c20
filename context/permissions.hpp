// The permission set: which framework commands ("plugin:<facility>|<command>")
// a page may call, by the label of the window that holds it, and the URLs the
// link opener may hand to the system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fw/types.hpp"

namespace ivlo::permissions {

// A label or URL pattern: "*" stands for any run of characters, none
// included; every other character stands for itself. Matches whole texts.
class Pattern {
  public:
    explicit Pattern(std::string_view text);
    bool matches(std::string_view s) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::vector<std::string> pieces_;  // the literal runs between stars
    bool lead_star_ = false, trail_star_ = false;
};

struct Group {
    std::string_view name;
    std::vector<Pattern> windows;
};

// One grant: pages of the application's own origin in windows of `group`.
struct Grant {
    const Group* group;
};

struct CommandGrants {
    std::string command;  // "plugin:window|close"
    std::vector<Grant> grants;
};

class PermissionSet {
  public:
    PermissionSet();
    // Grants point into the set's own groups.
    PermissionSet(const PermissionSet&) = delete;
    PermissionSet& operator=(const PermissionSet&) = delete;
    // Commands in ascending order, each with its grants in group order.
    const std::vector<CommandGrants>& allowed() const { return allowed_; }
    const std::vector<Group>& groups() const { return groups_; }
    // The opener's URL allow list (deny list empty).
    const std::vector<Pattern>& opener_urls() const { return opener_urls_; }

    // The refusal text, or nothing when `window_label` may call `command`.
    std::optional<std::string> check(const std::string& window_label, const std::string& command,
                                     const fw::Json& args) const;

  private:
    std::vector<Group> groups_;
    std::vector<CommandGrants> allowed_;
    std::vector<Pattern> opener_urls_;
};

// The set compiled into the host.
const PermissionSet& permission_set();

}  // namespace ivlo::permissions
