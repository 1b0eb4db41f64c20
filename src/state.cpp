// The state files: the folder, bounded reads, durable writes, the locks of a
// read-modify-write, and the sealing of the sign-in token.
#include "state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "capture_state.hpp"
#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/secret.hpp"
#include "log_targets.hpp"

namespace ivlo {
namespace {

constexpr std::string_view kSealedMarker = "ivlo-sealed:v1:";
// A corrupt file behind a link is copied aside whole; larger ones are not kept.
constexpr size_t kMaxCorruptCopyBytes = 64u << 20;

StateError os_error(int e) { return StateError(fw::ErrorKind::Io, std::strerror(e)); }

// Fixed, not the app identifier: a renamed identifier must still find the key.
fw::secret::Options secret_options(const fw::App&) {
    fw::secret::Options o;
    o.service = "Ombrel";
    if (auto data = fw::xdg::data_home()) o.key_file = *data + "/Ombrel/token.key";
    return o;
}

fw::Result<std::string> state_file_path(const fw::App& app, const std::string& name) {
    FW_TRY_ASSIGN(std::string dir, resolve_state_dir(app));
    return dir + "/" + name;
}

fw::Result<std::optional<std::string>> read_path(const std::string& path) {
    auto bytes = fw::fs::read_regular(path, kMaxStateFileBytes);
    if (!bytes.ok()) {
        // A folder keeps the text the operating system gives it.
        struct stat st {};
        if (bytes.error().is(fw::ErrorKind::Io) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return os_error(EISDIR);
        return std::move(bytes).error();
    }
    if (*bytes && (*bytes)->empty()) return std::optional<std::string>();
    return bytes;
}

// Moves a corrupt file out of the way of the write that replaces it, keeping the newest.
fw::Result<std::string> keep_corrupt_file(const std::string& path, const std::optional<std::string>& bytes) {
    std::string kept = path + ".corrupt";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISLNK(st.st_mode)) {
        // The file itself: no copy of what may be a large file.
        if (std::rename(path.c_str(), kept.c_str()) != 0) return os_error(errno);
        return kept;
    }
    // A link stays a link: what it points to is copied aside, through the one durable writer.
    std::optional<std::string> copy = bytes;
    if (!copy) {
        FW_TRY_ASSIGN(copy, fw::fs::read_regular(path, kMaxCorruptCopyBytes));
        if (!copy) return os_error(ENOENT);
    }
    FW_TRY(fw::fs::write_durable(kept, *copy, 0600));
    return kept;
}

// The cross-process lock of one state file, taken once per thread: flock belongs to an
// open file, so a sequence nested in another (the process locks are recursive) must not
// lock the file a second time.
class StateFileLock {
  public:
    static fw::Result<StateFileLock> acquire(const std::string& path) {
        int& depth = held()[path];
        std::optional<fw::fs::FileLock> lock;
        if (depth == 0) {
            FW_TRY_ASSIGN(fw::fs::FileLock l, fw::fs::FileLock::acquire(path + ".lock"));
            lock.emplace(std::move(l));
        }
        ++depth;
        return StateFileLock(path, std::move(lock));
    }
    StateFileLock(StateFileLock&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)) {
        o.path_.clear();
    }
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;
    StateFileLock& operator=(StateFileLock&&) = delete;
    ~StateFileLock() {
        if (!path_.empty()) --held()[path_];
    }

  private:
    StateFileLock(std::string path, std::optional<fw::fs::FileLock> lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    static std::map<std::string, int>& held() {
        thread_local std::map<std::string, int> m;
        return m;
    }
    std::string path_;
    std::optional<fw::fs::FileLock> lock_;
};

fw::Status write_locked(const std::string& dir, const std::string& name, const std::string& text) {
    // Under the file's cross-process lock: no live writer has a temporary of it then.
    fw::fs::remove_stale_temporaries(dir + "/" + name);
    return fw::fs::write_durable(dir + "/" + name, text, 0600);
}

}  // namespace

// ---- files ----

fw::Result<std::string> resolve_state_dir(const fw::App&) {
    auto base = fw::xdg::config_home();
    if (!base) return StateError(kNoAppDataDir);
    std::string dir = *base + "/Ombrel";
    FW_TRY(fw::fs::make_dirs(dir, 0700));
    return dir;
}

fw::Result<std::optional<std::string>> read_state_file(const fw::App& app, const std::string& name) {
    FW_TRY_ASSIGN(std::string path, state_file_path(app, name));
    return read_path(path);
}

fw::Status write_state_file(const fw::App& app, const std::string& name, const std::string& text) {
    FW_TRY_ASSIGN(std::string dir, resolve_state_dir(app));
    FW_TRY_ASSIGN(StateFileLock lock, StateFileLock::acquire(dir + "/" + name));
    return write_locked(dir, name, text);
}

fw::Status edit_state_file(const fw::App& app, const std::string& name, std::recursive_mutex& lock,
                           const StateFileEdit& edit) {
    std::lock_guard lk(lock);
    FW_TRY_ASSIGN(std::string dir, resolve_state_dir(app));
    const std::string path = dir + "/" + name;
    FW_TRY_ASSIGN(StateFileLock file_lock, StateFileLock::acquire(path));

    StateFileContent found;
    auto bytes = read_path(path);
    if (bytes.ok()) found.bytes = std::move(bytes).value();
    else if (bytes.error().is(fw::ErrorKind::TooLarge)) found.corrupt = bytes.error().text;
    else return std::move(bytes).error();

    FW_TRY_ASSIGN(std::optional<std::string> text, edit(found));
    if (!text) {
        if (found.corrupt) FW_WARN(kLogState, "{} is corrupt ({}); using defaults", name, *found.corrupt);
        return fw::ok();
    }
    if (found.corrupt) {
        FW_TRY_ASSIGN(std::string kept, keep_corrupt_file(path, found.bytes));
        FW_WARN(kLogState, "{} is corrupt ({}); using defaults, the file is kept as {}", name, *found.corrupt, kept);
    }
    return write_locked(dir, name, *text);
}

// ---- the sign-in token ----

bool is_protected_token(std::string_view stored) { return stored.substr(0, kSealedMarker.size()) == kSealedMarker; }

fw::Result<StoredToken> seal_token(const fw::App& app, const std::string& plain) {
    auto sealed = fw::secret::protect(secret_options(app), plain);
    if (!sealed.ok())
        return StateError(sealed.error().kind, "protecting the sign-in token failed: " + sealed.error().text);
    return StoredToken{std::string(kSealedMarker) + *sealed};
}

fw::Result<std::string> open_token(const fw::App& app, const StoredToken& stored) {
    if (!is_protected_token(stored.text)) return stored.text;
    auto plain = fw::secret::unprotect(secret_options(app), std::string_view(stored.text).substr(kSealedMarker.size()));
    if (plain.ok()) return std::move(plain).value();
    const fw::Error& e = plain.error();
    bool later = e.is(fw::ErrorKind::Unavailable) || e.is(fw::ErrorKind::TimedOut);
    return StateError(later ? fw::ErrorKind::Unavailable : e.kind, e.text);
}

namespace {

// A plain token from an older file, sealed off the main thread. The seal may wait for
// the keyring, so no lock is held across it; the write then happens only if the file
// still holds that plain text, so a token set meanwhile is never overwritten.
template <class Record>
void seal_plain_token(const fw::App& app, const fw::Result<Record>& loaded,
                      const std::function<fw::Status(const std::function<bool(Record&)>&)>& update) {
    if (!loaded.ok() || !loaded->refresh_token || is_protected_token(loaded->refresh_token->text)) return;
    const StoredToken plain = *loaded->refresh_token;
    auto sealed = seal_token(app, plain.text);
    fw::Status s = sealed.ok() ? update([&](Record& now) {
        if (now.refresh_token != plain) return false;
        now.refresh_token = *sealed;
        return true;
    })
                               : fw::Status(sealed.error());
    if (!s.ok()) FW_WARN(kLogState, "sealing the stored sign-in token failed: {}", s.error().text);
}

}  // namespace

void prepare_token_key(const fw::App& app) {
    fw::secret::prefetch(secret_options(app));
    fw::spawn([app] {
        seal_plain_token<DesktopState>(app, load_desktop_state(app),
                                       [&](const auto& change) { return update_desktop_state(app, change); });
        seal_plain_token<CaptureConfig>(app, load_capture_config(app),
                                        [&](const auto& change) { return update_capture_config(app, change); });
    });
}

// ---- writes handed to a worker ----

namespace {

// One at a time in the order given: of two quick bounds saves the later one stays.
struct LaterQueue {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
};

LaterQueue& later_queue() {
    static LaterQueue q;
    return q;
}

void drain_later_queue() {
    LaterQueue& q = later_queue();
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lk(q.mu);
            if (q.tasks.empty()) {
                q.draining = false;
                return;
            }
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        task();
    }
}

}  // namespace

void update_desktop_state_later(const fw::App& app, std::function<bool(DesktopState&)> change, std::string what,
                                const char* target) {
    auto task = [app, change = std::move(change), what = std::move(what), target] {
        if (auto s = update_desktop_state(app, change); !s.ok()) FW_WARN(target, "{} failed: {}", what, s.error().text);
    };
    LaterQueue& q = later_queue();
    bool start;
    {
        std::lock_guard lk(q.mu);
        q.tasks.push_back(std::move(task));
        start = !q.draining;
        q.draining = true;
    }
    if (start) fw::spawn(drain_later_queue);
}

}  // namespace ivlo
