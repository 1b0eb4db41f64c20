// Typed reads of a command's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fw/app.hpp"

namespace fw {

// Every error names the argument and the command the page sent:
// "invalid args `<key>` for command `<command>`: <why>", where a missing argument's
// why is "command <command> missing required key <key>" and a mistyped one's is
// worded by `mistyped`, so that these read as the application's other JSON readers.
class Args {
  public:
    using Mistyped = Error (*)(const Json& found, const char* expected);
    Args(const Invoke& inv, Mistyped mistyped) : inv_(inv), mistyped_(mistyped) {}

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> opt_text(const char* key) const;
    Result<int64_t> i64(const char* key) const;
    Result<std::optional<uint64_t>> opt_u64(const char* key) const;
    // Where the argument lies in the parsed message: large ones (file contents,
    // page payloads) are read in place instead of copied.
    Result<const Json*> value(const char* key) const;
    Result<const std::string*> text_in_place(const char* key) const;
    // The argument read by `decode` (const Json& to a Result), its error named as the others'.
    template <class F>
    auto decoded(const char* key, F&& decode) const -> decltype(decode(std::declval<const Json&>()));

  private:
    const Json* find(const char* key) const;
    Error named(const char* key, const Error& why) const;
    Error missing(const char* key) const;
    const Invoke& inv_;
    Mistyped mistyped_;
};

template <class F>
auto Args::decoded(const char* key, F&& decode) const -> decltype(decode(std::declval<const Json&>())) {
    const Json* v = find(key);
    if (!v) return missing(key);
    auto r = decode(*v);
    if (!r.ok()) return named(key, r.error());
    return r;
}

}  // namespace fw

// Binds a decoded argument to `decl`, or rejects `inv` with its error and returns.
#define FW_ARG(inv, decl, expr) FW_ARG_IMPL(FW_CONCAT(fw_arg_, __LINE__), inv, decl, expr)
#define FW_ARG_IMPL(tmp, inv, decl, expr)                                     \
    auto tmp = (expr);                                                        \
    if (!tmp.ok()) return (inv).resolver.reject(std::move(tmp).error().text); \
    decl = std::move(tmp).value()
