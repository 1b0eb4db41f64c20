// Product, board, table and community pop-outs: a route of the web application
// in a window of its own, one window per label; the label comes from the route.
#include "product_window.hpp"

#include <array>
#include <vector>

#include "fw/codec.hpp"
#include "host.hpp"
#include "popout.hpp"

namespace ivlo {
namespace {

// Turns an app path into a labelled pop-out window, or brings forward the one already open under
// that label. The path loses its query, is split into segments and matched to an id and a kind.
// The kind then picks the label prefix, the size preset and the name the bounds are stored under.
// A new window is built before it is marked pending, placed and given its bounds persistence, so a
// refused path or a failed build leaves none of these behind.
enum class ProductKind { Community = 0, Product = 1, Board = 2, Table = 3 };

// Indexed by the ProductKind value, so row order must follow the enum: Table is 3 and takes the
// last row. Reordering one side alone would give windows another kind's sizes and stored bounds.
constexpr std::array<PopoutPreset, 4> kProductPresets{{
    {"community-window", 960, 780, 380, 480},
    {"product-view-window", 1280, 840, 900, 560},
    {"board-window", 1180, 820, 800, 520},
    {"table-window", 1180, 820, 800, 520},
}};

constexpr fw::Color kDefaultBackground{34, 34, 34, 255};

const char* label_prefix(ProductKind k) {
    switch (k) {
        case ProductKind::Board: return "board-";
        case ProductKind::Table: return "table-";
        default: return "product-";
    }
}

// Leading slashes are dropped, but a trailing one yields an empty last segment: "/w/a/b/" gives
// "w", "a", "b", "". An empty path gives one empty segment, so callers must check contents as well
// as the count.
std::vector<std::string> route_segments(const std::string& path) {
    size_t start = path.find_first_not_of('/');
    std::vector<std::string> out;
    std::string rest = start == std::string::npos ? std::string() : path.substr(start);
    size_t from = 0;
    for (;;) {
        size_t slash = rest.find('/', from);
        out.push_back(rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return out;
}

bool is_route_id(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Accepts "community/<id>" and "w/<id>/<section>/<id>". "/community/abc" yields "community-abc",
// which open_product_window later labels "product-community-abc"; "/w/a/spaces/b" yields "b" as a
// Board. Since is_route_id refuses empty segments, a trailing slash cannot stand in for an id.
std::optional<std::pair<std::string, ProductKind>> product_window_label(const std::string& route) {
    auto seg = route_segments(route);
    if (seg.size() == 2 && seg[0] == "community") {
        if (!is_route_id(seg[1]) || seg[1] == "join") return std::nullopt;
        return std::make_pair("community-" + seg[1], ProductKind::Community);
    }
    if (seg.size() != 4 || seg[0] != "w") return std::nullopt;
    if (seg[2] == "spaces" || seg[2] == "tables") {
        if (!is_route_id(seg[1]) || !is_route_id(seg[3])) return std::nullopt;
        return std::make_pair(seg[3], seg[2] == "spaces" ? ProductKind::Board : ProductKind::Table);
    }
    if (!is_route_id(seg[1]) || !is_route_id(seg[2]) || !is_route_id(seg[3])) return std::nullopt;
    return std::make_pair(seg[3], seg[2] == "community" ? ProductKind::Community : ProductKind::Product);
}

// A table opens inside the all-items page: "/w/a/tables/t1" becomes "/w/a/all-items?item=t1". The
// ids passed is_route_id earlier, so they need no escaping in the query.
std::string all_items_route(const std::string& route, ProductKind k) {
    if (k != ProductKind::Table) return route;
    auto seg = route_segments(route);
    if (seg.size() == 4 && seg[0] == "w" && seg[2] == "tables") return "/w/" + seg[1] + "/all-items?item=" + seg[3];
    return route;
}

// The app page for a route: a path of the app origin while main shows the
// app's pages (the origin stands for the https form here), else a hash route.
std::string product_window_url(const fw::App& app, const std::string& route) {
    size_t start = route.find_first_not_of('/');
    std::string r = start == std::string::npos ? std::string() : route.substr(start);
    if (auto main = app.get_window(kMainLabel)) {
        auto url = main->url();
        if (url.ok() && (fw::is_app_origin(*url) || url->rfind("https://", 0) == 0 || url->rfind("http://", 0) == 0))
            return r;
    }
    return "/#/" + r;
}

std::optional<fw::Color> parse_hex_color(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    uint8_t rgb[3];
    for (int i = 0; i < 3; ++i) {
        int hi = fw::hex_digit(text[1 + 2 * i]), lo = fw::hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one channel: "#1a2b3c" gives 1 * 16 + 10 = 26, then 43 and 60.
        rgb[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return fw::Color{rgb[0], rgb[1], rgb[2], 255};
}

}  // namespace

Body open_product_window(const fw::App& app, const std::string& path, const std::optional<std::string>& title,
                         const std::optional<std::string>& kind, const std::optional<std::string>& background) {
    // Without a "?" or "#" the search gives npos and the whole path is kept.
    std::string route = path.substr(0, path.find_first_of("?#"));
    auto derived = product_window_label(route);
    if (!derived) return fw::Error("not a product path");
    auto [id, k] = *derived;
    // The caller may only switch between Community and Product. Both share the "product-" prefix,
    // so the switch changes the preset but not the label, and an open window is found either way.
    if ((k == ProductKind::Community || k == ProductKind::Product) && kind) {
        if (*kind == "product") k = ProductKind::Product;
        else if (*kind == "community") k = ProductKind::Community;
    }
    std::string label = label_prefix(k) + id;
    if (auto existing = app.get_window(label)) {
        bring_forward(*existing);
        return Json(nullptr);
    }
    const PopoutPreset& preset = kProductPresets[static_cast<size_t>(k)];
    auto saved = load_window_bounds(app, preset.name);
    // Stored sizes are raised to the preset's minimum: a product window saved 700 wide opens at
    // 900.
    auto [width, height] =
        saved ? std::make_pair(std::max(saved->width, preset.min_width), std::max(saved->height, preset.min_height))
              : default_popout_size(app, preset);

    fw::WindowConfig cfg =
        popout_window_config(label, product_window_url(app, all_items_route(route, k)), title, preset, width, height);
    cfg.shadow = true;
    std::optional<fw::Color> color = background ? parse_hex_color(*background) : std::nullopt;
    cfg.background_color = color.value_or(kDefaultBackground);
    auto built = app.create_window(cfg);
    if (!built.ok()) return std::move(built).error();
    fw::Window window = built.value();

    mark_popout_pending(label);
    // Placement falls through three choices: the saved position if it is still visible, the right
    // side of the main monitor, then the centre.
    if (saved && saved_bounds_visible(app, *saved))
        place_at_saved_position(app, window, saved->x, saved->y, saved->width);
    else if (!dock_right_on_main_monitor(app, window, width, height)) (void)window.center();
    // Uses the same preset name as the load above, so windows of one kind share their stored
    // bounds.
    attach_bounds_persistence(app, window, preset.name);
    show_popout_fallback(window);
    return Json(nullptr);
}

}  // namespace ivlo
