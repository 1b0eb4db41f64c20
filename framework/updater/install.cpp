// Replacing the executable. The new bytes go through the durable writer: a private
// sibling (0600, so nothing half-written is ever executable), flushed, given the old
// file's mode and renamed over it, the folder flushed after so the rename survives a
// crash. Any failure removes the sibling and leaves the old file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fw/fs.hpp"
#include "fw/updater.hpp"

namespace fw::updater {

Status replace_file(const std::string& target, const std::string& bytes) {
    // Only ever an existing program: never create one where there was none.
    struct stat st {};
    if (stat(target.c_str(), &st) != 0)
        return Error(ErrorKind::Io, fmt::format("stat {} failed: {}", target, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::Io, fmt::format("{} is not a regular file", target));
    auto written = fs::write_durable(target, bytes);
    if (!written.ok())
        return Error(ErrorKind::Io, fmt::format("replace {} failed: {}", target, written.error().text));
    return ok();
}

}  // namespace fw::updater
