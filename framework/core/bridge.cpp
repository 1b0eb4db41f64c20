#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fw/backend.hpp"
#include "fw/codec.hpp"

namespace fw {

#include "bridge_js.inc"

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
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
// ---- the wire form ----
//
// Our own reader and writer for the bridge's JSON text: the general-purpose
// library is several times slower on megabyte strings and refuses lone
// surrogates. The page's JSON.stringify writes a lone UTF-16 surrogate as an
// escape (\ud800); UTF-8 cannot hold it, so on the host it lives in a string
// as its three-byte generalised UTF-8 form (ED A0 80) and goes back out as the
// same escape.

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes a JSON string holds as they are: 0x20..0x7F but '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = c != '"' && c != '\\';
    return t;
}();

// Skips plain ASCII that needs no escape (0x20..0x7F but '"' and '\\') eight
// bytes at a time: megabyte strings are mostly that, and a byte-wise loop is
// what the reader and the writer spend their time in.
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        // A high bit left marks a control character, a quote, a backslash
        // or a non-ASCII byte.
        uint64_t special = ((w - ones * 0x20) | (quote - ones) | (slash - ones)) & ~w;
        special |= w;  // non-ASCII
        special &= highs;
        // The subtractions can borrow into the next byte only above a byte
        // that already matched, so the lowest marked byte is exact.
        if (special) return p + (__builtin_ctzll(special) >> 3);
        p += 8;
    }
    while (p < end && kPlain[*p]) ++p;
    return p;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    ptrdiff_t left = end - p;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !is_cont(p[1]) || !is_cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

Error too_large() {
    return Error(ErrorKind::TooLarge, fmt::format("bridge message larger than {} MiB", kBridgeMaxBytes >> 20));
}

Error too_deep() {
    return Error(ErrorKind::TooLarge, fmt::format("bridge message nested deeper than {} levels", kBridgeMaxDepth));
}

// from_chars reports overflow and underflow alike. Whether the number's first
// significant digit stands left of the point tells them apart: an overflow
// has no double (the page would read Infinity, which JSON cannot carry back);
// an underflow is the zero the page's own reader makes of it.
bool underflows(const char* b, const char* e) {
    if (b < e && *b == '-') ++b;
    int64_t integer_digits = 0, zeros_after_point = 0;
    bool point = false, significant = false;
    for (; b < e && *b != 'e' && *b != 'E'; ++b) {
        if (*b == '.') {
            point = true;
            continue;
        }
        if (!significant && *b == '0') {
            if (point) ++zeros_after_point;
            continue;
        }
        significant = true;
        if (!point) ++integer_digits;
    }
    int64_t exponent = 0;
    if (b < e) {
        ++b;
        bool negative = b < e && *b == '-';
        if (b < e && (*b == '-' || *b == '+')) ++b;
        for (; b < e; ++b) exponent = std::min<int64_t>(exponent * 10 + (*b - '0'), int64_t(1) << 40);
        if (negative) exponent = -exponent;
    }
    int64_t magnitude = (integer_digits > 0 ? integer_digits : -zeros_after_point) + exponent;
    return !significant || magnitude <= 0;
}

class Reader {
  public:
    // `depth` is how deep the text's value already sits in the message.
    Reader(const char* text, size_t size, size_t depth = 0)
        : p_(reinterpret_cast<const unsigned char*>(text)), end_(p_ + size), depth_(depth) {}

    Result<Json> read() {
        Json root;
        Open open;  // containers being filled, innermost last
        Json* slot = &root;
        for (;;) {
            // One value into *slot; a container that opens moves into it.
            space();
            if (p_ == end_) return bad("unexpected end");
            unsigned char c = *p_;
            if (c == '{' || c == '[') {
                if (depth_ + open.size() >= kBridgeMaxDepth) return too_deep();
                ++p_;
                // Made by type: the library's object() and array() go through
                // its initializer-list constructor.
                *slot = Json(c == '{' ? Json::value_t::object : Json::value_t::array);
                space();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    open.push_back(slot);
                    if (!next_slot(*slot, &slot)) return bad("invalid member");
                    continue;
                }
            } else if (c == '"') {
                std::string s;
                if (!string(s)) return bad("invalid string");
                *slot = std::move(s);
            } else if (!literal_or_number(*slot)) {
                return bad(out_of_range_ ? "number out of range" : "invalid value");
            }
            // Then close what is complete and find the next slot.
            for (;;) {
                space();
                if (open.empty()) {
                    if (p_ != end_) return bad("text after the value");
                    return root;
                }
                Json* top = open.back();
                if (p_ == end_) return bad("unexpected end");
                if (*p_ == ',') {
                    ++p_;
                    if (!next_slot(*top, &slot)) return bad("invalid member");
                    break;
                }
                if (*p_ == (top->is_array() ? ']' : '}')) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                return bad("expected ',' or the container's end");
            }
        }
    }

    // The page's own message as its bridge writes it, {"s":…,"cmd":…,"payload":…}
    // with no white space: the two strings and the payload are read straight
    // into their places. Anything else answers false, for the general reader.
    bool envelope(std::optional<std::string>& secret, std::optional<std::string>& command, Json& payload) {
        static constexpr std::string_view kOpen = "{\"s\":";
        if (end_ - p_ < 2 || end_[-1] != '}' || !word(kOpen.data(), kOpen.size())) return false;
        if (p_ == end_ || *p_ != '"' || !string(reuse(secret))) return false;
        return after_secret(command, payload);
    }

    // The same for a message whose secret is already known to be `secret`:
    // its bytes stand unescaped right after the opening, so they are compared
    // in place instead of read. Anything else answers false.
    bool envelope_with(const std::string& secret, std::optional<std::string>& command, Json& payload) {
        static constexpr std::string_view kOpen = "{\"s\":\"";
        const size_t n = secret.size();
        if (n == 0 || size_t(end_ - p_) < kOpen.size() + n + 2 || end_[-1] != '}') return false;
        if (!word(kOpen.data(), kOpen.size())) return false;
        // Every byte is looked at, whatever the first difference: the time
        // tells nothing of how much of the secret a guess had right.
        uint64_t diff = 0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, p_ + i, 8);
            std::memcpy(&b, secret.data() + i, 8);
            diff |= a ^ b;
        }
        for (; i < n; ++i) diff |= uint64_t(p_[i] ^ static_cast<unsigned char>(secret[i]));
        if (diff != 0 || p_[n] != '"') return false;
        p_ += n + 1;
        return after_secret(command, payload);
    }

  private:
    bool after_secret(std::optional<std::string>& command, Json& payload) {
        static constexpr std::string_view kCmd = ",\"cmd\":", kPayload = ",\"payload\":";
        if (!word(kCmd.data(), kCmd.size()) || p_ == end_ || *p_ != '"' || !string(reuse(command))) return false;
        if (!word(kPayload.data(), kPayload.size())) return false;
        // The payload runs to the closing brace; a member after it (a repeated
        // key, say) makes the payload's reader stop short, and the general
        // reader decides.
        Reader inner(reinterpret_cast<const char*>(p_), size_t(end_ - 1 - p_), 1);
        auto v = inner.read();
        if (!v.ok()) return false;
        payload = std::move(v.value());
        return true;
    }

    // An empty string that keeps the buffer it had.
    static std::string& reuse(std::optional<std::string>& s) {
        if (!s) return s.emplace();
        s->clear();
        return *s;
    }

    // A stack of open containers; a message nests only a few deep, so the
    // first levels need no allocation.
    class Open {
      public:
        bool empty() const { return n_ == 0; }
        size_t size() const { return n_; }
        Json* back() const { return n_ <= kInline ? inline_[n_ - 1] : more_.back(); }
        void push_back(Json* j) {
            if (n_ < kInline) inline_[n_] = j;
            else more_.push_back(j);
            ++n_;
        }
        void pop_back() {
            if (n_ > kInline) more_.pop_back();
            --n_;
        }

      private:
        static constexpr size_t kInline = 16;
        Json* inline_[kInline];
        std::vector<Json*> more_;
        size_t n_ = 0;
    };

    Error bad(const char* what) const {
        return Error(fmt::format("invalid JSON text: {} at byte {}", what, size_t(p_ - begin_)));
    }

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The next element of an array, or the value of the next member of an
    // object (its key read here). Earlier elements may move; containers
    // further out do not while this one is open.
    bool next_slot(Json& container, Json** slot) {
        if (container.is_array()) {
            *slot = &container.get_ref<Json::array_t&>().emplace_back();
            return true;
        }
        space();
        std::string key;
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        auto& members = container.get_ref<Json::object_t&>();
        // A key after the last one in order goes in at the end without a
        // search: pages mostly write their keys in that order.
        if (members.empty() || members.rbegin()->first < key) {
            *slot = &members.emplace_hint(members.end(), std::move(key), nullptr)->second;
            return true;
        }
        Json& v = members[std::move(key)];
        v = Json();  // a repeated key: the last one counts
        *slot = &v;
        return true;
    }

    bool string(std::string& out) {
        ++p_;  // the opening quote
        const unsigned char* run = p_;
        while (p_ < end_) {
            p_ = skip_plain(p_, end_);
            if (p_ == end_) break;
            unsigned char c = *p_;
            if (c >= 0x80) {
                size_t n = utf8_length(p_, end_);
                if (!n) return false;
                p_ += n;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), size_t(p_ - run));
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\') return false;
            const char* q = reinterpret_cast<const char*>(p_ + 1);
            const auto* end = reinterpret_cast<const char*>(end_);
            if (decode_json_escape(q, end, out, LoneSurrogates::Keep) != EscapeFault::None) return false;
            p_ = reinterpret_cast<const unsigned char*>(q);
            run = p_;
        }
        return false;
    }

    bool word(const char* w, size_t n) {
        if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool literal_or_number(Json& out) {
        if (*p_ == 't') return word("true", 4) ? (out = true, true) : false;
        if (*p_ == 'f') return word("false", 5) ? (out = false, true) : false;
        if (*p_ == 'n') return word("null", 4) ? (out = nullptr, true) : false;
        const unsigned char* from = p_;
        auto digits = [&] {
            const unsigned char* d = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ > d;
        };
        bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ < end_ && *p_ == '0') ++p_;
        else if (!digits()) return false;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            integral = false;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        const char* b = reinterpret_cast<const char*>(from);
        const char* e = reinterpret_cast<const char*>(p_);
        if (integral) {
            if (negative) {
                int64_t v = 0;
                if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return out = v, true;
            } else {
                uint64_t v = 0;
                if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return out = v, true;
            }
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ptr != e) return false;
        if (r.ec == std::errc::result_out_of_range) {
            if (!underflows(b, e)) return !(out_of_range_ = true);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        out = d;
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    const unsigned char* begin_ = p_;
    size_t depth_;
    bool out_of_range_ = false;
};

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
            case Json::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const auto& e : v.get_ref<const Json::array_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    value(e);
                }
                out_ += ']';
                break;
            }
            case Json::value_t::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    string(k);
                    out_ += ':';
                    value(e);
                }
                out_ += '}';
                break;
            }
            case Json::value_t::null: out_ += "null"; break;
            case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: integer(v.get<int64_t>()); break;
            case Json::value_t::number_unsigned: integer(v.get<uint64_t>()); break;
            default:
                // Floats (and the rest) as the library writes them; its writer
                // reads the locale when made, so only a value that needs it makes one.
                if (!numbers_)
                    numbers_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', Json::error_handler_t::replace);
                numbers_->dump(v, false, false, 0);
        }
    }

  private:
    template <typename N>
    void integer(N n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, size_t(r.ptr - buf));
    }

    void string(const std::string& s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        // Keys and short values are mostly plain: one look at each byte.
        if (s.size() < 16) {
            bool plain = true;
            for (const unsigned char* q = p; q < end; ++q) plain &= kPlain[*q];
            if (plain) {
                out_ += '"';
                out_.append(s);
                out_ += '"';
                return;
            }
        }
        out_ += '"';
        const unsigned char* run = p;
        auto flush = [&] { out_.append(reinterpret_cast<const char*>(run), size_t(p - run)); };
        while (p < end) {
            p = skip_plain(p, end);
            if (p == end) break;
            unsigned char c = *p;
            if (c >= 0x80) {
                if (size_t n = utf8_length(p, end)) {
                    p += n;
                    continue;
                }
            }
            flush();
            char esc[8];
            if (c == 0xED && end - p >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && is_cont(p[2])) {
                unsigned u = 0xD000 | ((unsigned(p[1]) & 0x3F) << 6) | (unsigned(p[2]) & 0x3F);
                std::snprintf(esc, sizeof esc, "\\u%04x", u);
                out_ += esc;
                p += 3;
            } else if (c >= 0x80) {
                out_ += "\xEF\xBF\xBD";  // not text: U+FFFD
                ++p;
            } else {
                switch (c) {
                    case '"': out_ += "\\\""; break;
                    case '\\': out_ += "\\\\"; break;
                    case '\b': out_ += "\\b"; break;
                    case '\f': out_ += "\\f"; break;
                    case '\n': out_ += "\\n"; break;
                    case '\r': out_ += "\\r"; break;
                    case '\t': out_ += "\\t"; break;
                    default: std::snprintf(esc, sizeof esc, "\\u%04x", c); out_ += esc;
                }
                ++p;
            }
            run = p;
        }
        flush();
        out_ += '"';
    }

    std::string& out_;
    std::optional<nlohmann::detail::serializer<Json>> numbers_;
};
}  // namespace

Result<Json> parse_bridge_text(const char* text, size_t size) {
    if (size > kBridgeMaxBytes) return too_large();
    try {
        return Reader(text, size).read();
    } catch (const std::exception& e) { return Error(e.what()); }
}

Status parse_bridge_message(const char* text, size_t size, BridgeMessage& m) {
    if (size > kBridgeMaxBytes) {
        m.secret.reset();
        m.command.reset();
        m.payload = Json();
        return too_large();
    }
    try {
        if (Reader(text, size).envelope(m.secret, m.command, m.payload)) return ok();
        m.secret.reset();
        m.command.reset();
        m.payload = Json();
        auto parsed = Reader(text, size).read();
        if (!parsed.ok()) return parsed.error();
        Json& msg = parsed.value();
        if (!msg.is_object()) return Error("invalid JSON text: not an object");
        if (auto s = msg.find("s"); s != msg.end() && s->is_string()) m.secret = std::move(s->get_ref<std::string&>());
        if (auto c = msg.find("cmd"); c != msg.end() && c->is_string())
            m.command = std::move(c->get_ref<std::string&>());
        if (auto p = msg.find("payload"); p != msg.end()) m.payload = std::move(*p);
        return ok();
    } catch (const std::exception& e) {
        m.secret.reset();
        m.command.reset();
        m.payload = Json();
        return Error(e.what());
    }
}

Result<BridgeMessage> parse_bridge_message(const char* text, size_t size) {
    BridgeMessage m;
    if (auto st = parse_bridge_message(text, size, m); !st.ok()) return st.error();
    return m;
}

namespace {
bool same_secret(const std::string& a, const std::string& b) {
    if (a.empty() || a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
}  // namespace

Status accept_bridge_message(const char* text, size_t size, const std::string& secret, BridgeMessage& m) {
    // The page's own bridge writes its secret as it holds it: compared where
    // it stands, it is neither copied out nor read as a string first.
    if (size <= kBridgeMaxBytes && !secret.empty()) {
        try {
            if (Reader(text, size).envelope_with(secret, m.command, m.payload)) {
                if (!m.secret) m.secret.emplace();
                m.secret->assign(secret);
                return ok();
            }
        } catch (const std::exception&) {
            // The general path below reads it again and gives the error.
        }
    }
    if (auto st = parse_bridge_message(text, size, m); !st.ok()) {
        if (st.error().is(ErrorKind::TooLarge)) return st;
        return Error(kInvalidBridgeMessage);
    }
    // Frames other than our own top frame can post here too; only the
    // secret held by our script's closure tells them apart.
    if (!m.secret || !same_secret(secret, *m.secret)) return Error(ErrorKind::Denied, kInvalidBridgeMessage);
    if (!m.command) return Error(kInvalidBridgeMessage);
    return ok();
}

namespace {
// The text's size as far as a bounded look at the value tells, so that a large
// answer is written into one buffer instead of growing through copies.
size_t size_hint(const Json& v, int& budget) {
    if (--budget < 0) return 0;
    switch (v.type()) {
        case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            size_t n = 2;
            for (const auto& e : v.get_ref<const Json::array_t&>()) {
                if (budget < 0) break;
                n += 1 + size_hint(e, budget);
            }
            return n;
        }
        case Json::value_t::object: {
            size_t n = 2;
            for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
                if (budget < 0) break;
                n += k.size() + 4 + size_hint(e, budget);
            }
            return n;
        }
        default: return 8;
    }
}
}  // namespace

void bridge_text(std::string& out, const Json& value, std::string_view prefix, std::string_view suffix) {
    out.clear();
    int budget = 256;
    out.reserve(prefix.size() + suffix.size() + size_hint(value, budget) + 16);
    out.append(prefix);
    Writer(out).value(value);
    out.append(suffix);
}

std::string bridge_text(const Json& value, std::string_view prefix, std::string_view suffix) {
    std::string out;
    bridge_text(out, value, prefix, suffix);
    return out;
}

namespace {
// Deeper than this the library's own destructor takes over: it needs no stack.
constexpr int kLetGoDepth = 32;

void let_go(Json& v, int depth) {
    if (v.is_object()) {
        auto& members = v.get_ref<Json::object_t&>();
        if (depth < kLetGoDepth)
            for (auto& [key, member] : members)
                if (member.is_structured()) let_go(member, depth + 1);
        members.clear();
    } else if (v.is_array()) {
        auto& elements = v.get_ref<Json::array_t&>();
        if (depth < kLetGoDepth)
            for (auto& element : elements)
                if (element.is_structured()) let_go(element, depth + 1);
        elements.clear();
    }
}
}  // namespace

void let_go(Json& value) { let_go(value, 0); }

std::string bridge_init_script(const std::string& window_label, const std::string& webview_label,
                               const std::string& secret) {
    std::string s = kBridgeJs;
    replace_all(s, "@@SECRET@@", js_escape(secret));
    replace_all(s, "@@WINDOW_LABEL@@", js_escape(window_label));
    replace_all(s, "@@WEBVIEW_LABEL@@", js_escape(webview_label));
    return s;
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
        if (n <= 0) fatal("no randomness from the kernel");
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : buf) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string random_secret() { return random_hex(32); }

}  // namespace fw
