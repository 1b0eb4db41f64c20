// The whole update on the real backend under Xvfb: a host binary installed in
// a folder of its own finds 1.3.0 on the loopback feed at start, downloads it
// with progress on the splash, verifies the minisign signature, installs it
// over itself and relaunches; the relaunched host finds the post-update marker
// and shows "finishing-update". The manifest and the package are signed as a
// release is (the manifest with its publication time, the package naming this
// product, platform and version). A screenshot of the splash during the download
// is kept beside the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::Json;
using ivlo::fakes::read_file;

struct Line {
    long pid;
    std::string kind;
    Json value;
};

// The lines the host recorded (update_host.cpp).
std::vector<Line> records(const std::string& file) {
    std::vector<Line> out;
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream ls(text);
        Line l;
        std::string rest;
        ls >> l.pid >> l.kind;
        std::getline(ls, rest);
        l.value = Json::parse(rest, nullptr, false);
        out.push_back(std::move(l));
    }
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string artifacts() {
    const char* d = std::getenv("IVLO_TEST_ARTIFACTS");
    return d ? d : ".";
}

TEST(UpdateRelaunch, AGoodPackageInstallsAndTheRelaunchedHostFinishesTheUpdate) {
    const char* host_binary = std::getenv("IVLO_UPDATE_HOST");
    ASSERT_TRUE(host_binary);
    ivlo::fakes::TempDir root("ivlo-relaunch");
    for (const char* d : {"config", "data", "cache", "run", "home", "app", "feed"})
        fs::create_directories(root.path + "/" + d);
    chmod((root.path + "/run").c_str(), 0700);

    // The installed build, and the release: the same program with a mark appended.
    const std::string installed = root.path + "/app/ivlo";
    fs::copy_file(host_binary, installed);
    chmod(installed.c_str(), 0755);
    const std::string old_build = read_file(installed);
    const std::string release = old_build + std::string("\0ivlo-test-release-1.3.0\n", 25);
    const std::string release_file = root.path + "/feed/ivlo-1.3.0";
    ivlo::fakes::write_file(release_file, release);

    auto pki = ivlo::fakes::make_pki(root.path + "/feed");
    auto key = ivlo::fakes::make_signing_key(root.path + "/feed", "release");
    std::string sig = ivlo::fakes::sign(key, release_file, false, ivlo::fakes::release_comment("1.3.0"));
    Json routes = {
        {"/desktop/latest.json",
         Json::array({{{"body", ivlo::fakes::manifest("1.3.0", "{{origin}}/pkg/ivlo-1.3.0", sig)}},
                      {{"body", ivlo::fakes::manifest("1.2.94", "{{origin}}/pkg/ivlo-1.3.0", sig)}}})},
        // Half the package, then a pause long enough to look at the splash.
        {"/pkg/ivlo-1.3.0",
         Json::array({{{"bodyFile", release_file}, {"mode", "pause"}, {"at", release.size() / 2}, {"pauseMs", 6000}}})},
    };
    ivlo::fakes::UpdateServer server(pki, routes, root.path + "/feed", &key);

    const std::string record_file = root.path + "/record";
    std::vector<std::string> env_s = {"XDG_CONFIG_HOME=" + root.path + "/config",
                                      "XDG_DATA_HOME=" + root.path + "/data",
                                      "XDG_CACHE_HOME=" + root.path + "/cache",
                                      "XDG_RUNTIME_DIR=" + root.path + "/run",
                                      "HOME=" + root.path + "/home",
                                      "IVLO_LOG=info",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                      "NO_AT_BRIDGE=1",
                                      "GSETTINGS_BACKEND=memory",
                                      "MESA_SHADER_CACHE_DISABLE=true",
                                      "IVLO_TEST_UPDATER_ENDPOINT=" + server.origin() + "/desktop/latest.json",
                                      "IVLO_TEST_UPDATER_PUBKEY=" + key.config,
                                      "IVLO_TEST_UPDATER_CA=" + pki.ca,
                                      "IVLO_TEST_RECORD=" + record_file,
                                      "no_proxy=127.0.0.1",
                                      "NO_PROXY=127.0.0.1"};
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG"})
        if (const char* v = std::getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
    // Started the way a link starts it: the link must not come back after the relaunch.
    std::vector<std::string> argv_s = {installed, "ivlo://open/launch-link"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (root.path + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    auto log = [&] { return fs::exists(root.path + "/host.log") ? read_file(root.path + "/host.log") : ""; };

    // During the pause: the splash shows the download's progress.
    auto downloading = [&] {
        for (const auto& l : records(record_file))
            if (l.kind == "status" && l.value.value("phase", "") == "downloading" && l.value.value("downloaded", 0) > 0)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(downloading, 60s)) << log();
    // The page has loaded once it asked for the status; then it draws what it was sent.
    auto page_asked = [&] {
        for (const auto& l : records(record_file))
            if (l.kind == "asked") return true;
        return false;
    };
    EXPECT_TRUE(eventually(page_asked, 4s)) << "the splash page never asked for its status";
    std::this_thread::sleep_for(1s);
    const std::string shot = artifacts() + "/splash-downloading.png";
    EXPECT_EQ(std::system(("import -window root " + shot).c_str()), 0);

    // The relaunch: the same process runs the installed release, records again and ends its boot check.
    auto relaunched_lines = [&] {
        std::vector<Line> out;
        int starts = 0;
        for (auto& l : records(record_file)) {
            if (l.kind == "args") ++starts;
            if (starts == 2) out.push_back(l);
        }
        return out;
    };
    auto finished = [&] {
        for (const auto& l : relaunched_lines())
            if (l.kind == "status" && l.value.value("phase", "") == "finishing-update") return true;
        return false;
    };
    ASSERT_TRUE(eventually(finished, 60s)) << log();

    EXPECT_NE(log().find("update 1.3.0 installed; relaunching"), std::string::npos);
    EXPECT_TRUE(read_file(installed) == release) << "the installed file is not the release";
    struct stat st {};
    stat(installed.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path + "/app"), {}), 1) << "a temporary file was left";
    char exe[PATH_MAX] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), installed) << "the running image is not the installed file";

    auto first = records(record_file);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().value, Json::array({installed, "ivlo://open/launch-link"}));
    // Statuses of the first run: checking, the download with its progress, installing.
    std::vector<std::string> phases;
    for (const auto& l : first) {
        if (l.kind == "args" && &l != &first.front()) break;
        if (l.kind == "status") phases.push_back(l.value.value("phase", ""));
    }
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases.front(), "checking");
    EXPECT_EQ(phases.back(), "installing");

    auto again = relaunched_lines();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().pid, pid) << "relaunched as another process";
    EXPECT_EQ(again.front().value, Json::array({installed})) << "the launch link was replayed";
    std::vector<Json> statuses;
    for (const auto& l : again)
        if (l.kind == "status") statuses.push_back(l.value);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], Json({{"phase", "checking"}}));
    EXPECT_EQ(statuses[1], Json({{"phase", "finishing-update"}, {"version", "1.3.0"}}));
    for (const auto& l : again) {
        if (l.kind != "asked") continue;
        EXPECT_TRUE(l.value.value("phase", "") == "finishing-update" || l.value.value("phase", "") == "checking")
            << l.value.dump();
    }

    auto state = Json::parse(read_file(root.path + "/config/Ombrel/desktop-state.json"), nullptr, false);
    EXPECT_FALSE(state.contains("updateRelaunchVersion")) << "the marker was not cleared";
    EXPECT_FALSE(state.contains("updateRelaunchAt"));
    auto served = server.requests();
    EXPECT_EQ(served["/desktop/latest.json"], 2);
    EXPECT_EQ(served["/pkg/ivlo-1.3.0"], 1);
}

}  // namespace
