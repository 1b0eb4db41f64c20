// Replacing the executable. The new bytes go to a private sibling (0600, so
// nothing half-written is ever executable), are flushed, take the old file's
// mode and are renamed over it; the folder is flushed after so the rename
// survives a crash. Any failure removes the sibling and leaves the old file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fw/updater.hpp"

namespace fw::updater {
namespace {

Error sys_error(const char* what, const std::string& path) {
    return Error(fmt::format("{} {} failed: {}", what, path, std::strerror(errno)));
}

}  // namespace

Status replace_file(const std::string& target, const std::string& bytes) {
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) return sys_error("stat", target);
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", target));
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".update-XXXXXX";

    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return sys_error("create", tmp);
    auto fail = [&](Error e) -> Status {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return e;
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(sys_error("write", tmp));
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail(sys_error("fsync", tmp));
    if (fchmod(fd, st.st_mode & 07777) != 0) return fail(sys_error("chmod", tmp));
    int c = close(fd);
    fd = -1;
    if (c != 0) return fail(sys_error("close", tmp));
    if (rename(tmp.c_str(), target.c_str()) != 0) return fail(sys_error("rename", tmp));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);  // best effort: the rename itself has happened
        close(dfd);
    }
    return ok();
}

}  // namespace fw::updater
