#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "fw/backend.hpp"

namespace fw {

#include "bridge_js.inc"

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Labels are ours, but they still land inside a JS string literal.
std::string js_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '/') out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}
}  // namespace

std::string bridge_init_script(const std::string& window_label, const std::string& webview_label,
                               const std::string& secret) {
    std::string s = kBridgeJs;
    replace_all(s, "@@SECRET@@", js_escape(secret));
    replace_all(s, "@@WINDOW_LABEL@@", js_escape(window_label));
    replace_all(s, "@@WEBVIEW_LABEL@@", js_escape(webview_label));
    return s;
}

std::string random_secret() {
    unsigned char buf[32];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n <= 0) fatal("no randomness for the bridge secret");
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : buf) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace fw
