#include "context/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace ivlo::permissions {

Pattern::Pattern(std::string_view text) : text_(text) {
    lead_star_ = text.starts_with('*');
    trail_star_ = text.ends_with('*');
    size_t start = 0;
    for (;;) {
        size_t star = text.find('*', start);
        std::string_view piece = text.substr(start, star == std::string_view::npos ? star : star - start);
        if (!piece.empty()) pieces_.emplace_back(piece);
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

bool Pattern::matches(std::string_view s) const {
    if (pieces_.empty()) return lead_star_ || s.empty();
    size_t first = 0, last = pieces_.size();
    if (!lead_star_) {
        if (!s.starts_with(pieces_.front())) return false;
        s.remove_prefix(pieces_.front().size());
        first = 1;
        if (pieces_.size() == 1 && !trail_star_) return s.empty();
    }
    if (!trail_star_ && last > first) {
        if (!s.ends_with(pieces_.back())) return false;
        s.remove_suffix(pieces_.back().size());
        --last;
    }
    // Leftmost placement of each middle run is enough for stars-only patterns.
    for (size_t i = first; i < last; ++i) {
        size_t at = s.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        s.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

namespace {

enum GroupIndex : size_t { kMain = 0, kFloating = 1, kProduct = 2 };
enum Holders { kAll, kMainOnly, kMainAndProduct };

struct FacilityCommands {
    std::string_view facility;
    Holders holders;
    std::vector<std::string_view> commands;
};

// The granted commands by facility. "framework_version" is this framework's
// own version query.
const FacilityCommands kGranted[] = {
    {"app",
     kAll,
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "framework_version", "version"}},
    {"autostart", kMainOnly, {"disable", "enable", "is_enabled"}},
    {"dialog", kAll, {"message", "open", "save"}},
    {"event", kAll, {"emit", "emit_to", "listen", "unlisten"}},
    {"image", kAll, {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     kAll,
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     kMainOnly,
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", kAll, {"open_url", "reveal_item_in_dir"}},
    {"path",
     kAll,
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", kAll, {"close"}},
    {"tray",
     kAll,
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", kMainOnly, {"check", "download", "download_and_install", "install"}},
    {"webview",
     kAll,
     {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"}},
    {"window",
     kAll,
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "start_dragging",
      "theme",
      "title"}},
    {"window", kMainAndProduct, {"close", "minimize", "toggle_maximize"}},
};

constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

}  // namespace

PermissionSet::PermissionSet() {
    auto patterns = [](std::initializer_list<std::string_view> list) {
        std::vector<Pattern> out;
        for (auto p : list) out.emplace_back(p);
        return out;
    };
    groups_.push_back(Group{"main-windows", patterns({"main", "splash"})});
    groups_.push_back(Group{"floating-windows", patterns({"capture", "chat", "chat-*", "document", "document-*"})});
    groups_.push_back(Group{"product-windows", patterns({"board-*", "product-*", "table-*"})});

    for (const auto& f : kGranted) {
        std::vector<Grant> grants;
        for (size_t g = 0; g < groups_.size(); ++g) {
            bool holds = f.holders == kAll || g == kMain || (f.holders == kMainAndProduct && g == kProduct);
            if (holds) grants.push_back(Grant{&groups_[g]});
        }
        for (auto c : f.commands) allowed_.push_back(CommandGrants{fmt::format("plugin:{}|{}", f.facility, c), grants});
    }
    std::sort(allowed_.begin(), allowed_.end(),
              [](const CommandGrants& a, const CommandGrants& b) { return a.command < b.command; });

    // Each group that holds the opener's defaults lists its URLs once more; the repetition changes nothing.
    for (size_t g = 0; g < groups_.size(); ++g)
        for (auto u : kOpenerUrls) opener_urls_.emplace_back(u);
}

std::optional<std::string> PermissionSet::check(const std::string& window_label, const std::string& command,
                                                const fw::Json& args) const {
    auto it = std::lower_bound(allowed_.begin(), allowed_.end(), command,
                               [](const CommandGrants& c, const std::string& name) { return c.command < name; });
    bool granted = false;
    if (it != allowed_.end() && it->command == command)
        for (const auto& grant : it->grants)
            for (const auto& p : grant.group->windows) granted |= p.matches(window_label);
    if (!granted) return fmt::format("Command {} not allowed by ACL", command);

    if (command == kOpenUrl) {
        const fw::Json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
        std::string text = url && url->is_string() ? url->get<std::string>() : std::string();
        bool in_scope =
            url && url->is_string() &&
            std::any_of(opener_urls_.begin(), opener_urls_.end(), [&](const Pattern& p) { return p.matches(text); });
        if (!in_scope) return "Not allowed to open url " + text;
    }
    return std::nullopt;
}

const PermissionSet& permission_set() {
    static const PermissionSet set;
    return set;
}

}  // namespace ivlo::permissions
