// JSON as the host reads and writes it: a strict pull reader whose error texts name
// line and column, the pretty writer of the state files, and records described once as
// tables of fields that the reader, the pretty writer and the command form all walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fw/result.hpp"
#include "fw/types.hpp"

namespace ivlo {

// A strict pull reader: exactly the JSON grammar in UTF-8, nesting at most 128
// deep. Error texts name line and column ("expected `:` at line 1 column 9").
class JsonReader {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : s_(text) {}

    // The kind of the next value (white space skipped); an error at the end.
    fw::Result<Kind> peek();
    // An object: begin_object, then next_key (which also takes the colon)
    // until it answers none. An array: begin_array, then next_element while true.
    fw::Status begin_object();
    fw::Result<std::optional<std::string>> next_key();
    // The key alone, then its colon: a reader that refuses a key names the place right after it.
    fw::Result<std::optional<std::string>> next_key_before_colon();
    fw::Status take_colon();
    fw::Status begin_array();
    fw::Result<bool> next_element();

    // Typed values; a value of another kind is "invalid type: <found>, expected <expected>".
    fw::Result<std::string> read_string(const char* expected = "a string");
    fw::Result<bool> read_bool(const char* expected = "a boolean");
    fw::Result<double> read_f64();
    fw::Result<uint64_t> read_u64();
    // Takes a null when one comes next.
    fw::Result<bool> take_null();
    fw::Status skip_value();
    // Any value; a key given twice keeps its last value.
    fw::Result<fw::Json> read_value();
    // Nothing but white space may follow.
    fw::Status finish();

    // `text` with the position after the last byte read.
    fw::Error error(const std::string& text) const;
    // `text` at the next byte after white space (where a value would begin).
    fw::Error error_here(const std::string& text);
    // invalid_type_text of the next value, consuming a scalar.
    fw::Error invalid_type(const char* expected);

  private:
    struct Number {
        enum class Type { U64, I64, F64 } type;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };
    void skip_ws();
    fw::Error error_at(size_t index, const std::string& text) const;
    fw::Error eof(const char* what) const;
    fw::Result<std::string> string_body();
    fw::Result<Number> number();
    fw::Status ident(std::string_view word);
    fw::Status enter();
    std::string describe_scalar(const Number& n) const;

    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 0;
    // Per open container: whether a member or element has been read.
    std::vector<bool> started_;
};

fw::Result<fw::Json> parse_json_value(std::string_view text);

// The pretty form: two-space indent, "key": value, {} and [] when empty, no final newline;
// or the compact form, without any white space.
class PrettyWriter {
  public:
    enum Style { Pretty, Compact };
    explicit PrettyWriter(Style style = Pretty) : compact_(style == Compact) {}
    PrettyWriter& begin_object();
    PrettyWriter& end_object();
    PrettyWriter& begin_array();
    PrettyWriter& end_array();
    PrettyWriter& key(std::string_view k);
    PrettyWriter& value(std::string_view s);
    PrettyWriter& value(bool b);
    PrettyWriter& value(double d);  // finite only
    PrettyWriter& value(uint64_t u);
    PrettyWriter& value(int64_t i);
    PrettyWriter& null();
    std::string take() { return std::move(out_); }

  private:
    void item();
    void open(char c);
    void close(char c);
    std::string out_;
    std::vector<size_t> counts_;
    bool after_key_ = false;
    bool compact_ = false;
};

// A JSON text literal with standard escaping.
std::string json_quote(std::string_view s);
// Shortest form that reads back to the same value, always with a fraction or exponent.
std::string json_float(double d);

// How the readers name a value they did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const fw::Json& v);
// "invalid type: <found>, expected <expected>": the one wording of every reader.
std::string invalid_type_text(std::string_view found, std::string_view expected);
// That text as the error of a value of the wrong type.
fw::Error invalid_type(const fw::Json& v, const char* expected);

// ---- records as tables of fields ----
//
// A record's members are listed once, each with its key and the codec of its value:
//   constexpr Field<R> kFields[] = {field<&R::member, TextCodec>("key"), ...};
// A std::optional member reads null as absent and is left out (or written null) when absent;
// any other member is always written and refuses null. The table's order is the writer's key
// order and the array form's element order.

// Whether a key may be missing from the object form, and whether the array form may end
// before the field.
enum class Need {
    Default,   // may be missing, and an array may end here
    Optional,  // may be missing from an object; an array must hold it
    Required,  // "missing field `x`"
};
// How an absent std::optional member is written.
enum class Absent { Omit, Null };

template <class Record>
struct Field {
    std::string_view key;
    // Reads the value after the key into the record.
    fw::Status (*read)(JsonReader& r, Record& rec);
    // False for a std::optional member that holds nothing.
    bool (*present)(const Record& rec);
    // Writes the value of a present member; `where` names it in errors.
    fw::Status (*write)(PrettyWriter& w, const Record& rec, const std::string& where);
    // Sets the key in the command form when present (and the codec has a command form).
    void (*put)(fw::Json& j, std::string_view key, const Record& rec);
    Need need = Need::Default;
    Absent absent = Absent::Omit;
};

namespace detail {
template <class M>
struct Member;
template <class R, class T>
struct Member<T R::*> {
    using record = R;
    using type = T;
};
template <class C>
constexpr bool in_command_form() {
    if constexpr (requires { C::kInCommandForm; }) return C::kInCommandForm;
    else return true;
}
}  // namespace detail

template <auto M, class Codec>
constexpr Field<typename detail::Member<decltype(M)>::record> field(std::string_view key, Need need = Need::Default,
                                                                    Absent absent = Absent::Omit) {
    using R = typename detail::Member<decltype(M)>::record;
    using T = typename detail::Member<decltype(M)>::type;
    constexpr bool optional = !std::is_same_v<T, typename Codec::Value>;
    static_assert(!optional || std::is_same_v<T, std::optional<typename Codec::Value>>, "member and codec differ");
    return {
        key,
        [](JsonReader& r, R& rec) -> fw::Status {
            if constexpr (optional) {
                FW_TRY_ASSIGN(bool null, r.take_null());
                if (null) {
                    (rec.*M).reset();
                    return fw::ok();
                }
            }
            FW_TRY_ASSIGN(typename Codec::Value v, Codec::read(r));
            rec.*M = std::move(v);
            return fw::ok();
        },
        [](const R& rec) {
            if constexpr (optional) return (rec.*M).has_value();
            else return true;
        },
        [](PrettyWriter& w, const R& rec, const std::string& where) -> fw::Status {
            if constexpr (optional) return Codec::write(w, *(rec.*M), where);
            else return Codec::write(w, rec.*M, where);
        },
        [](fw::Json& j, std::string_view k, const R& rec) {
            if constexpr (detail::in_command_form<Codec>()) {
                if constexpr (optional) j[std::string(k)] = Codec::json(*(rec.*M));
                else j[std::string(k)] = Codec::json(rec.*M);
            }
        },
        need,
        absent,
    };
}

// How a record's value is read besides its fields.
struct RecordRules {
    // What a value of another kind is expected as: "struct DesktopState".
    const char* expected;
    // Also read from an array of the values in the table's order.
    bool array_form = false;
    // A key given twice is refused right after the key, not after its colon.
    bool duplicate_at_key = false;
    // Elements past the last field are counted ("invalid length 10, expected fewer elements in
    // array", after the array), not refused where the first stands ("trailing characters").
    bool count_extra_elements = false;
};

namespace detail {

template <class Record>
fw::Result<Record> read_object(JsonReader& r, std::span<const Field<Record>> fields, const RecordRules& rules) {
    FW_TRY(r.begin_object());
    Record rec{};
    std::vector<bool> seen(fields.size());
    for (;;) {
        FW_TRY_ASSIGN(auto key, r.next_key_before_colon());
        if (!key) break;
        size_t i = 0;
        while (i < fields.size() && fields[i].key != *key) ++i;
        const bool twice = i < fields.size() && seen[i];
        if (twice && rules.duplicate_at_key) return r.error("duplicate field `" + *key + "`");
        FW_TRY(r.take_colon());
        if (twice) return r.error("duplicate field `" + *key + "`");
        if (i == fields.size()) {
            FW_TRY(r.skip_value());
            continue;
        }
        seen[i] = true;
        FW_TRY(fields[i].read(r, rec));
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].need == Need::Required)
            return r.error("missing field `" + std::string(fields[i].key) + "`");
    return rec;
}

std::string short_array_text(size_t length, const char* expected, size_t fields);
std::string long_array_text(size_t length);

template <class Record>
fw::Result<Record> read_array(JsonReader& r, std::span<const Field<Record>> fields, const RecordRules& rules) {
    FW_TRY(r.begin_array());
    Record rec{};
    const size_t n = fields.size();
    for (size_t i = 0; i < n; ++i) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) {
            // Fields with a default take it; the first one without reports the length.
            size_t j = i;
            while (j < n && fields[j].need == Need::Default) ++j;
            if (j == n) return rec;
            return r.error(short_array_text(j, rules.expected, n));
        }
        FW_TRY(fields[i].read(r, rec));
    }
    size_t length = n;
    for (;;) {
        FW_TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        if (!rules.count_extra_elements) return r.error_here("trailing characters");
        FW_TRY(r.skip_value());
        ++length;
    }
    if (length > n) return r.error(long_array_text(length));
    return rec;
}

}  // namespace detail

// A record at the reader's position: unknown keys skipped, a key given twice refused, a
// required key missing is "missing field `x`". A value of another kind is
// "invalid type: ..., expected <rules.expected>".
template <class Record>
fw::Result<Record> read_record(JsonReader& r, std::span<const Field<Record>> fields, const RecordRules& rules) {
    FW_TRY_ASSIGN(JsonReader::Kind kind, r.peek());
    if (kind == JsonReader::Kind::Object) return detail::read_object(r, fields, rules);
    if (kind == JsonReader::Kind::Array && rules.array_form) return detail::read_array(r, fields, rules);
    return r.invalid_type(rules.expected);
}

// The record as an object, in the table's order. Errors name each value by its key,
// or by `where` for all of them when given (a record nested under another's key).
template <class Record>
fw::Status write_record(PrettyWriter& w, const Record& rec, std::span<const Field<Record>> fields,
                        const std::string* where = nullptr) {
    w.begin_object();
    for (const auto& f : fields) {
        if (!f.present(rec)) {
            if (f.absent == Absent::Null) w.key(f.key).null();
            continue;
        }
        w.key(f.key);
        FW_TRY(f.write(w, rec, where ? *where : std::string(f.key)));
    }
    w.end_object();
    return fw::ok();
}

template <class Record>
fw::Json record_to_json(const Record& rec, std::span<const Field<Record>> fields) {
    fw::Json j = fw::Json::object();
    for (const auto& f : fields)
        if (f.present(rec)) f.put(j, f.key, rec);
    return j;
}

// A whole text: one record, then nothing but white space.
template <class Record>
fw::Result<Record> parse_record(std::string_view text, std::span<const Field<Record>> fields,
                                const RecordRules& rules) {
    JsonReader r(text);
    FW_TRY_ASSIGN(Record rec, read_record(r, fields, rules));
    FW_TRY(r.finish());
    return rec;
}

// The compact form: no white space at all.
template <class Record>
fw::Result<std::string> compact_record(const Record& rec, std::span<const Field<Record>> fields) {
    PrettyWriter w(PrettyWriter::Compact);
    FW_TRY(write_record(w, rec, fields));
    return w.take();
}

// A record as the value of another's field.
template <class Record, const auto& Fields, const RecordRules& Rules>
struct RecordCodec {
    using Value = Record;
    static constexpr std::span<const Field<Record>> kFields{Fields};
    static fw::Result<Value> read(JsonReader& r) { return read_record(r, kFields, Rules); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) { return write_record(w, v, kFields); }
    static fw::Json json(const Value& v) { return record_to_json(v, kFields); }
};

// ---- codecs of the values ----

struct TextCodec {
    using Value = std::string;
    static fw::Result<Value> read(JsonReader& r) { return r.read_string(); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.value(std::string_view(v));
        return fw::ok();
    }
    static fw::Json json(const Value& v) { return v; }
};

struct FlagCodec {
    using Value = bool;
    static fw::Result<Value> read(JsonReader& r) { return r.read_bool(); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.value(v);
        return fw::ok();
    }
    static fw::Json json(const Value& v) { return v; }
};

// A number that is not finite is refused: written as null it would make the file unreadable.
struct F64Codec {
    using Value = double;
    static fw::Result<Value> read(JsonReader& r) { return r.read_f64(); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string& where);
    static fw::Json json(const Value& v) { return v; }
};

struct U64Codec {
    using Value = uint64_t;
    static fw::Result<Value> read(JsonReader& r) { return r.read_u64(); }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.value(v);
        return fw::ok();
    }
    static fw::Json json(const Value& v) { return v; }
};

// Whole numbers of either sign; a fraction or a magnitude past the range is refused.
struct I64Codec {
    using Value = int64_t;
    static fw::Result<Value> read(JsonReader& r);
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.value(v);
        return fw::ok();
    }
    static fw::Json json(const Value& v) { return v; }
};

// An array of one codec's values.
template <class Item>
struct ListCodec {
    using Value = std::vector<typename Item::Value>;
    static constexpr bool kInCommandForm = detail::in_command_form<Item>();
    static fw::Result<Value> read(JsonReader& r) {
        FW_TRY(r.begin_array());
        Value list;
        for (;;) {
            FW_TRY_ASSIGN(bool more, r.next_element());
            if (!more) return list;
            FW_TRY_ASSIGN(typename Item::Value v, Item::read(r));
            list.push_back(std::move(v));
        }
    }
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string& where) {
        w.begin_array();
        for (const auto& item : v) FW_TRY(Item::write(w, item, where));
        w.end_array();
        return fw::ok();
    }
    static fw::Json json(const Value& v) {
        fw::Json a = fw::Json::array();
        for (const auto& item : v) a.push_back(Item::json(item));
        return a;
    }
};

using TextListCodec = ListCodec<TextCodec>;

}  // namespace ivlo
