#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "fw/url.hpp"

namespace fw {
namespace {

// Far above any real mimeapps.list; a bigger one is refused rather than read whole.
constexpr size_t kMaxMimeapps = 4 * 1024 * 1024;

Error no_home() { return Error(ErrorKind::NotFound, "cannot find the user's home folder"); }

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A desktop entry others read: 0644 when new, the folders made private as they are made.
Status write_entry(const std::string& path, const std::string& text) {
    FW_TRY(fs::make_dirs(parent_of(path)));
    return fs::write_durable(path, text, 0644);
}

}  // namespace

XdgDeepLinks::XdgDeepLinks(std::vector<std::string> schemes, std::optional<std::vector<std::string>> launch_args)
    : schemes_(std::move(schemes)), launch_args_(std::move(launch_args)) {}

Status XdgDeepLinks::init(App& app) {
    identifier_ = app.context().config.identifier;
    product_ = app.context().config.product_name;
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
    std::string file = identifier_ + "-" + scheme + "-handler.desktop";
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ + "\nExec=" + xdg::exec_quote(exe) +
                        " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    // The user's list is read first: when it cannot be read, nothing is written at all.
    std::string mimeapps = *config + "/mimeapps.list";
    FW_TRY_ASSIGN(auto text, fs::read_regular(mimeapps, kMaxMimeapps));
    std::string before = text.value_or("");
    std::string updated = xdg::set_ini_key(before, "Default Applications", "x-scheme-handler/" + scheme, file);
    FW_TRY(write_entry(*data + "/applications/" + file, entry));
    // Edited in place: a symlinked list stays a link, its mode stays.
    if (updated != before) {
        FW_TRY(fs::make_dirs(*config));
        FW_TRY(fs::write_durable(mimeapps, updated, 0644));
    }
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
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace fw
