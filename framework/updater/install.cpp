// Replacing the executable. The new bytes go through the durable writer: a private
// sibling (0600, so nothing half-written is ever executable), flushed, given the old
// file's mode and renamed over it, the folder flushed after so the rename survives a
// crash. Any failure removes the sibling and leaves the old file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "fw/fs.hpp"
#include "fw/updater.hpp"

namespace fw::updater {

namespace {
// One install or clean-up at a time: a clean-up must never take a copy being written.
std::mutex g_installing;
}  // namespace

void remove_install_leftovers(const std::string& target) {
    std::lock_guard lk(g_installing);
    fs::remove_stale_temporaries(target);
}

Status replace_file(const std::string& target, const std::string& bytes) {
    std::lock_guard lk(g_installing);
    // Only ever an existing program: never create one where there was none.
    struct stat st {};
    if (stat(target.c_str(), &st) != 0)
        return Error(ErrorKind::Io, fmt::format("stat {} failed: {}", target, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::Io, fmt::format("{} is not a regular file", target));
    // Copies an install killed before its rename left: each is the size of the program.
    fs::remove_stale_temporaries(target);
    auto written = fs::write_durable(target, bytes);
    if (!written.ok()) return Error(ErrorKind::Io, fmt::format("replace {} failed: {}", target, written.error().text));
    return ok();
}

}  // namespace fw::updater
