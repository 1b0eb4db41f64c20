// The clipboard's text as this process or another X client offers it, and an
// owner that never answers: the read is bounded on the worker that asked and
// costs the main thread nothing.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

extern char** environ;

namespace gtktest {

int serve_clipboard_stubbornly();  // x11_clipboard.cpp

namespace {

using Clock = std::chrono::steady_clock;

const char* const kOffered = "  two  words \n";

// Run in a child process: owns the clipboard through GTK until it is killed.
TEST(DISABLED_ClipboardOwner, OffersText) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kOffered, -1);
    gdk_display_flush(gdk_display_get_default());
    std::printf("ready\n");
    std::fflush(stdout);
    g_timeout_add_seconds(
        60, [](gpointer) -> gboolean { std::_Exit(0); }, nullptr);
    gtk_main();
}

// Run in a child process: a raw X client that holds every request unanswered.
TEST(DISABLED_ClipboardOwner, NeverAnswers) { std::_Exit(serve_clipboard_stubbornly()); }

// This test binary run again as another X client, one of the owners above;
// its standard input and output are pipes to the test.
class OwnerProcess {
  public:
    explicit OwnerProcess(const std::string& test) {
        signal(SIGPIPE, SIG_IGN);
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        std::string self = "/proc/self/exe";
        std::vector<std::string> args{self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~OwnerProcess() { end(); }

    bool started() const { return pid_ > 0; }

    // Consumes output up to and including the next line that starts with `prefix`.
    bool wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) return false;
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf_.append(chunk, size_t(n));
        }
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        if (in_ >= 0) (void)!write(in_, text.data(), text.size());
    }

    void end() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::string buf_;
};

using Read = fw::Result<std::optional<std::string>>;

TEST(Clipboard, ReadsAnotherClientsTextUnchangedAndNothingOnceItHasGone) {
    OwnerProcess owner("DISABLED_ClipboardOwner.OffersText");
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(owner.wait_line("ready", 20s));
    std::optional<Read> offered, after;
    std::thread worker;
    TestApp t;
    t.on_setup = [&](fw::App& app) {
        worker = std::thread([&, app]() mutable {
            offered = app.clipboard_text(5s);
            owner.end();
            after = app.clipboard_text(5s);
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(), 0);
    worker.join();
    ASSERT_TRUE(offered && offered->ok()) << (offered ? offered->error().text : "no read");
    EXPECT_EQ(offered->value(), std::optional<std::string>(kOffered));
    ASSERT_TRUE(after && after->ok());
    EXPECT_EQ(after->value(), std::nullopt);
}

TEST(Clipboard, TextThisProcessPutThereComesBackAsIs) {
    std::optional<Read> got;
    std::thread worker;
    TestApp t;
    t.on_setup = [&](fw::App& app) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "ours\tand \xc3\xa9", -1);
        worker = std::thread([&, app]() mutable {
            got = app.clipboard_text(5s);
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(), 0);
    worker.join();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value(), std::optional<std::string>("ours\tand \xc3\xa9"));
}

// The owner takes every request and never answers until told to. The reads
// give up after their bound with nothing; the main thread keeps running its
// tasks every few milliseconds all along; the answers that come after the readers gave up are dropped; and a read once
// the owner answers gets its text.
TEST(Clipboard, AnOwnerThatNeverAnswersCostsTheReaderItsBoundAndTheMainThreadNothing) {
    OwnerProcess owner("DISABLED_ClipboardOwner.NeverAnswers");
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(owner.wait_line("ready", 20s));

    std::vector<Clock::time_point> ticks;  // main thread only while the loop runs
    std::atomic<size_t> ticked{0};
    std::optional<Read> first, second, answered;
    Clock::duration first_took{}, second_took{};
    bool owner_asked = false;
    std::thread worker;
    TestApp t;
    t.on_setup = [&](fw::App& app) {
        worker = std::thread([&, app]() mutable {
            std::atomic<bool> stop{false};
            std::thread ticker([&] {
                while (!stop) {
                    app.post_later([&] {
                        ticks.push_back(Clock::now());
                        ++ticked;
                    });
                    std::this_thread::sleep_for(10ms);
                }
            });
            // The ticks span every read.
            for (int i = 0; ticked < 5 && i < 1000; ++i) std::this_thread::sleep_for(10ms);
            auto t0 = Clock::now();
            first = app.clipboard_text(100ms);
            first_took = Clock::now() - t0;
            owner_asked = owner.wait_line("request", 5s);
            // A second read while the toolkit still waits for the first answer.
            t0 = Clock::now();
            second = app.clipboard_text(100ms);
            second_took = Clock::now() - t0;
            // The owner stays silent well past the longest pause allowed below.
            std::this_thread::sleep_for(2500ms);
            owner.send("answer late words");
            std::this_thread::sleep_for(300ms);
            answered = app.clipboard_text(5s);
            stop = true;
            ticker.join();
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(), 0);
    worker.join();

    EXPECT_TRUE(owner_asked) << "the request never reached the owner";
    for (auto* r : {&first, &second}) {
        ASSERT_TRUE(*r && (*r)->ok()) << (*r ? (*r)->error().text : "no read");
        EXPECT_EQ((*r)->value(), std::nullopt);
    }
    // Generous against a busy machine; a read that waited for the owner would
    // last as long as the owner keeps silent.
    EXPECT_LT(first_took, 2s);
    EXPECT_LT(second_took, 2s);
    ASSERT_TRUE(answered && answered->ok());
    EXPECT_EQ(answered->value(), std::optional<std::string>("late words"));

    ASSERT_GT(ticks.size(), 20u);
    Clock::duration longest{};
    for (size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
    EXPECT_LT(longest, 1s) << "the main thread stalled for "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

}  // namespace
}  // namespace gtktest
