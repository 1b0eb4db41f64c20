// Files the way the host keeps them: durable replacement, bounded reads that never
// block on a FIFO, folders made on demand, a cross-process lock, and the one resolver
// of the XDG base folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw::fs {

// Replaces the file at `path` with `bytes`, durably: a temporary file with a name of its own
// ("<name>.tmp.XXXXXX" via mkstemp) in the same folder, written, fsync'd, given the old file's
// mode (or `new_file_mode` for a new file), renamed over the target, then the folder fsync'd.
// A symlink at `path` is followed: its final target is replaced and the link stays a link.
// On any failure before the rename the temporary file is removed and the old file is untouched.
// A folder fsync that fails after a successful rename is logged as a warning and the write
// counts as done (the new content is in place). Errors: kind Io, text the operating system's
// strerror text. Blocks (fsync): never call it on the main thread.
Status write_durable(const std::string& path, std::string_view bytes, mode_t new_file_mode = 0600);
// Removes what write_durable calls killed before their rename left beside `path`: files
// named "<name>.tmp.XXXXXX" (six letters or digits, as mkstemp makes them) that are
// regular files of this user. Nothing else there is touched. Only where no write of that
// file runs (under its lock, or where one process writes it). Never on the main thread.
void remove_stale_temporaries(const std::string& path);
// What open(2) asked for `mode` gives a new file: the process's umask applied (read
// without setting it, which would race with other threads).
mode_t with_umask(mode_t mode);
// Creates the file at `path` with `bytes` and `mode`, durably, only if nothing is there: an
// existing file is never replaced (ErrorKind::Exists). For files whose first content must win
// (a key). Does not follow a symlink at `path`. Blocks (fsync): never on the main thread.
Status create_durable(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Reads a whole regular file of at most `max_bytes`. None when the file does not exist.
// Opens with O_NONBLOCK|O_NOCTTY|O_CLOEXEC (a FIFO or device in its place never blocks), checks
// fstat: anything but a regular file is an Io error ("not a regular file"); a larger file is a
// TooLarge error ("file is larger than N bytes") without reading it whole; other failures Io.
Result<std::optional<std::string>> read_regular(const std::string& path, size_t max_bytes);

// Makes `dir` and its missing parents (new ones with `mode`); an existing non-folder is Io
// (ENOTDIR text).
Status make_dirs(const std::string& dir, mode_t mode = 0700);

// An exclusive advisory lock (flock) on a lock file (created 0600 if missing, never truncated),
// held until the object is destroyed. Blocks while another process holds it: not on the main
// thread.
class FileLock {
  public:
    static Result<FileLock> acquire(const std::string& lock_path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    const std::string& path() const { return path_; }

  private:
    FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace fw::fs

namespace fw::xdg {  // the one resolver of the XDG folders

// $HOME if absolute, else the passwd entry's folder.
std::optional<std::string> home();
// $XDG_CONFIG_HOME if absolute, else home()/.config.
std::optional<std::string> config_home();
// $XDG_DATA_HOME if absolute, else home()/.local/share.
std::optional<std::string> data_home();
// $XDG_CACHE_HOME if absolute, else home()/.cache.
std::optional<std::string> cache_home();
// $XDG_RUNTIME_DIR if absolute and a folder of ours that nobody else can list or write
// (0700, or 0711 where others may only pass through), else none.
std::optional<std::string> runtime_dir();

}  // namespace fw::xdg
