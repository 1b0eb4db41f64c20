/*
 * Assembles the fw::Context the application starts from, out of compiled-in settings, the main
 * window's configuration, the permission check, the icon and an asset server. The version is
 * parsed first, and a malformed one throws before any context exists. The overload that takes a
 * table serves assets from that table; the one without arguments passes the embedded table to it.
 */
#include "context/context.hpp"

#include <charconv>
#include <stdexcept>

#include "context/icon.hpp"
#include "context/permissions.hpp"
#include "context/serve.hpp"
#include "context/settings.hpp"

namespace ivlo {

namespace {

// Accepts plain decimal digits without leading zeros: "0" and "10" pass, "01" and an empty text do
// not. Comparing the end pointer refuses "1a", and a value too large for 64 bits comes back as an
// error.
bool parse_number(std::string_view s, uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Checks dot-separated identifiers: "rc.1" passes, "rc..1" does not. After a trailing dot, start
// equals the length, so the next identifier is empty and is refused too.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::string SemVer::text() const {
    std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) t += "-" + pre;
    if (!build.empty()) t += "+" + build;
    return t;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may contain a hyphen: "1.2.3+a-b" has build "a-b"
    // and no pre-release. The pre-release goes next because it may contain dots, which would
    // confuse the split into three numbers.
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    size_t a = text.find('.');
    size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, a), v.major) || !parse_number(text.substr(a + 1, b - a - 1), v.minor) ||
        !parse_number(text.substr(b + 1), v.patch))
        return std::nullopt;
    return v;
}

fw::WindowConfig main_window_config() {
    fw::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1200;
    w.height = 800;
    w.min_width = 1100;
    w.min_height = 720;
    w.visible = false;
    // Drawn behind the splash, so the reveal shows the page, not an empty window.
    w.render_hidden = true;
    w.focus = true;
    w.decorations = true;  // the setup hook turns the frame off and keeps the shadow
    w.shadow = true;
    w.resizable = true;
    w.background_color = fw::Color{34, 34, 34, 255};
    w.background_throttling = false;
    return w;
}

fw::Json facility_config() {
    fw::Json cfg = fw::Json::object();
    cfg["deep-link"] = {{"desktop", {{"schemes", {"ivlo"}}}}};
    cfg["updater"] = {{"endpoints", {IVLO_SETTING_UPDATER_ENDPOINT}}, {"pubkey", IVLO_SETTING_UPDATER_PUBKEY}};
    return cfg;
}

std::string updater_test_ca() { return IVLO_SETTING_UPDATER_TEST_CA; }
std::string updater_test_pubkey() { return IVLO_SETTING_UPDATER_TEST_PUBKEY; }

fw::Context generated_context(const AssetTable& assets) {
    // The compiled-in values always pass; a failure is a programming error.
    auto version = parse_semver(kVersion);
    if (!version) throw std::logic_error("the configured version is not a semantic version");

    fw::Context ctx;
    ctx.config.product_name = std::string(kProductName);
    ctx.config.identifier = std::string(kIdentifier);
    ctx.config.data_folder_name = "Ombrel";
    ctx.config.version = version->text();
    ctx.config.windows.push_back(main_window_config());
    ctx.config.facilities = facility_config();
    const auto& set = permissions::permission_set();
    // The closure refers to the permission set instead of copying it, so the set must outlive
    // every context that holds this check.
    ctx.permits = [&set](const std::string& label, const std::string& command, const fw::Json& args) {
        return set.check(label, command, args);
    };
    ctx.default_window_icon = default_window_icon();
    ctx.assets = std::make_shared<AssetServer>(assets);
    ctx.service_proxy = IVLO_SETTING_SERVICE_PROXY;
    ctx.service_test_ca = IVLO_SETTING_SERVICE_TEST_CA;
    return ctx;
}

fw::Context generated_context() { return generated_context(embedded_assets()); }

}  // namespace ivlo
