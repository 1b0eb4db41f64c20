// Paths and file helpers for the state tests; the folders come from the
// per-test sandbox (state_sandbox.cpp).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "capture_state.hpp"
#include "state.hpp"

namespace ivlo {

// The token's stored text, where a test shows a record in its command form.
inline std::optional<std::string> stored_text(const std::optional<StoredToken>& t) {
    return t ? std::optional<std::string>(t->text) : std::nullopt;
}

// Readable records in assertion failures.
inline void PrintTo(const DesktopState& st, std::ostream* os) {
    *os << desktop_state_to_json(st, stored_text(st.refresh_token)).dump();
}
inline void PrintTo(const CaptureConfig& c, std::ostream* os) {
    *os << capture_config_to_json(c, stored_text(c.refresh_token)).dump();
}
inline void PrintTo(const StoredToken& t, std::ostream* os) { *os << "StoredToken{" << t.text << "}"; }
inline void PrintTo(const FloatingBounds& b, std::ostream* os) {
    *os << "{" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << "}";
}

}  // namespace ivlo

namespace ivlo::testing {

inline std::string state_dir() { return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Ombrel"; }
inline std::string state_path(const std::string& name) { return state_dir() + "/" + name; }
inline std::string key_file() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Ombrel/token.key"; }

inline std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every save renames a new file into place, so a changed inode means a write.
inline ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

inline std::string golden(const std::string& name) {
    auto dir = std::filesystem::path(__FILE__).parent_path() / "state_golden";
    auto text = slurp((dir / name).string());
    if (!text) throw std::runtime_error("missing golden file " + name);
    return *text;
}

}  // namespace ivlo::testing
