/*
 * Writes files so that a crash leaves the old or the new content, reads them within a size bound,
 * and finds the user's base directories. Both write paths fill and flush a temporary file in the
 * destination folder, then give it its final name with rename (replacing) or link (refusing to
 * replace), and flush the folder last. That order is what makes the result durable. FileLock is
 * separate: the writers here do not take it, so callers that need to exclude each other hold it
 * around their own read and write steps.
 */
#include "fw/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "fw/log.hpp"

namespace fw::fs {
namespace {

constexpr const char* kTarget = "fw::fs";
// The kernel's own bound on symlink hops.
constexpr int kMaxSymlinkHops = 40;

Error os_error(int err) { return Error(ErrorKind::Io, std::strerror(err)); }
// Reads errno at the call, so nothing that may change errno can come between the failed call and
// this one.
Error os_error() { return os_error(errno); }

// Purely textual: "a.txt" gives ".", "/a" gives "/", "/x/y" gives "/x".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write to `path` lands in: symlinks at the last component followed, as
// open(2) would, but a dangling link still names its target.
Result<std::string> final_target(const std::string& path) {
    std::string p = path;
    // Up to 40 links are followed; the extra pass looks at what the fortieth points to. A longer
    // chain or a cycle ends in ELOOP.
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            return os_error();
        }
        if (!S_ISLNK(st.st_mode)) return p;
        // Some filesystems report size 0 for a link, hence PATH_MAX. The spare byte makes
        // truncation visible: readlink filling the whole buffer means the link may be longer than
        // what was read.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return os_error();
        if (static_cast<size_t>(n) >= buf.size()) return os_error(ENAMETOOLONG);  // grew meanwhile
        std::string link(buf.data(), static_cast<size_t>(n));
        if (link.empty()) return os_error(ENOENT);
        // A relative link is resolved from the folder holding the link: "/a/l" pointing to "b/c"
        // becomes "/a/b/c".
        p = link[0] == '/' ? link : parent_of(p) + "/" + link;
    }
    return os_error(ELOOP);
}

// write may take only part of the bytes, so the loop goes on from where it stopped. On false,
// errno holds the cause; a zero-byte write sets none, so EIO is supplied.
bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace {

// A temporary file beside `target` holding `bytes` with `mode` (and `owner` when given),
// flushed to disk; its path, or the error with nothing left behind.
Result<std::string> write_temporary(const std::string& dir, const std::string& base, std::string_view bytes,
                                    mode_t mode, const struct stat* owner) {
    // A name of its own per write, so concurrent writers never share a temporary file;
    // a long name is cut so the suffix still fits the folder's name limit.
    std::string tmp = dir + "/" + base.substr(0, 200) + ".tmp.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return os_error();
    // Takes the error as an argument because close and unlink may overwrite errno.
    auto fail = [&](int err) -> Error {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return os_error(err);
    };
    if (!write_all(fd, bytes)) return fail(errno);
    // Owner first: chown may clear set-id bits the mode then restores.
    if (owner && (owner->st_uid != geteuid() || owner->st_gid != getegid()))
        if (fchown(fd, owner->st_uid, owner->st_gid) != 0) {
            // Best effort: only root may give a file away.
        }
    // mkostemp creates the file readable and writable by its owner only, and fchmod ignores the
    // umask, so the file ends with exactly the requested mode.
    if (fchmod(fd, mode) != 0) return fail(errno);
    // Must precede the rename or link: otherwise a crash could leave the final name on a file
    // whose data never reached the disk.
    if (fsync(fd) != 0) return fail(errno);
    int c = close(fd);
    // Linux frees the descriptor even when close reports an error, so fail must not close it a
    // second time.
    fd = -1;
    if (c != 0) return fail(errno);
    return tmp;
}

// The new name is in place already: a folder that cannot be flushed only loses durability.
void sync_folder(const std::string& dir, const std::string& target) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        int err = errno;
        FW_WARN(kTarget, "flushing the folder of {} failed: {}", target, std::strerror(err));
    }
    if (dfd >= 0) close(dfd);
}

}  // namespace

// Deletes leftovers beside path and ignores failures. The prefix has to be built as
// write_temporary builds it, cut at 200 bytes included, or nothing matches. Age is not considered,
// so call it when no write to the same path is under way.
void remove_stale_temporaries(const std::string& path) {
    const std::string dir = parent_of(path);
    const std::string prefix = base_of(path).substr(0, 200) + ".tmp.";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        // mkostemp replaces the six X's with letters and digits; exact length and character checks
        // spare other files that merely share the prefix.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum(uint8_t(c)); }))
            continue;
        const std::string full = dir + "/" + std::string(name);
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlink(full.c_str()) == 0) FW_INFO(kTarget, "removed {}, left by a write that did not finish", full);
    }
    closedir(d);
}

// Replaces or creates the file. An existing file keeps its permission bits, and its owner where
// possible, so new_file_mode matters only for a new one: a 0640 file stays 0640 when 0600 is
// passed. Resolving links first keeps a symlink at path in place, since rename would replace the
// link itself.
Status write_durable(const std::string& path, std::string_view bytes, mode_t new_file_mode) {
    if (path.empty()) return os_error(ENOENT);
    FW_TRY_ASSIGN(std::string target, final_target(path));
    std::string dir = parent_of(target);

    mode_t mode = new_file_mode & 07777;
    struct stat old {};
    bool exists = stat(target.c_str(), &old) == 0;
    if (exists) mode = old.st_mode & 07777;
    else if (errno != ENOENT) return os_error();

    FW_TRY_ASSIGN(std::string tmp, write_temporary(dir, base_of(target), bytes, mode, exists ? &old : nullptr));
    // Source and destination share a folder, hence normally a filesystem, which rename requires.
    // Readers see the old file or the complete new one.
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return os_error(err);
    }
    sync_folder(dir, target);
    return ok();
}

// Reads the mask from /proc because umask(2) can only report it by setting it, which would affect
// other threads for a moment. With mask 022, 0666 becomes 0644; the same mask is assumed when the
// line cannot be found.
mode_t with_umask(mode_t mode) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        // strtoul skips the whitespace after the label and reads the digits as octal.
        return mode & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return mode & ~mode_t{022};
}

// Creates only: a name already taken gives ErrorKind::Exists. Links are not followed, so even a
// dangling symlink at path counts as taken. The mode is applied as given; callers wanting the
// umask respected pass it through with_umask.
Status create_durable(const std::string& path, std::string_view bytes, mode_t mode) {
    if (path.empty()) return os_error(ENOENT);
    std::string dir = parent_of(path);
    FW_TRY_ASSIGN(std::string tmp, write_temporary(dir, base_of(path), bytes, mode & 07777, nullptr));
    // link, not rename: a file that appeared meanwhile is never replaced.
    int rc = link(tmp.c_str(), path.c_str());
    // Saved before unlink can change it. The temporary name goes in either case; after a
    // successful link the data lives on under path.
    int err = errno;
    unlink(tmp.c_str());
    if (rc != 0) {
        if (err == EEXIST) return Error(ErrorKind::Exists, std::strerror(err));
        return os_error(err);
    }
    sync_folder(dir, path);
    return ok();
}

// A missing file is a success with no value, distinct from an empty file, which yields an empty
// string.
Result<std::optional<std::string>> read_regular(const std::string& path, size_t max_bytes) {
    // O_NONBLOCK keeps open from hanging on a FIFO without a writer. The type is then checked on
    // the descriptor, so the file checked is the file read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error();
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return os_error();
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::Io, "not a regular file");
    auto too_large = [&] {
        return Error(ErrorKind::TooLarge, "file is larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

    // The file may grow between fstat and the reads: never read past the bound.
    std::string out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
        // A full buffer does not prove the end of the file, so it grows and read must return 0.
        // With max_bytes 10 and a 4-byte file, room is 6 and the buffer becomes 11; an eleventh
        // byte arriving means too large, and the buffer never exceeds the bound by more than that
        // byte.
        if (got == out.size()) {
            if (out.size() > max_bytes) return too_large();
            size_t room = max_bytes - out.size();  // one byte past it tells a grown file
            out.resize(out.size() + (room >= 64 * 1024 ? 64 * 1024 : room + 1));
        }
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > max_bytes) return too_large();
    out.resize(got);
    return std::optional<std::string>(std::move(out));
}

// Creates each missing parent in turn. For "/a//b/" the prefixes tried are "/a" and "/a//b".
// Existing directories keep their mode, new ones get mode less the umask, and those already made
// remain if a later one fails.
Status make_dirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return os_error(ENOENT);
    for (size_t end = 1; end <= dir.size(); ++end) {
        if (end != dir.size() && dir[end] != '/') continue;
        if (dir[end - 1] == '/') continue;  // "//" or a trailing slash
        std::string part = dir.substr(0, end);
        struct stat st {};
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
            continue;
        }
        if (errno != ENOENT) return os_error();
        if (mkdir(part.c_str(), mode) != 0) {
            int err = errno;
            // Made by someone else meanwhile is as good.
            if (err == EEXIST && stat(part.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
                continue;
            }
            return os_error(err);
        }
    }
    return ok();
}

// Blocks until the lock is free. Each call opens the file anew, so a second acquire on the same
// path waits even within one process, and a thread already holding it would wait for itself. The
// lock file is left in place afterwards.
Result<FileLock> FileLock::acquire(const std::string& lock_path) {
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return os_error();
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return os_error(err);
    }
    return FileLock(fd, lock_path);
}

// The source's descriptor becomes -1, so just one object closes it and releases the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Assigning over a held lock gives that lock up first.
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) close(fd_);
}

}  // namespace fw::fs

namespace fw::xdg {
namespace {

// Relative and empty values count as unset.
std::optional<std::string> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return std::string(v);
    return std::nullopt;
}

std::optional<std::string> under_home(const char* var, const char* suffix) {
    if (auto v = absolute_env(var)) return v;
    auto h = home();
    if (!h) return std::nullopt;
    // The suffix starts with a slash, so a home of "/" would otherwise give "//.config".
    return *h == "/" ? std::string(suffix) : *h + suffix;
}

}  // namespace

// HOME wins over the password database, which is asked by real user id.
std::optional<std::string> home() {
    if (auto h = absolute_env("HOME")) return h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small for the entry; doubling stops once it reaches 1 MiB. A
    // user without an entry leaves found null.
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/') return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> config_home() { return under_home("XDG_CONFIG_HOME", "/.config"); }
std::optional<std::string> data_home() { return under_home("XDG_DATA_HOME", "/.local/share"); }
std::optional<std::string> cache_home() { return under_home("XDG_CACHE_HOME", "/.cache"); }

std::optional<std::string> runtime_dir() {
    auto r = absolute_env("XDG_RUNTIME_DIR");
    if (!r) return std::nullopt;
    struct stat st {};
    // Must be a directory of this user with full owner access and no read or write for group or
    // others. Their search bit is tolerated: 0711 passes, 0750 does not. Unlike the other
    // directories there is no fallback under home.
    if (stat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0700) != 0700 ||
        (st.st_mode & 066) != 0)
        return std::nullopt;
    return r;
}

}  // namespace fw::xdg
