/*
 * Filters log records by target and level, prints those that pass to stderr, and hands each
 * written record to the live capture sinks whatever the filter says. A filter spec is parsed into
 * directives sorted by target length, and both the early check and the write itself take the first
 * directive that matches. Filter and style share one reader-writer lock, the sink list has a
 * mutex, and the final output has another; no two of these three are held together.
 */
#include "fw/ascii.hpp"
#include "fw/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <shared_mutex>

#include "fw/result.hpp"

namespace fw {

// std::abort() runs no destructors and need not flush stdio buffers, so the text is flushed before
// it.
void fatal(const std::string& text) {
    std::fprintf(stderr, "fatal error: %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fw

namespace fw::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// What applies until set_filter() or set_style() is called: Info for every target.
struct Config {
    std::vector<Directive> directives{{"", Level::Info}};
    Style style = Style::Auto;
};

std::shared_mutex g_mu;
Config g_cfg;
std::mutex g_sinks_mu;
std::vector<CaptureSink*> g_sinks;
std::mutex g_write_mu;

// Takes the string by value so it can be lower-cased in place. An unknown word gives nullopt,
// which is how set_filter() tells a bare level from a bare target name.
std::optional<Level> parse_level(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ascii_lower);
    if (s == "off") return Level::Off;
    if (s == "error") return Level::Error;
    if (s == "warn" || s == "warning") return Level::Warn;
    if (s == "info") return Level::Info;
    if (s == "debug") return Level::Debug;
    if (s == "trace") return Level::Trace;
    return std::nullopt;
}

std::string trim(std::string_view s) {
    // The casts to unsigned char below are needed because std::isspace is undefined for negative
    // values, which a plain char can hold.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// "a::b" matches target "a::b" and "a::b::c", not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
    // The default directive has an empty target. It sorts last, so it is reached only when no
    // named target matched.
    if (prefix.empty()) return true;
    if (target.substr(0, prefix.size()) != prefix) return false;
    // The check above proves that the target is at least as long as the prefix, so this substr
    // cannot throw.
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    // The remainder is negative for a clock set before 1970; it is printed as 0 below.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r fills the local struct, so threads logging at once share no static buffer.
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? 0 : ms));
    return buf;
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        default: return "";
    }
}

}  // namespace

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "OFF";
    }
}

// For "warn,net=debug,db" the list becomes net at Debug, db at Trace, then the default at Warn.
// The sort is stable, so of two entries for the same target the first one written wins.
void set_filter(std::string_view spec) {
    std::vector<Directive> ds;
    size_t pos = 0;
    // With <= an empty spec still makes one pass, and the step past the last comma ends the loop.
    while (pos <= spec.size()) {
        size_t comma = spec.find(',', pos);
        if (comma == std::string_view::npos) comma = spec.size();
        std::string part = trim(spec.substr(pos, comma - pos));
        pos = comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string::npos) {
            // A bare level sets the default; a bare name turns its target fully on.
            if (auto l = parse_level(part)) ds.push_back({"", *l});
            else ds.push_back({part, Level::Trace});
        } else {
            auto l = parse_level(trim(part.substr(eq + 1)));
            // An entry with an unknown level is dropped. An empty name, as in "=debug", sets the
            // default level.
            if (l) ds.push_back({trim(part.substr(0, eq)), *l});
        }
    }
    // Without a default entry, an empty spec falls back to Info, while "net=debug" leaves all
    // other targets at Error.
    if (std::none_of(ds.begin(), ds.end(), [](const Directive& d) { return d.target.empty(); }))
        ds.push_back({"", spec.empty() ? Level::Info : Level::Error});
    // Longest prefix first, so the first match is the most specific one.
    std::stable_sort(ds.begin(), ds.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // Parsing is finished before the lock is taken, so readers wait only for the move and see
    // either the old list or the new one.
    std::unique_lock lk(g_mu);
    g_cfg.directives = std::move(ds);
}

void set_style(Style s) {
    std::unique_lock lk(g_mu);
    g_cfg.style = s;
}

void init_from_env(const char* filter_var, const char* style_var, std::string_view default_filter) {
    const char* f = std::getenv(filter_var);
    // A variable that is set but empty counts as an empty spec and does not select default_filter.
    set_filter(f ? std::string_view(f) : default_filter);
    const char* s = std::getenv(style_var);
    std::string st = s ? s : "auto";
    set_style(st == "always" ? Style::Always : st == "never" ? Style::Never : Style::Auto);
}

bool enabled(Level level, std::string_view target) {
    {
        std::lock_guard lk(g_sinks_mu);
        // A live sink turns on every level and target, so captures also see records that stderr
        // would drop. write() therefore has to test the filter again.
        if (!g_sinks.empty()) return true;
    }
    std::shared_lock lk(g_mu);
    for (const auto& d : g_cfg.directives)
        if (target_matches(d.target, target)) return level <= d.level && d.level != Level::Off;
    return false;
}

void write(Level level, std::string_view target, const char* file, int line, std::string message) {
    Record r{level, std::string(target), file ? file : "", line, std::move(message), now_rfc3339()};
    {
        std::lock_guard lk(g_sinks_mu);
        // The list stays locked during the pushes, so a sink's destructor waits until this loop is
        // done with it.
        for (auto* s : g_sinks) s->push(r);
    }
    bool pass = false;
    Style style;
    {
        std::shared_lock lk(g_mu);
        style = g_cfg.style;
        for (const auto& d : g_cfg.directives)
            if (target_matches(d.target, target)) {
                pass = level <= d.level && d.level != Level::Off;
                break;
            }
    }
    if (!pass) return;
    bool colour = style == Style::Always || (style == Style::Auto && isatty(STDERR_FILENO));
    std::string file_name = r.file;
    // Keeps the path from the last "/src/" on: "/x/app/src/a.cpp" is printed as "src/a.cpp".
    if (auto p = file_name.rfind("/src/"); p != std::string::npos) file_name = file_name.substr(p + 1);
    else if (auto q = file_name.rfind("/framework/"); q != std::string::npos) file_name = file_name.substr(q + 1);
    std::string out = colour ? fmt::format("[{} {}{:<5}\x1b[0m {} {}:{}] {}\n", r.time, level_colour(level),
                                           level_name(level), r.target, file_name, r.line, r.message)
                             : fmt::format("[{} {:<5} {} {}:{}] {}\n", r.time, level_name(level), r.target, file_name,
                                           r.line, r.message);
    std::lock_guard lk(g_write_mu);
    // The whole line goes out in one call under the lock, so lines from different threads do not
    // mix.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// The sink is listed by its address, so it has to stay where it was constructed until its
// destructor takes it off the list.
CaptureSink::CaptureSink() {
    std::lock_guard lk(g_sinks_mu);
    g_sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
    std::lock_guard lk(g_sinks_mu);
    g_sinks.erase(std::remove(g_sinks.begin(), g_sinks.end(), this), g_sinks.end());
}

void CaptureSink::push(const Record& r) {
    std::lock_guard lk(mu_);
    records_.push_back(r);
}

// Returns a copy, so the caller can walk it while other threads keep logging.
std::vector<Record> CaptureSink::records() const {
    std::lock_guard lk(mu_);
    return records_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lk(mu_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.level == level && r.target == target && r.message == message; });
}

bool CaptureSink::contains_text(std::string_view needle) const {
    std::lock_guard lk(mu_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lk(mu_);
    records_.clear();
}

}  // namespace fw::log
