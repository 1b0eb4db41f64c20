#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "fw/session.hpp"

namespace fw::xdg {
namespace {
std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/";
}

// Makes every missing folder of `dir`, 0700.
void make_dirs(const std::string& dir) {
    for (size_t p = 1; p <= dir.size(); ++p)
        if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0700);
}
}  // namespace

std::string config_home() {
    const char* c = std::getenv("XDG_CONFIG_HOME");
    return c && *c == '/' ? c : home() + "/.config";
}

std::string data_home() {
    const char* d = std::getenv("XDG_DATA_HOME");
    return d && *d == '/' ? d : home() + "/.local/share";
}

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string exec_quote(const std::string& arg) {
    // Exec quoting first, then the string-value escape of backslashes.
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    std::string out;
    for (char c : q) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

Status write_file_atomic(const std::string& path, const std::string& content) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos) make_dirs(path.substr(0, slash));
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error(std::string(std::strerror(errno)));
    const char* p = content.data();
    size_t n = content.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            Error e{std::string(std::strerror(errno))};
            close(fd);
            unlink(tmp.c_str());
            return e;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        return Error(std::string(std::strerror(errno)));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        Error e{std::string(std::strerror(errno))};
        unlink(tmp.c_str());
        return e;
    }
    return ok();
}

std::string set_ini_key(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
    std::istringstream in(text);
    std::string line, out;
    bool in_section = false, found_section = false, done = false;
    while (std::getline(in, line)) {
        bool header = !line.empty() && line[0] == '[';
        if (header && in_section && !done) {
            out += key + "=" + value + "\n";
            done = true;
        }
        if (header) {
            in_section = line == "[" + section + "]";
            found_section = found_section || in_section;
        } else if (in_section && !done && line.rfind(key + "=", 0) == 0) {
            out += key + "=" + value + "\n";
            done = true;
            continue;
        }
        out += line + "\n";
    }
    if (!done) {
        if (!found_section) {
            if (!out.empty() && out.back() != '\n') out += "\n";
            out += "[" + section + "]\n";
        }
        out += key + "=" + value + "\n";
    }
    return out;
}

}  // namespace fw::xdg
