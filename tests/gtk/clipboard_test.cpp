// The clipboard's text as another X client offers it.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

extern char** environ;

namespace gtktest {
namespace {

const char* const kOffered = "  two  words \n";

// Run in a child process: owns the clipboard until it is killed.
TEST(DISABLED_ClipboardOwner, OffersText) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kOffered, -1);
    gdk_display_flush(gdk_display_get_default());
    std::printf("ready\n");
    std::fflush(stdout);
    g_timeout_add_seconds(60, [](gpointer) -> gboolean { std::_Exit(0); }, nullptr);
    gtk_main();
}

struct Owner {
    pid_t pid = -1;
    Owner() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string self = "/proc/self/exe";
        std::vector<std::string> args{self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=DISABLED_ClipboardOwner.*"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out;
        char c;
        while (out.find("ready\n") == std::string::npos && read(fds[0], &c, 1) == 1) out += c;
        close(fds[0]);
    }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Owner() { end(); }
};

TEST(Clipboard, ReadsAnotherClientsTextUnchangedAndNothingOnceItHasGone) {
    Owner owner;
    ASSERT_GT(owner.pid, 0);
    std::optional<std::string> offered, after;
    bool read_ok = false, after_ok = false;
    TestApp t;
    t.on_setup = [&](fw::App& app) {
        fw::spawn([&, app]() mutable {
            auto r = app.clipboard_text();
            read_ok = r.ok();
            if (r.ok()) offered = *r;
            owner.end();
            auto gone = app.clipboard_text();
            after_ok = gone.ok();
            if (gone.ok()) after = *gone;
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(), 0);
    ASSERT_TRUE(read_ok);
    EXPECT_EQ(offered, std::optional<std::string>(kOffered));
    ASSERT_TRUE(after_ok);
    EXPECT_EQ(after, std::nullopt);
}

}  // namespace
}  // namespace gtktest
