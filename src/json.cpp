/*
 * Turns JSON text into values and values into JSON text, with error texts that name what was
 * found, what was expected and the line and column. Reading is by pull: peek() names the next
 * value from its first byte and a matching read consumes it, both moving the one cursor i_. A
 * caller that enters an object or array loops on next_key() or next_element() until the end is
 * reported, because that call also closes the container in depth_ and started_. Writing goes
 * through PrettyWriter, where item() places commas and indentation before a key or value is
 * appended. The codecs at the end add number range checks on top of both.
 */
#include "json.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "fw/codec.hpp"

namespace ivlo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string json_quote(std::string_view raw) {
    std::string s = fw::to_utf8_lossy(raw);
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
    // A float must still look like one when it is read back: 3 becomes 3.0, while 0.5 and 1e+30
    // stay. The n in the search set leaves nan and inf without a suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The "found" half of an error text. Scalars show their value, as in integer `5`, while containers
// give only their kind, which keeps the message short however large they are.
std::string describe_json(const fw::Json& v) {
    switch (v.type()) {
        case fw::Json::value_t::null: return "null";
        case fw::Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case fw::Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case fw::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case fw::Json::value_t::number_float: return fmt::format("floating point `{}`", json_float(v.get<double>()));
        case fw::Json::value_t::string: return "string " + json_quote(v.get_ref<const std::string&>());
        case fw::Json::value_t::array: return "sequence";
        case fw::Json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

fw::Error invalid_type(const fw::Json& v, const char* expected) {
    return fw::Error(invalid_type_text(describe_json(v), expected));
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
    return fw::Error(fw::ErrorKind::Json, fmt::format("{} at line {} column {}", text, line, consumed - line_start));
}

// For faults known only once a token has been read: the position is that of the last consumed
// byte. With nothing consumed there is no such byte, hence column 0.
fw::Error JsonReader::error(const std::string& text) const {
    if (i_ == 0) return fw::Error(fw::ErrorKind::Json, fmt::format("{} at line 1 column 0", text));
    return error_at(i_ - 1, text);
}

// Unlike error(), this points at the next byte that is not blank, and it moves the cursor there.
// If only blanks are left, the position is the end of the text.
fw::Error JsonReader::error_here(const std::string& text) {
    skip_ws();
    if (i_ >= s_.size()) return eof(text.c_str());
    return error_at(i_, text);
}

// The position is the last byte of the text, wherever the cursor stands. Empty text has no last
// byte and is handled apart, as size() - 1 would wrap around.
fw::Error JsonReader::eof(const char* what) const {
    if (s_.empty()) return fw::Error(fw::ErrorKind::Json, fmt::format("{} at line 1 column 0", what));
    return error_at(s_.size() - 1, what);
}

void JsonReader::skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

// Consumes blanks only, so it can be repeated. The kind is a promise from one byte: "txyz" is
// reported as Bool here and fails later in ident().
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

// The cursor must be on the opening bracket, which is stepped over. The depth limit also bounds
// the recursion of read_value() and skip_value(), so deeply nested text ends in an error and not
// in a stack overflow.
fw::Status JsonReader::enter() {
    if (depth_ >= kMaxDepth) return error_at(i_, "recursion limit exceeded");
    ++depth_;
    ++i_;
    // False means that no element has been seen yet, so no comma is expected before the first one.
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

// An empty optional means the closing brace was consumed and the object is finished. Otherwise the
// cursor is just past the colon and the caller must read or skip the value before asking again.
fw::Result<std::optional<std::string>> JsonReader::next_key() {
    FW_TRY_ASSIGN(auto key, next_key_before_colon());
    if (key) FW_TRY(take_colon());
    return key;
}

fw::Status JsonReader::take_colon() {
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing an object");
    if (s_[i_] != ':') return error_at(i_, "expected `:`");
    ++i_;
    // Objects are marked as started here, not when the key is read. Whoever calls
    // next_key_before_colon() directly must therefore call take_colon() next, or the comma before
    // the following key is not asked for.
    started_.back() = true;
    return fw::ok();
}

fw::Result<std::optional<std::string>> JsonReader::next_key_before_colon() {
    skip_ws();
    if (i_ >= s_.size()) return eof("EOF while parsing an object");
    char c = s_[i_];
    // Tested before the comma, so both an empty object and one whose last value was just read can
    // end here. A brace after a comma is caught further down as a trailing comma.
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
    return std::optional<std::string>(std::move(key));
}

// True leaves the cursor before an element that has not been checked: for "[,1]" this returns true
// and the value read that follows reports the comma. False means the bracket was consumed and the
// container closed.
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

// The cursor must be past the opening quote; the closing quote is consumed on success. The result
// is the decoded text, without quotes or escapes.
fw::Result<std::string> JsonReader::string_body() {
    std::string out;
    for (;;) {
        if (i_ >= s_.size()) return eof("EOF while parsing a string");
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return out;
        }
        if (c == '\\') {
            const char* p = s_.data() + i_ + 1;
            const auto fault = fw::decode_json_escape(p, s_.data() + s_.size(), out, fw::LoneSurrogates::Refuse);
            // The cursor takes over the decoder's place before the fault is looked at, so the
            // errors below are placed by where decoding stopped. There error() names the last byte
            // consumed and error_at(i_) the byte after it.
            i_ = static_cast<size_t>(p - s_.data());
            switch (fault) {
                case fw::EscapeFault::None: continue;
                case fw::EscapeFault::End: return eof("EOF while parsing a string");
                case fw::EscapeFault::BadEscape:
                case fw::EscapeFault::BadHex: return error_at(i_, "invalid escape");
                case fw::EscapeFault::LoneTrailing: return error("lone trailing surrogate in hex escape");
                case fw::EscapeFault::UnpairedLeading: return error_at(i_, "unexpected end of hex escape");
                case fw::EscapeFault::LoneLeading: return error("lone leading surrogate in hex escape");
            }
        }
        if (c < 0x20) return error_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
        // Whole UTF-8 sequences are copied at once; a length of 0 is refused, which also keeps the
        // loop from standing still.
        size_t n = fw::utf8_at(s_, i_);
        if (n == 0) return error_at(i_, "invalid unicode code point");
        out.append(s_.substr(i_, n));
        i_ += n;
    }
}

// Call only after peek() has reported a number, since the first byte is read without a bounds
// check. The text is checked against the JSON grammar first and converted afterwards.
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
        // A zero may not lead other digits: 0 and 0.5 pass, 01 fails at the 1.
        if (i_ < s_.size() && is_digit(s_[i_])) return error_at(i_, "invalid number");
    } else if (is_digit(s_[i_])) {
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
        return error_at(i_, "invalid number");
    }
    bool is_float = false;
    // At least one digit must follow a decimal point or an exponent: "1." at the end of the text
    // is an EOF error, "1.x" an invalid number.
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
            // Tested before multiplying, so mag never wraps. With mag at 1844674407370955161, a
            // next digit 5 still fits and gives UINT64_MAX, while for 6 the bound drops to
            // 1844674407370955160 and the number overflows.
            if (mag > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        if (!overflow && !neg) return Number{Number::Type::U64, mag, 0, 0};
        if (!overflow && neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
            // The magnitude of INT64_MIN is one more than INT64_MAX and has no positive int64_t,
            // so it cannot be made by negating and is given directly.
            int64_t v = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
            if (v == 0) return Number{Number::Type::U64, 0, 0, 0};  // "-0" is the integer 0
            return Number{Number::Type::I64, 0, v, 0};
        }
    }
    // The C locale, whatever the process's locale says about decimal points.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // No end pointer is needed, as the lexeme has already passed the grammar above. A value too
    // large for a double, such as 1e400, comes back infinite and is refused; one too small is
    // accepted as whatever strtod_l rounds it to.
    double v = strtod_l(lexeme.c_str(), nullptr, c_locale);
    if (std::isinf(v)) return error("number out of range");
    return Number{Number::Type::F64, 0, 0, v};
}

// Comparing byte by byte puts the error on the first wrong byte: "nux" fails at the x. What
// follows the word is not looked at, so the x of "nullx" is left for the next call to refuse.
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
        case Number::Type::U64: return describe_json(fw::Json(n.u));
        case Number::Type::I64: return describe_json(fw::Json(n.i));
        default: return describe_json(fw::Json(n.f));
    }
}

// Must be called while the wrong value is still unread. A scalar is consumed so that the text can
// show it and the position is its last byte: "ab" in quotes, read as u64, fails at column 4. If
// the value is itself malformed, that syntax error is returned instead.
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
            found = describe_json(fw::Json(std::move(*str)));
            break;
        }
        // Containers are named at their opening bracket, not read.
        case Kind::Array: return error_at(i_, invalid_type_text("sequence", expected));
        case Kind::Object: return error_at(i_, invalid_type_text("map", expected));
    }
    return error(invalid_type_text(found, expected));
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

// Integers are accepted too; beyond 2^53 the conversion may round them.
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
    // -0 passes, as number() makes it an unsigned 0. Negative integers are an invalid value, and
    // anything held as a float is an invalid type: 2.0, but also 18446744073709551616, which is
    // too large for 64 bits.
    if (n.type == Number::Type::U64) return n.u;
    if (n.type == Number::Type::I64) return error(fmt::format("invalid value: {}, expected u64", describe_scalar(n)));
    return error(invalid_type_text(describe_scalar(n), "u64"));
}

// On false nothing but blanks has been consumed, so the caller can go on to read the value as
// another type.
fw::Result<bool> JsonReader::take_null() {
    FW_TRY_ASSIGN(Kind k, peek());
    if (k != Kind::Null) return false;
    FW_TRY(ident("null"));
    return true;
}

// Skipped values are parsed in full and the result dropped, so bad escapes, numbers or nesting
// inside them are still errors.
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
                // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2.
                o[*key] = std::move(v);
            }
        }
    }
    return fw::Json(nullptr);
}

// Call after the last value; reading a value does not look past it. In "1 2" the first read
// succeeds and the error here falls on the 2.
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
    // A value that follows its key stays on the same line; the key has already been counted and
    // given its comma and indentation.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    // The count goes up even for the first item, which gets no comma; close() uses it to tell an
    // empty container from a filled one.
    if (counts_.back()++ > 0) out_ += ',';
    if (compact_) return;
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
}

void PrettyWriter::open(char c) {
    // Must come before the push, so that the bracket is separated and indented as an item of the
    // parent and not of itself.
    item();
    out_ += c;
    counts_.push_back(0);
}

void PrettyWriter::close(char c) {
    size_t n = counts_.back();
    // Popped before indenting, so the closing bracket lines up with the parent's level. An empty
    // container stays on one line as {} or []. There must be an open container, as back() on an
    // empty list is undefined.
    counts_.pop_back();
    if (n > 0 && !compact_) {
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
    out_ += compact_ ? ":" : ": ";
    // Makes the next item() call skip its separator, so a key must be followed by exactly one
    // value or container.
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
    // JSON has no notation for infinities or NaN, so they are written as null.
    out_ += std::isfinite(d) ? json_float(d) : "null";
    return *this;
}
PrettyWriter& PrettyWriter::value(uint64_t u) {
    item();
    out_ += std::to_string(u);
    return *this;
}
PrettyWriter& PrettyWriter::value(int64_t i) {
    item();
    out_ += std::to_string(i);
    return *this;
}
PrettyWriter& PrettyWriter::null() {
    item();
    out_ += "null";
    return *this;
}

// ---- records ----

std::string detail::short_array_text(size_t length, const char* expected, size_t fields) {
    return fmt::format("invalid length {}, expected {} with {} elements", length, expected, fields);
}

std::string detail::long_array_text(size_t length) {
    return fmt::format("invalid length {}, expected fewer elements in array", length);
}

// ---- codecs ----

fw::Status F64Codec::write(PrettyWriter& w, const Value& v, const std::string& where) {
    // Refused before the writer sees it, because value(double) would turn it into null without an
    // error; where goes into the text to name the place.
    if (!std::isfinite(v)) return fw::Error(where + " is not a finite number");
    w.value(v);
    return fw::ok();
}

fw::Result<I64Codec::Value> I64Codec::read(JsonReader& r) {
    FW_TRY_ASSIGN(JsonReader::Kind k, r.peek());
    if (k != JsonReader::Kind::Number) return r.invalid_type("i64");
    FW_TRY_ASSIGN(fw::Json v, r.read_value());
    // The number has been consumed by now, so the error falls on its last byte. This also refuses
    // 5.0 and integers too large for 64 bits, which arrive as floats.
    if (v.is_number_float()) return r.error(invalid_type_text(describe_json(v), "i64"));
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // The reader returns non-negative integers as unsigned, so 9223372036854775808 arrives
        // intact but is one above INT64_MAX and must be refused before the cast.
        if (u > static_cast<uint64_t>(INT64_MAX))
            return r.error(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
}

}  // namespace ivlo
