// The opener's commands and page script, portable; the system calls are in
// opener_gio.cpp. The URL scope is the permission set's business, checked
// before a command reaches here.
#include <filesystem>

#include "fw/opener.hpp"
#include "fw/runtime.hpp"

namespace fw {
namespace {
#include "opener_page_js.inc"

Result<std::vector<std::string>> reveal_paths(const Json& args) {
    std::vector<std::string> out;
    const Json& paths = args.value("paths", Json());
    if (paths.is_array()) {
        for (const auto& p : paths) {
            if (!p.is_string()) return Error("invalid type for paths: expected a list of texts");
            out.push_back(p.get<std::string>());
        }
    } else if (args.contains("path") && args["path"].is_string()) {
        out.push_back(args["path"].get<std::string>());
    } else {
        return Error("missing required key paths");
    }
    if (out.empty()) return Error("no path to reveal");
    for (const auto& p : out) {
        std::error_code ec;
        if (!std::filesystem::path(p).is_absolute()) return Error("the path to reveal is not absolute: " + p);
        if (!std::filesystem::exists(p, ec)) return Error("the path to reveal does not exist: " + p);
    }
    return out;
}

}  // namespace

std::string Opener::page_script() const { return kOpenerPageJs; }

bool Opener::handle(const std::string& command, Invoke& inv) {
    if (command == "open_url") {
        const Json& url = inv.args.value("url", Json());
        if (!url.is_string()) {
            inv.resolver.reject("missing required key url");
            return true;
        }
        // Only the system's own choice of application: no program named by a page.
        if (inv.args.contains("with") && !inv.args["with"].is_null()) {
            inv.resolver.reject("opening with a chosen application is not supported");
            return true;
        }
        // Launching can wait on the desktop session: off the main thread.
        spawn([this, url = url.get<std::string>(), resolver = inv.resolver]() mutable {
            resolver.settle(open_url(url));
        });
        return true;
    }
    if (command == "reveal_item_in_dir") {
        auto paths = reveal_paths(inv.args);
        if (!paths.ok()) {
            inv.resolver.reject(paths.error().text);
            return true;
        }
        spawn([this, paths = std::move(paths).value(), resolver = inv.resolver]() mutable {
            resolver.settle(reveal_items(paths));
        });
        return true;
    }
    return false;
}

}  // namespace fw
