// Errors are values: a Result holds either a value or an Error whose text is the
// system's own message. Programming errors abort instead (fw::fatal).
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace fw {

// What a caller may branch on; the text stays the message shown or logged.
enum class ErrorKind {
    Other,
    NotFound,     // the thing asked for does not exist
    Io,           // the operating system refused a file or socket operation
    Json,         // a text could not be read or written as JSON
    Unavailable,  // a service did not answer (now); a later try may work
    TimedOut,     // a bounded wait ran out
    TooLarge,     // over a size bound
    WouldBlock,   // refused because it would wait on the main thread
    Exists,       // something is already there and is kept
    Denied,       // a peer or the system refused us
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    Error(ErrorKind k, std::string t) : text(std::move(t)), kind(k) {}
    const std::string& message() const { return text; }
    bool is(ErrorKind k) const { return kind == k; }
};

[[noreturn]] void fatal(const std::string& text);

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) fatal("Result::value() on error: " + error().text);
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!ok()) fatal("Result::value() on error: " + error().text);
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!ok()) fatal("Result::value() on error: " + error().text);
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error err) : err_(std::move(err)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

  private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

// A resource the application was built with is missing ("default window icon").
inline Error asset_not_found(const std::string& what) { return Error("asset not found: " + what); }

}  // namespace fw

// Early return of the error from an expression yielding a Result.
#define FW_TRY(expr)                                              \
    do {                                                          \
        auto fw_try_r_ = (expr);                                  \
        if (!fw_try_r_.ok()) return std::move(fw_try_r_).error(); \
    } while (0)

#define FW_CONCAT_INNER(a, b) a##b
#define FW_CONCAT(a, b) FW_CONCAT_INNER(a, b)

// Binds the value of a Result to `decl`, or returns its error.
#define FW_TRY_ASSIGN(decl, expr) FW_TRY_ASSIGN_IMPL(FW_CONCAT(fw_try_v_, __LINE__), decl, expr)
#define FW_TRY_ASSIGN_IMPL(tmp, decl, expr)       \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
