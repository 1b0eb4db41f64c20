/*
 * Runs the real host as a child process for a test and watches it from outside. A Sandbox makes
 * throwaway folders and the child's environment; a HostProcess spawns the binary with them and
 * starts a thread that turns its standard error into lines. The test's thread searches those lines
 * under mu_ and sleeps on cv_ until more arrive. Exit state is kept apart from that: wait_exit
 * reaps the child, and running and signal rely on the status it stores.
 */
#include "host.hpp"

#include "support/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace hosttest {

namespace {

std::string make_dir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    chmod(path.c_str(), mode);  // past the umask
    return path;
}

}  // namespace

Sandbox::Sandbox() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/ivlo-host-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    root = tmpl;
    config = make_dir(root + "/config", 0700);
    data = make_dir(root + "/data", 0700);
    cache = make_dir(root + "/cache", 0700);
    runtime = make_dir(root + "/run", 0700);
    home = make_dir(root + "/home", 0700);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::vector<std::string> Sandbox::environment() const {
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + config,
        "XDG_DATA_HOME=" + data,
        "XDG_CACHE_HOME=" + cache,
        "XDG_RUNTIME_DIR=" + runtime,
        "HOME=" + home,
        "IVLO_LOG=debug",
        // No session bus: nothing may start one that outlives the test.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
    };
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (const auto& [name, value] : env_) {
        // Drop first, then add, so that a replaced name does not appear twice. The = in the prefix
        // keeps a name from matching a longer one that starts with it.
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::string Sandbox::socket_path() const { return runtime + "/io.ivlo.desktop.sock"; }

std::string host_binary() {
    const char* p = std::getenv("IVLO_HOST_BINARY");
    return p ? p : "";
}

HostProcess::HostProcess(const Sandbox& box, std::vector<std::string> args, bool display) {
    std::vector<std::string> argv_s{host_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These point into argv_s and env_s, so neither may change or go away before posix_spawn
    // returns.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = box.environment();
    if (!display) std::erase_if(env_s, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Both ends close on exec, so the child keeps just the copy that adddup2 puts on descriptor 2.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // The child changes folder before it execs, so a relative host path would be looked up under
    // home.
    posix_spawn_file_actions_addchdir_np(&fa, box.home.c_str());
    started_ = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go, or read_log would never see the end of the file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start the host: ") + std::strerror(rc));
    }
    // Started last, after the throws above: an exception with the thread running would destroy a
    // joinable std::thread and end the process.
    reader_ = std::thread([this, fd = fds[0]] { read_log(fd); });
}

HostProcess::~HostProcess() {
    if (pid_ > 0 && running()) {
        signal(SIGTERM);
        if (!wait_exit(5s)) {
            signal(SIGKILL);
            wait_exit(5s);
        }
    }
    // The pipe closes once the host and the web processes that share its
    // standard error are gone; a straggler must not hang the test.
    {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 5s, [this] { return eof_; });
    }
    // read_log looks at this at least every 100 ms while the pipe is quiet, so join returns soon
    // even if a writer is left.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

void HostProcess::read_log(int fd) {
    // Bytes after the last newline wait here for the next read: "ab", a newline and "cd" store ab
    // and keep cd.
    std::string partial;
    char buf[4096];
    while (!stop_) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        size_t nl;
        std::lock_guard lk(mu_);
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard lk(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
}

bool HostProcess::wait_log(std::string_view needle, Millis timeout) {
    std::unique_lock lk(mu_);
    // Starts at 0, so a line logged before the call matches too; later rounds look just at new
    // lines.
    size_t seen = 0;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < lines_.size(); ++seen)
            if (lines_[seen].find(needle) != std::string::npos) return true;
        if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
            // Lines may have come in between the timeout and getting the lock back.
            for (; seen < lines_.size(); ++seen)
                if (lines_[seen].find(needle) != std::string::npos) return true;
            return false;
        }
    }
}

bool HostProcess::logged(std::string_view needle) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

size_t HostProcess::count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Adds 0 or 1 per line: two hits in one line count once.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
}

std::string HostProcess::log() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
}

std::optional<int> HostProcess::wait_exit(Millis timeout) {
    // waitpid gives a child's status just once, so later calls answer from the stored one.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            ended_ = std::chrono::steady_clock::now();
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// A zero timeout makes one waitpid call without sleeping, which also stores the status if the host
// has ended.
bool HostProcess::running() { return !wait_exit(0ms).has_value(); }

void HostProcess::signal(int sig) {
    // Once the child is reaped, its pid may belong to another process.
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<TopWindow> mapped_splash(const std::vector<TopWindow>& ws) {
    for (const auto& w : ws)
        if (w.mapped && w.width == 420 && w.height == 280) return w;
    return std::nullopt;
}

std::optional<TopWindow> mapped_main(const std::vector<TopWindow>& ws) {
    for (const auto& w : ws)
        if (w.mapped && w.width >= 640) return w;
    return std::nullopt;
}

WindowManager::WindowManager() {
    std::vector<char*> argv{const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    // Inherits the test's own environment, and so its display. A pid of -1 tells started and the
    // destructor that there is nothing to stop.
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string run_shell(const std::string& cmd) { return support::run(cmd); }

}  // namespace hosttest
