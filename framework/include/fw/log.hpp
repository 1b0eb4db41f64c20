// Process-wide logger. The filter follows the usual "level" or
// "target=level,target2=level" form; the longest matching target prefix wins.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"

namespace fw::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level l);

struct Record {
    Level level;
    std::string target;
    std::string file;
    int line;
    std::string message;
    std::string time;  // RFC 3339, UTC, milliseconds
};

enum class Style { Auto, Always, Never };

// Installs the filter and style from the environment variables named
// (unset filter variable means `default_filter`). Safe to call again.
void init_from_env(const char* filter_var, const char* style_var, std::string_view default_filter);
void set_filter(std::string_view spec);
void set_style(Style s);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string message);

// A sink that keeps records in memory, for tests. While one exists records also reach it.
class CaptureSink {
  public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;
    std::vector<Record> records() const;
    bool contains(Level level, std::string_view target, std::string_view message) const;
    bool contains_text(std::string_view needle) const;
    void clear();
    void push(const Record& r);

  private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

}  // namespace fw::log

#define FW_LOG(level, target, ...)                                                         \
    do {                                                                                   \
        if (::fw::log::enabled(level, target))                                             \
            ::fw::log::write(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    } while (0)

#define FW_ERROR(target, ...) FW_LOG(::fw::log::Level::Error, target, __VA_ARGS__)
#define FW_WARN(target, ...) FW_LOG(::fw::log::Level::Warn, target, __VA_ARGS__)
#define FW_INFO(target, ...) FW_LOG(::fw::log::Level::Info, target, __VA_ARGS__)
#define FW_DEBUG(target, ...) FW_LOG(::fw::log::Level::Debug, target, __VA_ARGS__)
#define FW_TRACE(target, ...) FW_LOG(::fw::log::Level::Trace, target, __VA_ARGS__)

// For a void function whose work cannot go on without `expr` (a Result): on error
// logs "<what>: <error>" at warn under `target`, `what` formatted from the rest of
// the arguments, and returns. FW_MUST_ASSIGN binds the value to `decl` as well.
#define FW_MUST(expr, target, ...)                                                        \
    do {                                                                                  \
        auto fw_must_r_ = (expr);                                                         \
        if (!fw_must_r_.ok()) {                                                           \
            FW_WARN(target, "{}: {}", fmt::format(__VA_ARGS__), fw_must_r_.error().text); \
            return;                                                                       \
        }                                                                                 \
    } while (0)
#define FW_MUST_ASSIGN(decl, expr, target, ...) \
    FW_MUST_ASSIGN_IMPL(FW_CONCAT(fw_must_v_, __LINE__), decl, expr, target, __VA_ARGS__)
#define FW_MUST_ASSIGN_IMPL(tmp, decl, expr, target, ...)                      \
    auto tmp = (expr);                                                         \
    if (!tmp.ok()) {                                                           \
        FW_WARN(target, "{}: {}", fmt::format(__VA_ARGS__), tmp.error().text); \
        return;                                                                \
    }                                                                          \
    decl = std::move(tmp).value()
