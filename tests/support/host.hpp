// The real host binary as a child process: private per-user folders, its log
// read line by line from standard error, and the X windows it shows.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hosttest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Fresh config, data, cache, runtime (0700) and home folders. They live under
// /tmp, not the build folder: the instance socket's path must stay short.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The whole environment of a host start: these folders, IVLO_LOG=debug, the
    // display, and no session bus (nothing outlives the test).
    std::vector<std::string> environment() const;
    // Where the running instance listens.
    std::string socket_path() const;
    // Changes to that environment for the next starts: a value replaces the
    // variable, none leaves it out.
    void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

    std::string root, config, data, cache, runtime, home;

  private:
    std::map<std::string, std::optional<std::string>> env_;
};

// The host binary named by IVLO_HOST_BINARY.
std::string host_binary();

class HostProcess {
  public:
    // Starts the host with `args` after the program path; `display` false
    // starts it with no DISPLAY, as from a console.
    HostProcess(const Sandbox& box, std::vector<std::string> args = {}, bool display = true);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a log line contains `needle`.
    bool wait_log(std::string_view needle, Millis timeout);
    bool logged(std::string_view needle) const;
    size_t count(std::string_view needle) const;
    std::string log() const;
    // The exit code (128 + signal when killed), or nothing if still running after `timeout`.
    std::optional<int> wait_exit(Millis timeout);
    bool running();
    void signal(int sig);
    // Time from the start to the exit seen by `wait_exit`.
    Millis lifetime() const { return std::chrono::duration_cast<Millis>(ended_ - started_); }

  private:
    void read_log(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_, ended_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::atomic<bool> stop_{false};
};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, Millis timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A top-level window as the X server sees it.
struct TopWindow {
    unsigned long xid = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    bool undecorated = false;   // Motif hints ask for no decorations
    bool fixed_size = false;    // minimum size == maximum size
    bool no_min_max = false;    // Motif hints leave out minimize and maximize
    bool above = false;         // _NET_WM_STATE_ABOVE
    bool skip_taskbar = false;  // _NET_WM_STATE_SKIP_TASKBAR
};

// The X side of a test: the host's windows, close requests, pixels, screenshots.
class Screen {
  public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ok() const { return display_ != nullptr; }
    int width() const;
    int height() const;
    // Top-level windows whose _NET_WM_PID is `pid`, in stacking order.
    std::vector<TopWindow> windows_of(pid_t pid);
    // The CLIPBOARD selection's text as its owner hands it (UTF8_STRING).
    std::optional<std::string> clipboard_text(Millis timeout = 5s);
    // Popup menus of `pid` on the screen now (mapped, typed as popup menus).
    size_t menus_shown(pid_t pid);
    // A WM_DELETE_WINDOW request, as a window manager's close button sends it.
    bool request_close(unsigned long xid);
    // Moves and resizes the window as a window manager would (no manager runs here).
    bool move_resize(unsigned long xid, int x, int y, int width, int height);
    // The page has drawn: no corner still shows the bare (black) screen, and
    // some pixel is neither the window's background nor black.
    bool painted(unsigned long xid, unsigned bg_rgb);
    // `import -window root` into IVLO_TEST_SHOTS (or the working folder); the path.
    std::string screenshot(const std::string& name);

  private:
    struct _XDisplay* display_ = nullptr;
};

// The splash: mapped, 420 × 280. Main: mapped and at least 640 wide.
// openbox, as a desktop runs it: it manages, frames and focuses the windows; gone with its owner.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// What a shell command prints on its standard output.
std::string run_shell(const std::string& cmd);

std::optional<TopWindow> mapped_splash(const std::vector<TopWindow>& ws);
std::optional<TopWindow> mapped_main(const std::vector<TopWindow>& ws);

}  // namespace hosttest
