// Scratch folders, environment overrides and small file readers for the tests
// of the framework's file and session code.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace filetest {

// A fresh folder under /tmp, removed with everything in it (even what a test made unwritable).
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "ivlo-test") {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        namespace stdfs = std::filesystem;
        std::error_code ec;
        stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        stdfs::remove_all(path, ec);
    }
    // Every name in `dir`, to see what a write left behind.
    static std::set<std::string> names(const std::filesystem::path& dir) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
};

// Sets (or with nullptr unsets) environment variables for one scope, then puts back what was there.
class EnvOverride {
  public:
    EnvOverride(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace filetest
