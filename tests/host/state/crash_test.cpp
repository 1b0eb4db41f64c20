// A process killed while it saves leaves the old or the new state, never a
// broken one: a child saves in a loop and is killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "state_support.hpp"
#include "state.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;

struct Progress {
    std::atomic<uint64_t> started{0};    // the save of this width has begun
    std::atomic<uint64_t> completed{0};  // ... and returned
};

// A record big enough to span several disk blocks, all of it tied to `n`.
DesktopState record(uint64_t n) {
    DesktopState st;
    st.refresh_token = StoredToken{"token-" + std::to_string(n)};
    st.window_width = static_cast<double>(n);
    st.chat_shortcut = "round-" + std::to_string(n);
    std::map<std::string, FloatingBounds> bounds;
    for (int i = 0; i < 300; ++i) bounds["window-" + std::to_string(i)] = {double(n), double(i), 640, 480};
    st.floating_bounds = std::move(bounds);
    return st;
}

Progress* map_progress(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(Progress)) != 0) return nullptr;
    void* m = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<Progress*>(m);
}

// The saving child: the same binary, started afresh so that it shares no
// library state with the parent, on the parent's folders.
TEST(StateCrash, Child) {
    const char* from = std::getenv("IVLO_CRASH_FROM");
    if (!from) GTEST_SKIP() << "only run as the child of AKillDuringASaveLeavesTheOldOrTheNewFile";
    // It is killed, never ends: its own sandbox goes now, and it works in the parent's.
    std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path());
    setenv("XDG_CONFIG_HOME", std::getenv("IVLO_CRASH_CONFIG"), 1);
    setenv("XDG_DATA_HOME", std::getenv("IVLO_CRASH_DATA"), 1);
    Progress* p = map_progress(std::getenv("IVLO_CRASH_PROGRESS"));
    if (!p) _exit(2);
    const fw::App app;
    for (uint64_t n = std::strtoull(from, nullptr, 10) + 1;; ++n) {
        p->started = n;
        if (!save_desktop_state(app, record(n)).ok()) _exit(3);
        p->completed = n;
    }
}

TEST(StateCrash, AKillDuringASaveLeavesTheOldOrTheNewFile) {
    const fw::App app;
    ASSERT_TRUE(save_desktop_state(app, record(0)).ok());
    std::filesystem::create_directories(std::getenv("XDG_DATA_HOME"));
    std::string progress_file = std::string(std::getenv("XDG_DATA_HOME")) + "/progress";
    Progress* p = map_progress(progress_file);
    ASSERT_TRUE(p);
    std::mt19937 rng(20240611);
    uint64_t on_disk = 0;
    int torn_tmp = 0;
    // On a loaded machine kills may miss the saves for a while: go on until one lands.
    for (int round = 0; round < 100 || (torn_tmp == 0 && round < 1000); ++round) {
        new (p) Progress();
        // Everything the child needs is made before the fork: after it, only exec.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("IVLO_CRASH_FROM=" + std::to_string(on_disk));
        env.push_back(std::string("IVLO_CRASH_CONFIG=") + std::getenv("XDG_CONFIG_HOME"));
        env.push_back(std::string("IVLO_CRASH_DATA=") + std::getenv("XDG_DATA_HOME"));
        env.push_back("IVLO_CRASH_PROGRESS=" + progress_file);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char arg0[] = "state_crash_tests", arg1[] = "--gtest_filter=StateCrash.Child";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execve("/proc/self/exe", argv, envp.data());
            _exit(4);
        }
        // Once the first save has begun, at a random moment within the next few.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p->started.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own: " << status;

        uint64_t started = p->started, completed = p->completed;
        ASSERT_GT(started, 0u);
        auto text = slurp(state_path(kDesktopStateFile));
        ASSERT_TRUE(text) << "round " << round;
        auto st = parse_desktop_state(*text);
        ASSERT_TRUE(st.ok()) << "round " << round << ": " << st.error().text;
        ASSERT_TRUE(st->window_width);
        auto n = static_cast<uint64_t>(*st->window_width);
        uint64_t before = completed ? completed : on_disk;
        EXPECT_TRUE(n == before || n == started)
            << "round " << round << ": found " << n << ", expected " << before << " or " << started;
        auto loaded = load_desktop_state(app);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(*loaded, record(n)) << "round " << round;
        // A killed save leaves its temporary file beside the state (the next save removes it).
        for (const auto& e : std::filesystem::directory_iterator(state_dir()))
            torn_tmp += e.path().filename().string().rfind("desktop-state.json.tmp.", 0) == 0;
        on_disk = n;
    }
    munmap(p, sizeof(Progress));
    // Some kills must have landed inside a save for the test to mean anything.
    EXPECT_GT(torn_tmp, 0);
}

}  // namespace
}  // namespace ivlo
