#include <limits.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "fw/session.hpp"

namespace fw::xdg {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One line of the text: `body` without its ending, `eol` the ending as it was ("\r\n", "\n" or
// nothing on an unterminated last line; a CR there is kept in `eol` too).
struct Line {
    std::string body;
    std::string eol;
};

std::vector<Line> split_lines(const std::string& text) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf;
        size_t body_end = end > at && text[end - 1] == '\r' ? end - 1 : end;
        Line l{text.substr(at, body_end - at),
               text.substr(body_end, (lf == std::string::npos ? end : lf + 1) - body_end)};
        lines.push_back(std::move(l));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

// The group a header line opens, or none for any other line.
std::optional<std::string_view> group_of(std::string_view body) {
    std::string_view t = trim(body);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    return t.substr(1, t.size() - 2);
}

bool is_comment_or_blank(std::string_view body) {
    std::string_view t = trim(body);
    return t.empty() || t.front() == '#';
}

}  // namespace

std::string app_desktop_file(const std::string& identifier) { return identifier + ".desktop"; }

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string entry_value(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string exec_quote(const std::string& arg) {
    // Exec quoting first, then the string-value escapes.
    constexpr const char* kReserved = " \t\n\"'\\><~|&;$*?#()`";
    bool plain = !arg.empty() && arg.find_first_of(kReserved) == std::string::npos;
    std::string q = plain ? arg : "\"";
    if (!plain) {
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
            q += c;
        }
        q += '"';
    }
    std::string fields;
    for (char c : q) {
        fields += c;
        if (c == '%') fields += '%';
    }
    return entry_value(fields);
}

std::string set_ini_key(const std::string& text, const std::string& group, const std::string& key,
                        const std::string& value) {
    std::vector<Line> lines = split_lines(text);
    const std::string eol = !lines.empty() && lines[0].eol == "\r\n" ? "\r\n" : "\n";

    bool in_group = false, found = false;
    std::optional<size_t> insert_after;  // the last entry (or header) of the last such group
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& body = lines[i].body;
        if (auto g = group_of(body)) {
            in_group = *g == group;
            if (in_group) insert_after = i;
            continue;
        }
        if (!in_group || is_comment_or_blank(body)) continue;
        insert_after = i;
        size_t eq = body.find('=');
        if (eq == std::string::npos || trim(std::string_view(body).substr(0, eq)) != key) continue;
        // Every copy of the key, since readers differ on which duplicate wins; the
        // blanks around "=" stay as they were.
        size_t start = eq + 1;
        while (start < body.size() && blank(body[start])) ++start;
        body = body.substr(0, start) + value;
        found = true;
    }

    // An unterminated last line gets an ending before anything is added after it.
    auto terminated = [&](const Line& l) { return l.eol.empty() ? eol : l.eol == "\r" ? "\r\n" : l.eol; };
    std::string added = key + "=" + value + eol;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        bool here = !found && insert_after == i;
        bool last_before_group = !found && !insert_after && i + 1 == lines.size();
        out += lines[i].body + (here || last_before_group ? terminated(lines[i]) : lines[i].eol);
        if (here) out += added;
    }
    if (!found && !insert_after) out += "[" + group + "]" + eol + added;
    return out;
}

}  // namespace fw::xdg
