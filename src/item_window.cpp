// Chat and document pop-outs: "floating.html" in a window of its own, one per
// item; all pop-outs of a kind share one saved place, cascaded while several are open.
#include "item_window.hpp"

#include <algorithm>
#include <array>

#include "host.hpp"
#include "popout.hpp"

namespace ivlo {
namespace {

constexpr double kCascadeStep = 24;

struct ItemPopoutPreset {
    const char* kind;
    const char* prefix;
    PopoutPreset bounds;  // name is the bounds key
};

constexpr std::array<ItemPopoutPreset, 2> kItemPresets{{
    {"document", "document-", {"document-popout", 560, 760, 380, 400}},
    {"chat", "chat-", {"chat-popout", 640, 720, 560, 480}},
}};

// The id becomes part of a window label, so it is held to 1 to 80 ASCII letters, digits, hyphens
// and underscores. The check goes byte by byte, so a non-ASCII letter fails.
bool is_item_id(const std::string& id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

Body open_item_window(const fw::App& app, const std::string& kind, const std::string& id,
                      const std::optional<std::string>& title) {
    auto preset = std::find_if(kItemPresets.begin(), kItemPresets.end(),
                               [&](const ItemPopoutPreset& p) { return kind == p.kind; });
    if (preset == kItemPresets.end()) return fw::Error("unknown kind");
    if (!is_item_id(id)) return fw::Error("bad id");
    std::string label = std::string(preset->prefix) + id;
    // One window per item: a second request raises the open one and returns before anything is
    // built, so a new title is not applied to it.
    if (auto existing = app.get_window(label)) {
        bring_forward(*existing);
        return Json(nullptr);
    }
    const PopoutPreset& p = preset->bounds;
    auto saved = load_window_bounds(app, p.name);
    // The saved size is used even when the saved place turns out not to be visible; a size below
    // the minimum is raised to it.
    double width = saved ? std::max(saved->width, p.min_width) : p.width;
    double height = saved ? std::max(saved->height, p.min_height) : p.height;
    size_t open = 0;
    // Counted before the new window is created, so it does not count itself. The label's prefix
    // tells the kind.
    for (const auto& w : app.windows())
        if (w.label().rfind(preset->prefix, 0) == 0) ++open;
    bool place_saved = saved && saved_bounds_visible(app, *saved);

    fw::WindowConfig cfg = popout_window_config(label, "floating.html", title, p, width, height);
    cfg.maximizable = false;
    cfg.shadow = false;
    cfg.transparent = true;
    cfg.center = !place_saved;
    auto built = app.create_window(cfg);
    if (!built.ok()) return std::move(built).error();
    fw::Window window = built.value();

    mark_popout_pending(label);
    if (place_saved) {
        // With two pop-outs of the kind open, offset is 48 and the third is shifted by that on
        // both axes; with none open it takes the saved place itself.
        double offset = kCascadeStep * static_cast<double>(open);
        place_at_saved_position(app, window, saved->x + offset, saved->y + offset, saved->width);
    }
    attach_bounds_persistence(app, window, p.name);
    show_popout_fallback(window);
    return Json(nullptr);
}

}  // namespace ivlo
