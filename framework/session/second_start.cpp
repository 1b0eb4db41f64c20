// The starting process's side of the single-instance guard: the instance lock, the
// hand-over to the instance that holds it, and its retries. Nothing here needs an App,
// so a start can decide before it loads the rest of the program.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "instance_socket.hpp"

namespace fw {
namespace {

using namespace instance_socket;

constexpr int kIoTimeoutMs = 2000;
// An instance holding the lock may still be binding its socket: tried this often, this far apart.
constexpr int kAttempts = 20;
constexpr useconds_t kAttemptGapUs = 100 * 1000;
// Room for every attempt of a few starts that come while the instance is still loading.
constexpr int kBacklog = 128;

// The /tmp fallback's name, from the application's identifier: only characters that are
// safe in one path component.
std::string fallback_name(const std::string& identifier) {
    std::string name;
    for (char c : identifier) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        name += safe ? c : '_';
    }
    if (name.empty() || name[0] == '.') name = "app" + name;
    return name;
}

// A folder only this user can enter: the runtime folder, or one we make in /tmp.
std::string private_dir(const std::string& identifier, const std::string& override_dir) {
    if (!override_dir.empty()) return override_dir;
    if (auto r = xdg::runtime_dir()) return *r;
    std::string dir = "/tmp/" + fallback_name(identifier) + "-runtime-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) return "";
    return dir;
}

bool write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, kIoTimeoutMs) <= 0) return false;
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kIoTimeoutMs) <= 0) return false;
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The instance's socket, made as soon as the lock is ours: a start while this process still
// loads and sets up is queued by the kernel and answered once the server runs.
int listen_on(const std::string& path) {
    // A socket left by a crashed instance is stale.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = address(path);
    mode_t old = umask(0177);
    int b = fd >= 0 ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) : -1;
    umask(old);
    if (b != 0 || listen(fd, kBacklog) != 0) {
        FW_WARN(kTarget, "single instance socket failed: {}", errno_text("bind"));
        if (fd >= 0) close(fd);
        return -1;
    }
    chmod(path.c_str(), 0600);
    return fd;
}

std::mutex adopted_mu;
std::optional<SingleInstance::Claim> adopted;

}  // namespace

std::string SingleInstance::socket_path(const std::string& identifier, const std::string& dir) {
    std::string d = private_dir(identifier, dir);
    if (d.empty()) return "";
    std::string p = d + "/" + identifier + ".sock";
    if (p.size() >= sizeof(sockaddr_un{}.sun_path)) return "";
    return p;
}

std::string SingleInstance::new_handover_id() {
    unsigned char raw[16] = {0};
    // Never waits for the entropy pool: the id needs to be unique, not secret.
    ssize_t got = getrandom(raw, sizeof raw, GRND_NONBLOCK);
    if (got != static_cast<ssize_t>(sizeof raw)) {
        uint64_t mix[2] = {static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                           (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&raw)};
        for (size_t i = 0; i < sizeof raw; ++i) raw[i] ^= reinterpret_cast<unsigned char*>(mix)[i];
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

Status SingleInstance::hand_over(const std::string& path, const std::string& cwd, const std::vector<std::string>& args,
                                 const std::string& id) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(errno_text("socket"));
    auto a = address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Error e(errno_text("connect"));
        close(fd);
        return e;
    }
    // Only hand our arguments to an instance of our own user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return Error(ErrorKind::Denied, "the running instance belongs to another user");
    }
    // Arguments and folder names need not be UTF-8: bad bytes go over as U+FFFD.
    Json msg{{"cwd", cwd}, {"args", args}};
    if (!id.empty()) msg["id"] = id;
    std::string body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (body.size() > kMaxMessage) {
        close(fd);
        return Error(ErrorKind::TooLarge, "the arguments are too long to hand over to the running instance");
    }
    uint32_t n = static_cast<uint32_t>(body.size());
    char ack = 0;
    bool sent = write_all(fd, &n, sizeof n) && write_all(fd, body.data(), body.size()) && read_all(fd, &ack, 1);
    close(fd);
    if (!sent || ack != 'A') return Error("the running instance did not answer");
    return ok();
}

SingleInstance::Claim SingleInstance::claim(const std::string& identifier, const std::vector<std::string>& args,
                                            const std::string& dir) {
    std::string path = socket_path(identifier, dir);
    if (path.empty()) {
        FW_WARN(kTarget, "no private runtime folder; running without the single-instance guard");
        return {Claim::Outcome::unguarded};
    }
    std::string lock_path = path + ".lock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        FW_WARN(kTarget, "single instance lock failed: {}", errno_text("open"));
        return {Claim::Outcome::unguarded};
    }
    auto primary = [&] { return Claim{Claim::Outcome::primary, lock_fd, listen_on(path), path}; };
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return primary();

    // Another instance holds the lock: it may still be loading.
    char cwd[PATH_MAX] = {0};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    // One id for every attempt: an attempt whose answer timed out may still be acted on.
    const std::string id = new_handover_id();
    Claim::Outcome outcome = Claim::Outcome::unreachable;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto st = hand_over(path, cwd, args, id);
        if (st.ok()) {
            FW_INFO(kTarget, "handed over to the running instance");
            outcome = Claim::Outcome::handed_over;
            break;
        }
        if (st.error().is(ErrorKind::Denied)) break;
        // An instance answers but cannot take these arguments: a second one must not start.
        if (st.error().is(ErrorKind::TooLarge)) {
            FW_ERROR(kTarget, "{}", st.error().text);
            outcome = Claim::Outcome::too_large;
            break;
        }
        // The holder ended before it answered (its start failed): this start is the instance now.
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            FW_INFO(kTarget, "the instance ended before it answered; this start takes its place");
            return primary();
        }
        usleep(kAttemptGapUs);
    }
    close(lock_fd);
    if (outcome == Claim::Outcome::unreachable)
        FW_WARN(kTarget, "the running instance could not be reached; starting as an ordinary instance");
    return {outcome};
}

void SingleInstance::adopt(Claim c) {
    std::lock_guard lk(adopted_mu);
    if (adopted) {
        if (adopted->listen_fd >= 0) close(adopted->listen_fd);
        if (adopted->lock_fd >= 0) close(adopted->lock_fd);
    }
    adopted = c;
}

std::optional<SingleInstance::Claim> SingleInstance::take_adopted() {
    std::lock_guard lk(adopted_mu);
    auto c = adopted;
    adopted.reset();
    return c;
}

}  // namespace fw
