#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::single_instance";
constexpr int kIoTimeoutMs = 2000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
        return "";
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

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// The strict form of a hand-over: {"cwd": text, "args": [text, …]} and nothing else.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_message(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.size() != 2) return std::nullopt;
    auto cwd = j.find("cwd");
    auto args = j.find("args");
    if (cwd == j.end() || args == j.end() || !cwd->is_string() || !args->is_array() || args->empty())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        out.push_back(a.get<std::string>());
    }
    return std::make_pair(std::move(out), cwd->get<std::string>());
}

}  // namespace

SingleInstance::SingleInstance(Callback cb, std::string dir) : cb_(std::move(cb)), dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
    if (listen_fd_ >= 0) {
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
        unlink(path_.c_str());
        listen_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

std::string SingleInstance::socket_path(const std::string& identifier, const std::string& dir) {
    std::string d = private_dir(identifier, dir);
    if (d.empty()) return "";
    std::string p = d + "/" + identifier + ".sock";
    if (p.size() >= sizeof(sockaddr_un{}.sun_path)) return "";
    return p;
}

Status SingleInstance::hand_over(const std::string& path, const std::string& cwd,
                                 const std::vector<std::string>& args) {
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
    std::string body = Json{{"cwd", cwd}, {"args", args}}.dump(-1, ' ', false, Json::error_handler_t::replace);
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

Status SingleInstance::init(App& app) {
    const std::string& id = app.context().config.identifier;
    path_ = socket_path(id, dir_);
    if (path_.empty()) {
        FW_WARN(kTarget, "no private runtime folder; running without the single-instance guard");
        return ok();
    }
    std::string lock_path = path_ + ".lock";
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        FW_WARN(kTarget, "single instance lock failed: {}", errno_text("open"));
        return ok();
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // Another instance holds the lock: it may still be binding its socket.
        char cwd[PATH_MAX] = {0};
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        const std::vector<std::string> args = process_arguments();
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto st = hand_over(path_, cwd, args);
            if (st.ok()) {
                FW_INFO(kTarget, "handed over to the running instance");
                std::exit(0);
            }
            if (st.error().is(ErrorKind::Denied)) break;
            // An instance answers but cannot take these arguments: a second one must not start.
            if (st.error().is(ErrorKind::TooLarge)) {
                FW_ERROR(kTarget, "{}", st.error().text);
                std::exit(2);
            }
            usleep(100 * 1000);
        }
        FW_WARN(kTarget, "the running instance could not be reached; starting as an ordinary instance");
        close(lock_fd_);
        lock_fd_ = -1;
        return ok();
    }
    // We are the instance: a socket left by a crashed one is stale.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = address(path_);
    mode_t old = umask(0177);
    int b = listen_fd_ >= 0 ? bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) : -1;
    umask(old);
    if (b != 0 || listen(listen_fd_, 16) != 0) {
        FW_WARN(kTarget, "single instance socket failed: {}", errno_text("bind"));
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return ok();
    }
    chmod(path_.c_str(), 0600);
    thread_ = std::thread([this, app] { serve(app); });
    return ok();
}

void SingleInstance::serve(App app) {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            FW_WARN(kTarget, "refused a hand-over from another user (uid {})", cred.uid);
            close(fd);
            continue;
        }
        uint32_t n = 0;
        std::string body;
        bool good = read_all(fd, &n, sizeof n) && n <= kMaxMessage;
        if (good) {
            body.resize(n);
            good = read_all(fd, body.data(), n);
        }
        auto msg = good ? parse_message(body) : std::nullopt;
        if (!msg) {
            FW_WARN(kTarget, "refused a malformed hand-over");
            close(fd);
            continue;
        }
        auto cb = cb_;
        app.backend().post([cb, app, args = std::move(msg->first), cwd = std::move(msg->second)]() mutable {
            if (cb) cb(app, std::move(args), std::move(cwd));
        });
        char ack = 'A';
        write_all(fd, &ack, 1);
        close(fd);
    }
}

}  // namespace fw
