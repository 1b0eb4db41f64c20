/*
 * Reads one command's arguments out of the invocation's JSON by key, giving typed values or errors
 * that name both the key and the command. The optional readers take an absent key and a JSON null
 * alike as an empty optional, while value refuses an absent key but passes a null through. text is
 * a copying layer over text_in_place, which hands out the string where it lies.
 */
#include "fw/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace fw {

// The pointer leads into the invocation's own arguments, so it holds only while those live
// unchanged. Arguments that are not an object have no keys.
const Json* Args::find(const char* key) const {
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(key);
    return it == inv_.args.end() ? nullptr : &*it;
}

Error Args::named(const char* key, const Error& why) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, why.text));
}

Error Args::missing(const char* key) const {
    return named(key, Error(fmt::format("command {} missing required key {}", inv_.command, key)));
}

Result<std::string> Args::text(const char* key) const {
    FW_TRY_ASSIGN(const std::string* s, text_in_place(key));
    return *s;
}

Result<std::optional<std::string>> Args::opt_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return named(key, mistyped_(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<int64_t> Args::i64(const char* key) const {
    return decoded(key, [&](const Json& v) -> Result<int64_t> {
        // is_number_integer is true for unsigned values too, hence the second test. Only unsigned
        // ones need the range check below: 9223372036854775807 passes, one more is refused.
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
        if (!v.is_number_unsigned()) return mistyped_(v, "i64");
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Error(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    });
}

Result<std::optional<uint64_t>> Args::opt_u64(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<uint64_t>();
    if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
    if (!v->is_number_integer()) return named(key, mistyped_(*v, "u64"));
    // Only signed integers get here: 7 passes, and -1 is refused instead of wrapping to
    // 18446744073709551615.
    int64_t i = v->get<int64_t>();
    if (i < 0) return named(key, Error(fmt::format("invalid value: integer `{}`, expected u64", i)));
    return std::optional<uint64_t>(static_cast<uint64_t>(i));
}

Result<const Json*> Args::value(const char* key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return v;
}

Result<const std::string*> Args::text_in_place(const char* key) const {
    return decoded(key, [&](const Json& v) -> Result<const std::string*> {
        if (!v.is_string()) return mistyped_(v, "a string");
        return &v.get_ref<const std::string&>();
    });
}

}  // namespace fw
