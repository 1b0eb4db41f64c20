#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/png.hpp"
#include "fw/session.hpp"
#include "fw/url.hpp"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::deep_links";
// Far above any real mimeapps.list; a bigger one is refused rather than read whole.
constexpr size_t kMaxMimeapps = 4 * 1024 * 1024;
// Where menus file the application.
constexpr const char* kCategories = "Office;";

Error no_home() { return Error(ErrorKind::NotFound, "cannot find the user's home folder"); }

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A file the desktop reads (an entry, an icon): 0644 when new, the folders made private as they are made.
Status write_entry(const std::string& path, std::string_view bytes) {
    FW_TRY(fs::make_dirs(parent_of(path)));
    return fs::write_durable(path, bytes, 0644);
}

// GTK gives the windows the program name as their class, first letter capitalised, and
// the backend makes that name the identifier; docks tie the windows to the launcher by it.
std::string window_class(const std::string& identifier) {
    std::string c = identifier;
    if (!c.empty() && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<char>(c[0] - 'a' + 'A');
    return c;
}

bool usable(const Image& img) {
    return img.width > 0 && img.height > 0 && img.rgba.size() >= size_t(img.width) * img.height * 4;
}

}  // namespace

XdgDeepLinks::XdgDeepLinks(std::vector<std::string> schemes, std::optional<std::vector<std::string>> launch_args)
    : schemes_(std::move(schemes)), launch_args_(std::move(launch_args)) {}

Status XdgDeepLinks::init(App& app) {
    identifier_ = app.context().config.identifier;
    product_ = app.context().config.product_name;
    const auto& icon = app.context().default_window_icon;
    if (icon && usable(*icon)) icon_ = icon;
    auto link = link_of(launch_args_ ? *launch_args_ : process_arguments());
    if (link) {
        std::lock_guard lk(mu_);
        current_ = {*link};
    }
    return ok();
}

std::optional<std::string> XdgDeepLinks::link_of(const std::vector<std::string>& args) const {
    if (args.size() != 2) return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url) return std::nullopt;
    for (const auto& s : schemes_)
        // The parsed URL's own text, as the running instance's links carry it.
        if (url->scheme() == s) return url->href();
    return std::nullopt;
}

void XdgDeepLinks::handle_args(const App& app, const std::vector<std::string>& args) {
    auto link = link_of(args);
    if (!link) return;
    {
        std::lock_guard lk(mu_);
        current_ = {*link};
    }
    (void)app.emit_to_all("deep-link://new-url", Json::array({*link}));
}

Result<std::vector<std::string>> XdgDeepLinks::current() {
    std::lock_guard lk(mu_);
    return current_;
}

Status XdgDeepLinks::register_scheme(const std::string& scheme) {
    std::string exe = xdg::executable_path();
    if (exe.empty()) return Error("cannot find the running executable");
    auto data = xdg::data_home();
    auto config = xdg::config_home();
    if (!data || !config) return no_home();
    const std::string apps = *data + "/applications/";
    const std::string file = xdg::app_desktop_file(identifier_);
    // The user's list is read first: when it cannot be read, nothing is written at all.
    std::string mimeapps = *config + "/mimeapps.list";
    FW_TRY_ASSIGN(auto text, fs::read_regular(mimeapps, kMaxMimeapps));
    std::string before = text.value_or("");
    std::string updated = xdg::set_ini_key(before, "Default Applications", "x-scheme-handler/" + scheme, file);

    std::string entry = "[Desktop Entry]\nType=Application\nName=" + xdg::entry_value(product_) + "\n";
    if (icon_) {
        // Named by its path: a themed name would wait for a refresh of the theme's cache on some desktops.
        std::string icon = *data + "/icons/hicolor/" + std::to_string(icon_->width) + "x" +
                           std::to_string(icon_->height) + "/apps/" + identifier_ + ".png";
        FW_TRY_ASSIGN(std::string png, encode_png(*icon_));
        FW_TRY(write_entry(icon, png));
        entry += "Icon=" + xdg::entry_value(icon) + "\n";
    }
    // Every scheme the facility takes links of, and the one registered should it be another.
    std::vector<std::string> handled = schemes_;
    if (std::find(handled.begin(), handled.end(), scheme) == handled.end()) handled.push_back(scheme);
    std::string types;
    for (const auto& s : handled) types += "x-scheme-handler/" + s + ";";
    entry += "Exec=" + xdg::exec_quote(exe) + " %u\nTerminal=false\nMimeType=" + types +
             "\nStartupWMClass=" + xdg::entry_value(window_class(identifier_)) + "\nCategories=" + kCategories + "\n";
    FW_TRY(write_entry(apps + file, entry));
    // Edited in place: a symlinked list stays a link, its mode stays.
    if (updated != before) {
        FW_TRY(fs::make_dirs(*config));
        FW_TRY(fs::write_durable(mimeapps, updated, 0644));
    }
    // The hidden handler earlier versions wrote for the scheme, gone once the list names the new entry.
    std::string old = apps + identifier_ + "-" + scheme + "-handler.desktop";
    if (std::remove(old.c_str()) != 0 && errno != ENOENT)
        FW_WARN(kTarget, "the old handler entry {} stays: {}", old, std::strerror(errno));
    return ok();
}

Status XdgAutostart::init(App& app) {
    identifier_ = app.context().config.identifier;
    product_ = app.context().config.product_name;
    return ok();
}

std::string XdgAutostart::entry_path() const {
    auto config = xdg::config_home();
    return config ? *config + "/autostart/" + identifier_ + ".desktop" : "";
}

Status XdgAutostart::enable() {
    std::string exe = xdg::executable_path();
    if (exe.empty()) return Error("cannot find the running executable");
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ + "\nExec=" + xdg::exec_quote(exe) +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::string path = entry_path();
    if (path.empty()) return no_home();
    return write_entry(path, entry);
}

Status XdgAutostart::disable() {
    std::string path = entry_path();
    if (path.empty()) return no_home();
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
    return ok();
}

Result<bool> XdgAutostart::is_enabled() {
    std::string path = entry_path();
    if (path.empty()) return no_home();
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace fw
