#include "state.hpp"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fw/log.hpp"
#include "fw/secret.hpp"

namespace ivlo {

// ---- text helpers ----

namespace {

bool is_space_cp(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at `i`, or 0; `matched` is how many bytes
// fit the sequence's pattern before it broke off (at least 1 when invalid).
size_t utf8_at(std::string_view s, size_t i, size_t* matched = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        if (matched) *matched = 1;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        if (matched) *matched = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
    }
    if (matched) *matched = k;
    return k == len ? len : 0;
}

uint32_t decode_cp(std::string_view s, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_space(std::string_view s) {
    size_t a = 0;
    while (a < s.size()) {
        size_t n = utf8_at(s, a);
        if (n == 0 || !is_space_cp(decode_cp(s, a, n))) break;
        a += n;
    }
    size_t e = s.size();
    while (e > a) {
        size_t start = e - 1;
        while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        size_t n = utf8_at(s, start);
        if (n != e - start || !is_space_cp(decode_cp(s, start, n))) break;
        e = start;
    }
    return s.substr(a, e - a);
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t matched = 0;
        size_t n = utf8_at(s, i, &matched);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += matched;
        }
    }
    return out;
}

std::string json_quote(std::string_view raw) {
    std::string s = to_utf8_lossy(raw);
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

std::string json_float(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// ---- JsonReader ----

fw::Error JsonReader::error_at(size_t index, const std::string& text) const {
    // Position of the byte at `index`: what the reader had consumed including it.
    size_t consumed = std::min(index + 1, s_.size());
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < consumed; ++k)
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return fw::Error(fmt::format("{} at line {} column {}", text, line, consumed - line_start));
}

fw::Error JsonReader::error(const std::string& text) const {
    if (i_ == 0) return fw::Error(fmt::format("{} at line 1 column 0", text));
    return error_at(i_ - 1, text);
}

fw::Error JsonReader::eof(const char* what) const {
    if (s_.empty()) return fw::Error(fmt::format("{} at line 1 column 0", what));
    return error_at(s_.size() - 1, what);
}

void JsonReader::skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

fw::Result<JsonReader::Kind> JsonReader::peek() {
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (c == '-' || is_digit(c)) return Kind::Number;
            return error_at(i_, "expected value");
    }
}

fw::Status JsonReader::enter() {
    if (depth_ >= kMaxDepth) return error_at(i_, "recursion limit exceeded");
    ++depth_;
    ++i_;
    started_.push_back(false);
    return fw::ok();
}

fw::Status JsonReader::begin_object() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Object) return invalid_type("a map");
    return enter();
}

fw::Status JsonReader::begin_array() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Array) return invalid_type("a sequence");
    return enter();
}

fw::Result<std::optional<std::string>> JsonReader::next_key() {
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing an object");
    char c = s_[i_];
    if (c == '}') {
        ++i_;
        started_.pop_back();
        --depth_;
        return std::optional<std::string>();
    }
    if (started_.back()) {
        if (c != ',') return error_at(i_, "expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return eof("EOF while parsing an object");
        c = s_[i_];
        if (c == '}') return error_at(i_, "trailing comma");
    }
    if (c != '"') return error_at(i_, "key must be a string");
    ++i_;
    FW_TRY_ASSIGN(std::string key, string_body());
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing an object");
    if (s_[i_] != ':') return error_at(i_, "expected `:`");
    ++i_;
    started_.back() = true;
    return std::optional<std::string>(std::move(key));
}

fw::Result<bool> JsonReader::next_element() {
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing a list");
    char c = s_[i_];
    if (c == ']') {
        ++i_;
        started_.pop_back();
        --depth_;
        return false;
    }
    if (started_.back()) {
        if (c != ',') return error_at(i_, "expected `,` or `]`");
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return eof("EOF while parsing a value");
        if (s_[i_] == ']') return error_at(i_, "trailing comma");
    }
    started_.back() = true;
    return true;
}

fw::Result<std::string> JsonReader::string_body() {
    std::string out;
    auto hex4 = [&]() -> fw::Result<uint32_t> {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return eof("EOF while parsing a string");
            char h = s_[i_];
            uint32_t d;
            if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
            else return error_at(i_, "invalid escape");
            v = v * 16 + d;
            ++i_;
        }
        return v;
    };
    for (;;) {
        if (i_ >= s_.size()) return eof("EOF while parsing a string");
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return out;
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= s_.size()) return eof("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    FW_TRY_ASSIGN(uint32_t cp, hex4());
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            if (i_ >= s_.size()) return eof("EOF while parsing a string");
                            return error_at(i_, "unexpected end of hex escape");
                        }
                        i_ += 2;
                        FW_TRY_ASSIGN(uint32_t low, hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return error_at(i_ - 1, "invalid escape");
            }
            continue;
        }
        if (c < 0x20) return error_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
        size_t n = utf8_at(s_, i_);
        if (n == 0) return error_at(i_, "invalid unicode code point");
        out.append(s_.substr(i_, n));
        i_ += n;
    }
}

fw::Result<JsonReader::Number> JsonReader::number() {
    size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
        neg = true;
        ++i_;
    }
    if (i_ >= s_.size()) return eof("EOF while parsing a value");
    if (s_[i_] == '0') {
        ++i_;
        if (i_ < s_.size() && is_digit(s_[i_])) return error_at(i_, "invalid number");
    } else if (is_digit(s_[i_])) {
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
        return error_at(i_, "invalid number");
    }
    bool is_float = false;
    auto digits = [&]() -> fw::Status {
        if (i_ >= s_.size()) return eof("EOF while parsing a value");
        if (!is_digit(s_[i_])) return error_at(i_, "invalid number");
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        return fw::ok();
    };
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        is_float = true;
        FW_TRY(digits());
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        is_float = true;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        FW_TRY(digits());
    }
    std::string lexeme(s_.substr(start, i_ - start));
    if (!is_float) {
        // Integers that fit stay exact; larger ones are read as floats.
        uint64_t mag = 0;
        bool overflow = false;
        for (size_t k = neg ? 1 : 0; k < lexeme.size(); ++k) {
            uint64_t d = static_cast<uint64_t>(lexeme[k] - '0');
            if (mag > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        if (!overflow && !neg) return Number{Number::Type::U64, mag, 0, 0};
        if (!overflow && neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
            int64_t v = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
            if (v == 0) return Number{Number::Type::U64, 0, 0, 0};  // "-0" is the integer 0
            return Number{Number::Type::I64, 0, v, 0};
        }
    }
    // The C locale, whatever the process's locale says about decimal points.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    double v = strtod_l(lexeme.c_str(), nullptr, c_locale);
    if (std::isinf(v)) return error("number out of range");
    return Number{Number::Type::F64, 0, 0, v};
}

fw::Status JsonReader::ident(std::string_view word) {
    for (char w : word) {
        if (i_ >= s_.size()) return eof("EOF while parsing a value");
        if (s_[i_] != w) return error_at(i_, "expected ident");
        ++i_;
    }
    return fw::ok();
}

std::string JsonReader::describe_scalar(const Number& n) const {
    switch (n.type) {
        case Number::Type::U64: return fmt::format("integer `{}`", n.u);
        case Number::Type::I64: return fmt::format("integer `{}`", n.i);
        default: return fmt::format("floating point `{}`", json_float(n.f));
    }
}

fw::Error JsonReader::invalid_type(const char* expected) {
    auto k = peek();
    if (!k.ok()) return std::move(k).error();
    std::string found;
    switch (*k) {
        case Kind::Null: {
            if (auto s = ident("null"); !s.ok()) return std::move(s).error();
            found = "null";
            break;
        }
        case Kind::Bool: {
            bool t = s_[i_] == 't';
            if (auto s = ident(t ? "true" : "false"); !s.ok()) return std::move(s).error();
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::Number: {
            auto n = number();
            if (!n.ok()) return std::move(n).error();
            found = describe_scalar(*n);
            break;
        }
        case Kind::String: {
            ++i_;
            auto str = string_body();
            if (!str.ok()) return std::move(str).error();
            found = "string " + json_quote(*str);
            break;
        }
        // Containers are named at their opening bracket, not read.
        case Kind::Array: return error_at(i_, fmt::format("invalid type: sequence, expected {}", expected));
        case Kind::Object: return error_at(i_, fmt::format("invalid type: map, expected {}", expected));
    }
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

fw::Result<std::string> JsonReader::read_string(const char* expected) {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::String) return invalid_type(expected);
    ++i_;
    return string_body();
}

fw::Result<bool> JsonReader::read_bool(const char* expected) {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Bool) return invalid_type(expected);
    bool t = s_[i_] == 't';
    FW_TRY(ident(t ? "true" : "false"));
    return t;
}

fw::Result<double> JsonReader::read_f64() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Number) return invalid_type("f64");
    FW_TRY_ASSIGN(Number n, number());
    switch (n.type) {
        case Number::Type::U64: return static_cast<double>(n.u);
        case Number::Type::I64: return static_cast<double>(n.i);
        default: return n.f;
    }
}

fw::Result<uint64_t> JsonReader::read_u64() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Number) return invalid_type("u64");
    FW_TRY_ASSIGN(Number n, number());
    if (n.type == Number::Type::U64) return n.u;
    if (n.type == Number::Type::I64) return error(fmt::format("invalid value: {}, expected u64", describe_scalar(n)));
    return error(fmt::format("invalid type: {}, expected u64", describe_scalar(n)));
}

fw::Result<bool> JsonReader::take_null() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Null) return false;
    FW_TRY(ident("null"));
    return true;
}

fw::Status JsonReader::skip_value() {
    FW_TRY_ASSIGN(Kind k, peek());
    switch (k) {
        case Kind::Null: return ident("null");
        case Kind::Bool: return ident(s_[i_] == 't' ? "true" : "false");
        case Kind::Number: {
            FW_TRY(number());
            return fw::ok();
        }
        case Kind::String: {
            ++i_;
            FW_TRY(string_body());
            return fw::ok();
        }
        case Kind::Array: {
            FW_TRY(enter());
            for (;;) {
                FW_TRY_ASSIGN(bool more, next_element());
                if (!more) return fw::ok();
                FW_TRY(skip_value());
            }
        }
        case Kind::Object: {
            FW_TRY(enter());
            for (;;) {
                FW_TRY_ASSIGN(auto key, next_key());
                if (!key) return fw::ok();
                FW_TRY(skip_value());
            }
        }
    }
    return fw::ok();
}

fw::Result<fw::Json> JsonReader::read_value() {
    FW_TRY_ASSIGN(Kind k, peek());
    switch (k) {
        case Kind::Null: {
            FW_TRY(ident("null"));
            return fw::Json(nullptr);
        }
        case Kind::Bool: {
            FW_TRY_ASSIGN(bool b, read_bool());
            return fw::Json(b);
        }
        case Kind::Number: {
            FW_TRY_ASSIGN(Number n, number());
            if (n.type == Number::Type::U64) return fw::Json(n.u);
            if (n.type == Number::Type::I64) return fw::Json(n.i);
            return fw::Json(n.f);
        }
        case Kind::String: {
            FW_TRY_ASSIGN(std::string s, read_string());
            return fw::Json(std::move(s));
        }
        case Kind::Array: {
            FW_TRY(enter());
            fw::Json a = fw::Json::array();
            for (;;) {
                FW_TRY_ASSIGN(bool more, next_element());
                if (!more) return a;
                FW_TRY_ASSIGN(fw::Json v, read_value());
                a.push_back(std::move(v));
            }
        }
        case Kind::Object: {
            FW_TRY(enter());
            fw::Json o = fw::Json::object();
            for (;;) {
                FW_TRY_ASSIGN(auto key, next_key());
                if (!key) return o;
                FW_TRY_ASSIGN(fw::Json v, read_value());
                o[*key] = std::move(v);
            }
        }
    }
    return fw::Json(nullptr);
}

fw::Status JsonReader::finish() {
    skip_ws();
    if (i_ < s_.size()) return error_at(i_, "trailing characters");
    return fw::ok();
}

fw::Result<fw::Json> parse_json_value(std::string_view text) {
    JsonReader r(text);
    FW_TRY_ASSIGN(fw::Json v, r.read_value());
    FW_TRY(r.finish());
    return v;
}

// ---- PrettyWriter ----

void PrettyWriter::item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
}

void PrettyWriter::open(char c) {
    item();
    out_ += c;
    counts_.push_back(0);
}

void PrettyWriter::close(char c) {
    size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0) {
        out_ += '\n';
        out_.append(2 * counts_.size(), ' ');
    }
    out_ += c;
}

PrettyWriter& PrettyWriter::begin_object() {
    open('{');
    return *this;
}
PrettyWriter& PrettyWriter::end_object() {
    close('}');
    return *this;
}
PrettyWriter& PrettyWriter::begin_array() {
    open('[');
    return *this;
}
PrettyWriter& PrettyWriter::end_array() {
    close(']');
    return *this;
}
PrettyWriter& PrettyWriter::key(std::string_view k) {
    item();
    out_ += json_quote(k);
    out_ += ": ";
    after_key_ = true;
    return *this;
}
PrettyWriter& PrettyWriter::value(std::string_view s) {
    item();
    out_ += json_quote(s);
    return *this;
}
PrettyWriter& PrettyWriter::value(bool b) {
    item();
    out_ += b ? "true" : "false";
    return *this;
}
PrettyWriter& PrettyWriter::value(double d) {
    item();
    out_ += std::isfinite(d) ? json_float(d) : "null";
    return *this;
}
PrettyWriter& PrettyWriter::value(uint64_t u) {
    item();
    out_ += std::to_string(u);
    return *this;
}

// ---- files ----

namespace {

StateError os_error(int e) { return StateError(std::strerror(e)); }

std::optional<std::string> home_dir() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') return std::string(h);
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

// An XDG base folder; relative values are ignored, as the basedir rules say.
std::optional<std::string> xdg_base(const char* var, const char* under_home) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return std::string(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/" + under_home;
}

fw::Status make_private_dirs(const std::string& dir) {
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p != dir.size() && dir[p] != '/') continue;
        if (mkdir(dir.substr(0, p).c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    return fw::ok();
}

fw::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return fw::ok();
}

fw::Status sync_dir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    // Some file systems cannot flush a folder; the rename is all they offer.
    if (rc != 0 && e != EINVAL && e != ENOTSUP) return os_error(e);
    return fw::ok();
}

constexpr std::string_view kSealedMarker = "ivlo-sealed:v1:";

// Fixed, not the app identifier: a renamed identifier must still find the key.
fw::secret::Options secret_options(const fw::App&) {
    fw::secret::Options o;
    o.service = "Ombrel";
    if (auto data = xdg_base("XDG_DATA_HOME", ".local/share")) o.key_file = *data + "/Ombrel/token.key";
    return o;
}

}  // namespace

fw::Result<std::string> resolve_state_dir(const fw::App&) {
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base) return StateError(kNoAppDataDir);
    std::string dir = *base + "/Ombrel";
    FW_TRY(make_private_dirs(dir));
    return dir;
}

fw::Result<std::optional<std::string>> read_state_file(const fw::App& app, const std::string& name) {
    FW_TRY_ASSIGN(std::string dir, resolve_state_dir(app));
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file is absent: anything else must not read as defaults.
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (bytes.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(bytes));
}

fw::Status write_state_file(const fw::App& app, const std::string& name, const std::string& text) {
    FW_TRY_ASSIGN(std::string dir, resolve_state_dir(app));
    std::string path = dir + "/" + name;
    std::string tmp = path + ".tmp";  // "json" becomes "json.tmp"
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    fw::Status s = fchmod(fd, 0600) == 0 ? write_all(fd, text) : os_error(errno);
    // On disk before the rename: otherwise a crash could leave the new name on empty blocks.
    if (s.ok() && fsync(fd) != 0) s = os_error(errno);
    if (close(fd) != 0 && s.ok()) s = os_error(errno);
    if (!s.ok()) return s;
    if (rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
    return sync_dir(dir);
}

bool is_protected_token(std::string_view stored) { return stored.substr(0, kSealedMarker.size()) == kSealedMarker; }

fw::Result<std::string> protect_token(const fw::App& app, const std::string& plain) {
    auto sealed = fw::secret::protect(secret_options(app), plain);
    if (!sealed.ok()) return StateError("protecting the sign-in token failed: " + sealed.error().text);
    return std::string(kSealedMarker) + *sealed;
}

std::optional<std::string> unprotect_token(const fw::App& app, const std::string& stored) {
    if (!is_protected_token(stored)) return stored;
    auto plain = fw::secret::unprotect(secret_options(app), std::string_view(stored).substr(kSealedMarker.size()));
    if (plain.ok()) return std::move(plain).value();
    FW_WARN(kLogState, "the stored sign-in token cannot be unprotected ({}); it is left out", plain.error().text);
    return std::nullopt;
}

// ---- desktop state ----

std::recursive_mutex& desktop_state_lock() {
    static std::recursive_mutex mu;
    return mu;
}

namespace {

constexpr const char* kDesktopKeys[] = {
    "refreshToken",     "captureShortcut", "captureLinkShortcut",  "chatShortcut",         "documentShortcut",
    "focusMainShortcut", "apiBaseUrl",     "schedulingServerUrl",  "autostartInitialized", "windowWidth",
    "windowHeight",     "windowFullscreen", "windowMaximized",     "updateRelaunchVersion", "updateRelaunchAt",
    "floatingBounds",   "substackReconnectLanes",
};
constexpr size_t kDesktopKeyCount = std::size(kDesktopKeys);

int key_index(const char* const* keys, size_t n, const std::string& k) {
    for (size_t i = 0; i < n; ++i)
        if (k == keys[i]) return static_cast<int>(i);
    return -1;
}

template <class T, class Read>
fw::Status read_opt(JsonReader& r, std::optional<T>& out, Read read) {
    FW_TRY_ASSIGN(bool null, r.take_null());
    if (null) {
        out.reset();
        return fw::ok();
    }
    FW_TRY_ASSIGN(T v, read());
    out = std::move(v);
    return fw::ok();
}

fw::Result<FloatingBounds> read_bounds(JsonReader& r) {
    FW_TRY_ASSIGN(JsonReader::Kind k, r.peek());
    if (k != JsonReader::Kind::Object) return r.invalid_type("struct FloatingBounds");
    FW_TRY(r.begin_object());
    static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
    FloatingBounds b;
    double* slots[] = {&b.x, &b.y, &b.width, &b.height};
    std::bitset<4> seen;
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key());
        if (!key) break;
        int i = key_index(kKeys, 4, *key);
        if (i < 0) {
            FW_TRY(r.skip_value());
            continue;
        }
        if (seen[i]) return r.error(fmt::format("duplicate field `{}`", *key));
        seen[i] = true;
        FW_TRY_ASSIGN(*slots[i], r.read_f64());
    }
    for (int i = 0; i < 4; ++i)
        if (!seen[i]) return r.error(fmt::format("missing field `{}`", kKeys[i]));
    return b;
}

// The `floatingBounds` member: a map of bounds, the last of a repeated key kept.
fw::Result<std::map<std::string, FloatingBounds>> read_floating_bounds_map(JsonReader& r) {
    FW_TRY(r.begin_object());
    std::map<std::string, FloatingBounds> m;
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key());
        if (!key) return m;
        FW_TRY_ASSIGN(FloatingBounds b, read_bounds(r));
        m[*key] = b;
    }
}

fw::Result<std::vector<std::string>> read_lanes(JsonReader& r) {
    FW_TRY(r.begin_array());
    std::vector<std::string> lanes;
    for (;;) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) return lanes;
        FW_TRY_ASSIGN(std::string s, r.read_string());
        lanes.push_back(std::move(s));
    }
}

std::optional<std::string>* text_field(DesktopState& st, int i) {
    switch (i) {
        case 0: return &st.refresh_token;
        case 1: return &st.capture_shortcut;
        case 2: return &st.capture_link_shortcut;
        case 3: return &st.chat_shortcut;
        case 4: return &st.document_shortcut;
        case 5: return &st.focus_main_shortcut;
        case 6: return &st.api_base_url;
        case 7: return &st.scheduling_server_url;
        case 13: return &st.update_relaunch_version;
        default: return nullptr;
    }
}

std::optional<bool>* bool_field(DesktopState& st, int i) {
    switch (i) {
        case 8: return &st.autostart_initialized;
        case 11: return &st.window_fullscreen;
        case 12: return &st.window_maximized;
        default: return nullptr;
    }
}

StateError not_finite(const std::string& what) { return StateError(what + " is not a finite number"); }

}  // namespace

fw::Result<DesktopState> parse_desktop_state(std::string_view text) {
    JsonReader r(text);
    FW_TRY_ASSIGN(JsonReader::Kind kind, r.peek());
    if (kind != JsonReader::Kind::Object) return r.invalid_type("struct DesktopState");
    FW_TRY(r.begin_object());
    DesktopState st;
    std::bitset<kDesktopKeyCount> seen;
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key());
        if (!key) break;
        int i = key_index(kDesktopKeys, kDesktopKeyCount, *key);
        if (i < 0) {
            FW_TRY(r.skip_value());
            continue;
        }
        if (seen[static_cast<size_t>(i)]) return r.error(fmt::format("duplicate field `{}`", *key));
        seen[static_cast<size_t>(i)] = true;
        if (auto* t = text_field(st, i)) {
            FW_TRY(read_opt(r, *t, [&] { return r.read_string(); }));
        } else if (auto* b = bool_field(st, i)) {
            FW_TRY(read_opt(r, *b, [&] { return r.read_bool(); }));
        } else if (i == 9) {
            FW_TRY(read_opt(r, st.window_width, [&] { return r.read_f64(); }));
        } else if (i == 10) {
            FW_TRY(read_opt(r, st.window_height, [&] { return r.read_f64(); }));
        } else if (i == 14) {
            FW_TRY(read_opt(r, st.update_relaunch_at, [&] { return r.read_u64(); }));
        } else if (i == 15) {
            FW_TRY(read_opt(r, st.floating_bounds, [&] { return read_floating_bounds_map(r); }));
        } else {
            FW_TRY(read_opt(r, st.substack_reconnect_lanes, [&] { return read_lanes(r); }));
        }
    }
    FW_TRY(r.finish());
    return st;
}

DesktopState desktop_state_from_bytes(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->empty()) return {};
    auto parsed = parse_desktop_state(*bytes);
    if (parsed.ok()) return std::move(parsed).value();
    FW_WARN(kLogState, "desktop-state.json is corrupt ({}); using defaults", parsed.error().text);
    return {};
}

fw::Result<std::string> desktop_state_to_pretty(const DesktopState& st) {
    // A number that is not finite would be written as null and make the file unreadable.
    auto finite = [](const std::optional<double>& v) { return !v || std::isfinite(*v); };
    if (!finite(st.window_width)) return not_finite("windowWidth");
    if (!finite(st.window_height)) return not_finite("windowHeight");
    if (st.floating_bounds)
        for (const auto& [k, b] : *st.floating_bounds)
            if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height))
                return not_finite("floatingBounds." + k);

    PrettyWriter w;
    w.begin_object();
    auto text = [&](const char* k, const std::optional<std::string>& v) {
        if (v) w.key(k).value(std::string_view(*v));
    };
    auto flag = [&](const char* k, const std::optional<bool>& v) {
        if (v) w.key(k).value(*v);
    };
    auto num = [&](const char* k, const std::optional<double>& v) {
        if (v) w.key(k).value(*v);
    };
    text("refreshToken", st.refresh_token);
    text("captureShortcut", st.capture_shortcut);
    text("captureLinkShortcut", st.capture_link_shortcut);
    text("chatShortcut", st.chat_shortcut);
    text("documentShortcut", st.document_shortcut);
    text("focusMainShortcut", st.focus_main_shortcut);
    text("apiBaseUrl", st.api_base_url);
    text("schedulingServerUrl", st.scheduling_server_url);
    flag("autostartInitialized", st.autostart_initialized);
    num("windowWidth", st.window_width);
    num("windowHeight", st.window_height);
    flag("windowFullscreen", st.window_fullscreen);
    flag("windowMaximized", st.window_maximized);
    text("updateRelaunchVersion", st.update_relaunch_version);
    if (st.update_relaunch_at) w.key("updateRelaunchAt").value(*st.update_relaunch_at);
    if (st.floating_bounds) {
        w.key("floatingBounds").begin_object();
        for (const auto& [k, b] : *st.floating_bounds) {
            w.key(k).begin_object();
            w.key("x").value(b.x).key("y").value(b.y).key("width").value(b.width).key("height").value(b.height);
            w.end_object();
        }
        w.end_object();
    }
    if (st.substack_reconnect_lanes) {
        w.key("substackReconnectLanes").begin_array();
        for (const auto& l : *st.substack_reconnect_lanes) w.value(std::string_view(l));
        w.end_array();
    }
    w.end_object();
    return w.take();
}

fw::Json desktop_state_to_json(const DesktopState& st) {
    fw::Json j = fw::Json::object();
    auto put = [&](const char* k, const auto& v) {
        if (v) j[k] = *v;
    };
    put("refreshToken", st.refresh_token);
    put("captureShortcut", st.capture_shortcut);
    put("captureLinkShortcut", st.capture_link_shortcut);
    put("chatShortcut", st.chat_shortcut);
    put("documentShortcut", st.document_shortcut);
    put("focusMainShortcut", st.focus_main_shortcut);
    put("apiBaseUrl", st.api_base_url);
    put("schedulingServerUrl", st.scheduling_server_url);
    put("autostartInitialized", st.autostart_initialized);
    put("windowWidth", st.window_width);
    put("windowHeight", st.window_height);
    put("windowFullscreen", st.window_fullscreen);
    put("windowMaximized", st.window_maximized);
    put("updateRelaunchVersion", st.update_relaunch_version);
    put("updateRelaunchAt", st.update_relaunch_at);
    if (st.floating_bounds) {
        fw::Json m = fw::Json::object();
        for (const auto& [k, b] : *st.floating_bounds)
            m[k] = fw::Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
        j["floatingBounds"] = std::move(m);
    }
    put("substackReconnectLanes", st.substack_reconnect_lanes);
    return j;
}

fw::Result<DesktopState> load_desktop_state(const fw::App& app) {
    FW_TRY_ASSIGN(auto bytes, read_state_file(app, kDesktopStateFile));
    DesktopState st = desktop_state_from_bytes(bytes);
    if (st.refresh_token) st.refresh_token = unprotect_token(app, *st.refresh_token);
    return st;
}

fw::Status save_desktop_state(const fw::App& app, const DesktopState& st) {
    std::lock_guard lk(desktop_state_lock());
    DesktopState stored = st;
    if (st.refresh_token) {
        FW_TRY_ASSIGN(std::string sealed, protect_token(app, *st.refresh_token));
        stored.refresh_token = std::move(sealed);
    }
    FW_TRY_ASSIGN(std::string text, desktop_state_to_pretty(stored));
    return write_state_file(app, kDesktopStateFile, text);
}

fw::Status update_desktop_state(const fw::App& app, const std::function<bool(DesktopState&)>& change) {
    std::lock_guard lk(desktop_state_lock());
    FW_TRY_ASSIGN(DesktopState st, load_desktop_state(app));
    if (!change(st)) return fw::ok();
    return save_desktop_state(app, st);
}

fw::Status persist_main_window_size(const fw::App& app, double width, double height) {
    return update_desktop_state(app, [&](DesktopState& st) {
        st.window_width = width;
        st.window_height = height;
        st.window_fullscreen = false;
        st.window_maximized = false;
        return true;
    });
}

fw::Status persist_main_window_maximized(const fw::App& app) {
    return update_desktop_state(app, [](DesktopState& st) {
        if (st.window_maximized == true) return false;
        st.window_maximized = true;
        return true;
    });
}

fw::Status persist_main_window_fullscreen(const fw::App& app, bool fullscreen) {
    return update_desktop_state(app, [&](DesktopState& st) {
        if (st.window_fullscreen == fullscreen) return false;
        st.window_fullscreen = fullscreen;
        return true;
    });
}

std::optional<FloatingBounds> load_window_bounds(const fw::App& app, const std::string& key) {
    auto st = load_desktop_state(app);
    if (!st.ok() || !st->floating_bounds) return std::nullopt;
    auto it = st->floating_bounds->find(key);
    if (it == st->floating_bounds->end()) return std::nullopt;
    return it->second;
}

fw::Status store_window_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds) {
    return update_desktop_state(app, [&](DesktopState& st) {
        if (!st.floating_bounds) st.floating_bounds.emplace();
        auto it = st.floating_bounds->find(key);
        if (it != st.floating_bounds->end() && it->second == bounds) return false;
        (*st.floating_bounds)[key] = bounds;
        return true;
    });
}

fw::Status persist_substack_reconnect_lanes(const fw::App& app, const std::vector<std::string>& lanes) {
    return update_desktop_state(app, [&](DesktopState& st) {
        std::optional<std::vector<std::string>> next;
        if (!lanes.empty()) next = lanes;
        if (st.substack_reconnect_lanes == next) return false;
        st.substack_reconnect_lanes = std::move(next);
        return true;
    });
}

std::string migrate_default_shortcut(const std::optional<std::string>& stored, const std::string& fallback) {
    if (!stored) return fallback;
    constexpr std::string_view kAltShift = "Alt+Shift+";
    if (fallback.rfind(kAltShift, 0) == 0) {
        std::string old = "Mod+Shift+" + fallback.substr(kAltShift.size());
        std::string_view t = trim_space(*stored);
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        bool same = t.size() == old.size();
        for (size_t i = 0; same && i < t.size(); ++i) same = lower(t[i]) == lower(old[i]);
        if (same) return fallback;
    }
    return *stored;
}

}  // namespace ivlo
