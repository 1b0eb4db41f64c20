#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fstream>
#include <iterator>

#include "fw/log.hpp"
#include "fw/session.hpp"
#include "fw/url.hpp"

namespace fw {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    std::string file = identifier_ + "-" + scheme + "-handler.desktop";
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ + "\nExec=" + xdg::exec_quote(exe) +
                        " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    FW_TRY(xdg::write_file_atomic(xdg::data_home() + "/applications/" + file, entry));
    std::string mimeapps = xdg::config_home() + "/mimeapps.list";
    std::string text = read_file(mimeapps);
    std::string updated = xdg::set_ini_key(text, "Default Applications", "x-scheme-handler/" + scheme, file);
    if (updated != text) FW_TRY(xdg::write_file_atomic(mimeapps, updated));
    return ok();
}

Status XdgAutostart::init(App& app) {
    identifier_ = app.context().config.identifier;
    product_ = app.context().config.product_name;
    return ok();
}

std::string XdgAutostart::entry_path() const { return xdg::config_home() + "/autostart/" + identifier_ + ".desktop"; }

Status XdgAutostart::enable() {
    std::string exe = xdg::executable_path();
    if (exe.empty()) return Error("cannot find the running executable");
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ + "\nExec=" + xdg::exec_quote(exe) +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return xdg::write_file_atomic(entry_path(), entry);
}

Status XdgAutostart::disable() {
    if (std::remove(entry_path().c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
    return ok();
}

Result<bool> XdgAutostart::is_enabled() {
    struct stat st{};
    return stat(entry_path().c_str(), &st) == 0;
}

}  // namespace fw
