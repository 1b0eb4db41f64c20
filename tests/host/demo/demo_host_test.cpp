// The demo under Xvfb: tests/fakes/demo.mjs with the demo data set on this
// build's ports, and the host built for them, run in this process. A person
// types an address into the sign-in page, takes the code from the line the demo
// prints, and the main window shows the signed-in workspace, whose billing
// record has credits to show. What a page shows is read back through the page's
// own bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "capture_fakes_process.hpp"
#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "host.hpp"
#include "in_process.hpp"
#include "lib.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hosttest::env_or_empty;
using inprocess::Host;
using inprocess::run;
using inprocess::shot;
using inprocess::wait_for;

// Something listens on 127.0.0.1:port.
bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// demo.mjs as scripts/demo runs it: its standard input a pipe this object holds,
// its lines collected as they come.
class StandIns {
  public:
    explicit StandIns(std::vector<std::string> args) {
        // Close-on-exec: no other child of this process (the web processes) may hold the pipe open.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // A group of its own, so that a demo that does not stop is killed with its children.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE* f = fdopen(fd, "r");
            char line[1024];
            while (f && fgets(line, sizeof line, f)) {
                std::string s(line);
                if (!s.empty() && s.back() == '\n') s.pop_back();
                std::lock_guard lock(mu_);
                lines_.push_back(s);
                cv_.notify_all();
            }
            if (f) fclose(f);
        });
    }
    ~StandIns() { stop(); }

    // The groups of the first line matching `re` within `timeout` (the whole line first).
    std::optional<std::vector<std::string>> wait_line(const std::regex& re, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        std::optional<std::vector<std::string>> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                std::smatch m;
                if (!std::regex_match(l, m, re)) continue;
                found.emplace(m.begin(), m.end());
                return true;
            }
            return false;
        });
        return found;
    }
    std::string output() {
        std::lock_guard lock(mu_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }
    // As when scripts/demo goes away: its end of the pipe closes.
    void stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            bool exited = wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
            if (!exited) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            stopped_on_its_own_ = exited;
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }
    bool stopped_on_its_own() const { return stopped_on_its_own_; }

  private:
    std::vector<std::string> lines_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool stopped_on_its_own_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
};

std::string desktop_state() {
    std::ifstream in(inprocess::sandbox() / "config" / "Ombrel" / "desktop-state.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> stand_in_args() {
    std::vector<std::string> a = {env_or_empty("IVLO_NODE"), env_or_empty("IVLO_DEMO_STAND_INS")};
    for (auto [flag, var] : {std::pair{"--api-port", "IVLO_FAKE_API_PORT"},
                             {"--ai-port", "IVLO_FAKE_AI_PORT"},
                             {"--collab-port", "IVLO_FAKE_COLLAB_PORT"},
                             {"--realtime-port", "IVLO_FAKE_REALTIME_PORT"},
                             {"--app-id", "IVLO_REALTIME_APP_ID"},
                             {"--service-port", "IVLO_FAKE_SERVICE_PORT"},
                             {"--service-pki", "IVLO_SERVICE_PKI_DIR"}}) {
        std::string v = env_or_empty(var);
        if (v.empty()) continue;
        a.push_back(flag);
        a.push_back(v);
    }
    return a;
}

// The page's own elements the test types into and looks for.
constexpr const char* kEmailField = "input.ivlo-sign-in-input[type=email]";
constexpr const char* kCodeField = "input.ivlo-sign-in-code";
constexpr const char* kAddress = "ann@example.org";
// The demo data set's workspace and one of its boards, in the sidebar.
constexpr const char* kWorkspaceShown =
    "(() => { const s = document.querySelector('.ivlo-workspace .ivlo-sidebar');"
    " return !!s && s.textContent.includes('Acme Studio') && s.textContent.includes('Ideas'); })()";

TEST(DemoHost, ACodeTheDemoPrintsSignsInAndTheMainWindowShowsTheWorkspace) {
    StandIns demo(stand_in_args());
    ASSERT_TRUE(demo.wait_line(std::regex("demo: ready"), 60s)) << demo.output();
    // Every stand-in the demo named listens.
    std::vector<int> ports;
    for (const char* var : {"IVLO_FAKE_API_PORT", "IVLO_FAKE_AI_PORT", "IVLO_FAKE_COLLAB_PORT",
                            "IVLO_FAKE_REALTIME_PORT", "IVLO_FAKE_SERVICE_PORT"})
        if (!env_or_empty(var).empty()) ports.push_back(std::stoi(env_or_empty(var)));
    for (int port : ports) EXPECT_TRUE(listening(port)) << port << "\n" << demo.output();

    Host h;
    h.run_with([&](Host& h) {
        ASSERT_TRUE(wait_for([&] { return h.visible("main"); }, 30s)) << "main was never revealed";
        ASSERT_TRUE(wait_for(
            [&] {
                return h.page_holds("main", fmt::format("!!document.querySelector({})?.checkVisibility()",
                                                        fw::Json(kEmailField).dump()));
            },
            30s))
            << "no sign-in page";
        h.click("main", kEmailField);
        run(fmt::format("xdotool type --delay 20 '{}' && xdotool key Return", kAddress));
        auto code = demo.wait_line(std::regex(fmt::format("demo: sign-in code for {}: ([0-9]{{6}})",
                                                          std::regex_replace(kAddress, std::regex("[.]"), "\\."))),
                                   20s);
        ASSERT_TRUE(code) << "the page asked for no code\n" << demo.output();
        std::string digits = (*code)[1];
        // The page turns to the code step and puts the caret in its field.
        ASSERT_TRUE(wait_for([&] {
            return h.page_holds("main",
                                fmt::format("!!document.activeElement?.matches({})", fw::Json(kCodeField).dump()));
        })) << "no field for the code";
        run(fmt::format("xdotool type --delay 20 '{}' && xdotool key Return", digits));
        // Signed in: the page hands the host the demo's one token, and shows the workspace.
        EXPECT_TRUE(wait_for([&] { return desktop_state().find("\"refreshToken\"") != std::string::npos; }, 30s))
            << "the main page never handed over the token";
        EXPECT_TRUE(wait_for([&] { return h.page_holds("main", kWorkspaceShown); }, 30s))
            << "no workspace after the sign-in";
        // The workspace has credits to show, from the billing base of this build (where it is the AI
        // stand-in), which the page's content policy lets it reach.
        if (std::string base = env_or_empty("IVLO_BILLING_BASE_URL"); !base.empty()) {
            auto billing =
                h.probe("main", fmt::format("fetch({} + '/workspaces/ws-1/billing', {{ headers: {{ Authorization: "
                                            "'Bearer fake-token' }} }}).then((r) => r.json())",
                                            fw::Json(base).dump()));
            ASSERT_TRUE(billing && billing->is_object()) << (billing ? billing->dump() : "no answer");
            EXPECT_GT(billing->value("creditAllowance", 0), 0) << billing->dump();
        }
        std::this_thread::sleep_for(1s);
        shot("demo-signed-in.png");
    });

    // The demo goes away: every stand-in it started stops with it.
    demo.stop();
    EXPECT_TRUE(demo.stopped_on_its_own());
    for (int port : ports) EXPECT_FALSE(listening(port)) << port;
}

}  // namespace

int main(int argc, char** argv) { return inprocess::run_sandboxed(argc, argv, "demo-host"); }
