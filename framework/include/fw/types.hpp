// Plain records shared by the public API and the backends.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw {

using Json = nlohmann::json;

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

// Physical pixels unless a name says otherwise.
struct Position {
    int32_t x = 0, y = 0;
    bool operator==(const Position&) const = default;
};
struct Size {
    uint32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    Position position;
    Size size;
    bool contains(Position p) const {
        return p.x >= position.x && p.y >= position.y && p.x < position.x + static_cast<int64_t>(size.width) &&
               p.y < position.y + static_cast<int64_t>(size.height);
    }
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    Rect work_area;
    double scale_factor = 1.0;
    bool primary = false;
};

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct PageLoad {
    enum class Stage { Started, Finished };
    Stage stage;
    std::string url;
};

// Where a page of a window comes from and what it may do.
struct WindowConfig {
    std::string label;
    // An app page ("index.html", "floating.html#/x", "/splash.html") served on
    // app://localhost, or an absolute outside URL ("https://…").
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;  // logical pixels
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool minimizable = true, maximizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool maximized = false;
    bool fullscreen = false;
    // Window and web view see-through where the page paints nothing (needs a compositor).
    bool transparent = false;
    std::optional<Color> background_color;  // shown before the page paints
    // Hidden pages keep full-rate timers unless this is turned on.
    bool background_throttling = false;
    // Hidden (visible = false) yet rendering: the page paints and runs its
    // animation frames where no one sees it, so the first show shows it drawn.
    // Such a page is painted without the engine's GL compositor.
    bool render_hidden = false;
    // A visible window that shows only once its page has loaded and painted a
    // frame, drawn out of sight until then (as above), so that no one sees it
    // bare. Where nothing paints (headless) it shows at once.
    bool show_when_painted = false;
    // Windows of one group share one web process: the first one opens it, the
    // others are views in it while any window of the group is open.
    std::string process_group;
    // Extra scripts run at the start of every document (top frame).
    std::vector<std::string> init_scripts;
    // Main-thread hooks.
    std::function<void(const std::string& title)> on_title_changed;
    std::function<void(const PageLoad&)> on_page_load;
    // Outside-URL windows: return false to cancel a top-level navigation.
    std::function<bool(const std::string& url)> on_navigation;
    // Outside-URL windows: a named script world of the host's own. When set,
    // `init_scripts` and Window::eval run there, out of the page's reach (the
    // world shares the page's document, not its globals or prototypes), and
    // the world's `window.__desktopPost(text)` hands `text` to
    // `on_world_message` (main thread) with the view's committed address.
    std::string script_world;
    std::function<void(const std::string& text, const std::string& committed_uri)> on_world_message;

    // True when the page is one of the application's own.
    bool is_app_page() const;
};

struct AssetResponse {
    int status = 200;
    std::string mime_type = "application/octet-stream";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set instead of `body` when the bytes are immutable and kept across
    // requests: the engine is handed them without a copy.
    std::shared_ptr<const std::string> shared_body;

    std::string_view bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// Serves app://localhost. `path` is the request path as the engine sent it
// (percent-encoding intact, query and fragment removed).
class AssetProvider {
  public:
    virtual ~AssetProvider() = default;
    virtual AssetResponse serve(const std::string& path) = 0;
    // The same answer, its body possibly in `shared_body`; what the engine asks.
    virtual AssetResponse serve_shared(const std::string& path) { return serve(path); }
};

// This framework's own version, as "plugin:app|framework_version" answers it.
inline constexpr const char* kFrameworkVersion = "1.0.0";

struct AppConfig {
    std::string product_name = "Ivlo";
    std::string identifier = "app.ivlo.desktop";
    std::string version = "0.0.0";
    // How the build is packaged ("plugin:app|bundle_type"): one executable that the
    // updater replaces in place, as a self-contained image is.
    std::string bundle_type = "appimage";
    // The folder under the user's data and cache folders that keeps the web
    // engine's storage; empty: the identifier.
    std::string data_folder_name;
    std::vector<WindowConfig> windows;  // created as configured when the loop is ready
    // Settings of the facilities by facility name ("deep-link", "updater").
    Json facilities = Json::object();
};

// Whether a framework command may run for a window label. `command` is the
// "plugin:<facility>|<name>" text and `args` its arguments (scopes such as the
// opener's URLs are judged on them); a refusal carries the text the page gets.
using PermissionCheck = std::function<std::optional<std::string>(const std::string& window_label,
                                                                 const std::string& command, const Json& args)>;

struct Context {
    AppConfig config;
    std::shared_ptr<AssetProvider> assets;
    PermissionCheck permits;  // empty: every framework command allowed
    std::optional<Image> default_window_icon;
    // Test builds only, empty when shipped: outside pages (service views) send
    // every request through this proxy ("http://127.0.0.1:port") and accept
    // server certificates issued by the authority in this PEM file.
    std::string service_proxy;
    std::string service_test_ca;
};

inline constexpr const char* kAppOrigin = "app://localhost";

// The app URL for a page path ("index.html#/x" -> "app://localhost/index.html#/x").
std::string app_url(const std::string& page);

// True when `uri` lies on the application's own origin.
bool is_app_origin(std::string_view uri);

}  // namespace fw
