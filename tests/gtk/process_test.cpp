// Web processes of the real backend: windows of one group share a process, and
// a page whose process dies comes back by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/procs.hpp"
#include "harness.hpp"

namespace gtktest {
namespace {

// This process's web processes (the sandbox may stand between them and us).
std::set<pid_t> web_processes() {
    auto found = bench::web_processes(getpid());
    return {found.begin(), found.end()};
}

TEST(WebProcess, AGroupSharesOneProcessAndEveryPageReloadsAfterItsProcessDies) {
    TestApp t;
    t.assets->put("/index.html", app_page("await I.invoke('loaded', {label: I.metadata.currentWindow.label});"));
    auto window = [](const char* label, const char* group) {
        fw::WindowConfig cfg{.label = label, .url = "index.html", .title = label};
        cfg.width = 300;
        cfg.height = 200;
        cfg.process_group = group;
        return cfg;
    };
    t.windows = {window("main", ""), window("one", "floating"), window("two", "floating"), window("three", "floating")};
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> loads;
    t.handler = [&](fw::Invoke& inv) {
        if (inv.command != "loaded") return false;
        {
            std::lock_guard lk(mu);
            ++loads[inv.args.value("label", "")];
        }
        cv.notify_all();
        inv.resolver.resolve(nullptr);
        return true;
    };
    auto loaded_at_least = [&](int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] {
            for (const char* l : {"main", "one", "two", "three"})
                if (loads[l] < n) return false;
            return true;
        });
    };
    std::set<pid_t> first, after;
    bool all_loaded = false, all_reloaded = false;
    t.on_setup = [&](fw::App& app) {
        fw::spawn([&, app]() mutable {
            all_loaded = loaded_at_least(1);
            first = web_processes();
            for (pid_t p : first) kill(p, SIGKILL);
            all_reloaded = all_loaded && loaded_at_least(2);
            after = web_processes();
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(90s), 0);
    ASSERT_TRUE(all_loaded);
    // Main in a process of its own, the three others in one.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(all_reloaded) << "a page did not come back after its web process was killed";
    // The engine relaunches each view in a process of its own: the sharing is
    // not regained until the windows are made again.
    EXPECT_GE(after.size(), 2u);
    for (pid_t p : after) EXPECT_EQ(first.count(p), 0u) << "a killed process is still listed";
}

}  // namespace
}  // namespace gtktest
