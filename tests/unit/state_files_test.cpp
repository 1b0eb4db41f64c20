// The state folder, the file layer and the exact text form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <set>
#include <thread>

#include "capture_state.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/secret.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
namespace fs = std::filesystem;

// Drives the state code against a real folder below XDG_CONFIG_HOME, from the exact text of a
// record up to files that are linked, unreadable, corrupt or written by two processes at once. The
// tests prepare a path, run loads and updates, then compare raw bytes, modes, inodes or the
// folder's listing, which shows leftovers as well as missing files. Where a check needs another
// user or process, it runs in a forked child that reports through its exit code. The token tests
// follow a stored token from sealing through ordinary writes, which must carry it unchanged, to
// opening.
const fw::App kNoApp;

// The names in the state folder.
std::set<std::string> entries() {
    // Listing order is unspecified, so a set makes two listings comparable. The iterator throws if
    // the state folder does not exist; a test must have made it first.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(state_dir())) names.insert(e.path().filename().string());
    return names;
}

// Every few seconds opens a FIFO at `path` for writing if a reader is waiting in open(2),
// so that a read that blocks comes back and fails the test instead of hanging it.
class BlockedReaderRelease {
  public:
    // The thread starts inside the initialiser list and uses the mutex, the condition variable and
    // both flags at once, which works only because `thread_` is declared last and so is built
    // after them.
    explicit BlockedReaderRelease(std::string path)
        : thread_([this, path = std::move(path)] {
              std::unique_lock lk(mu_);
              // wait_for gives false when 5 seconds pass without `done_`, and only then does the
              // body try to release a reader. It gives true, ending the loop, once the destructor
              // has set `done_`.
              while (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return done_; })) {
                  struct stat st {};
                  // lstat does not follow links, so the device link and the link loop are passed
                  // over; only a FIFO may be opened here.
                  if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
                  // O_NONBLOCK makes the open fail at once when no reader waits, so this thread
                  // cannot get stuck in its turn.
                  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails when nobody reads
                  if (fd >= 0) {
                      fired_ = true;
                      close(fd);
                  }
              }
          }) {}
    ~BlockedReaderRelease() {
        {
            // `done_` is set under the mutex, so the change cannot fall between the thread's check
            // and its wait and go unnoticed for 5 seconds.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        // The thread uses the other members, so it must end before they are destroyed; destroying
        // a std::thread that was not joined would also end the program.
        thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    // Atomic because `fired` reads it without the mutex while the thread may still be running.
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Picks values that strain the text form: quotes and a backslash, a control character, an empty
// but set text, a whole float that needs `.0`, the largest 64-bit integer, and doubles from 1e21
// down to 5e-324, the smallest above zero.
DesktopState full_state() {
    DesktopState st;
    st.refresh_token = StoredToken{"tok\"en\\"};
    st.capture_shortcut = "Alt+Shift+K";
    st.capture_link_shortcut = "Mod+Shift+P";
    st.chat_shortcut = "Ctrl+Alt+C";
    st.document_shortcut = "\xC3\xA9\x01\n";
    st.focus_main_shortcut = "";
    st.api_base_url = "https://api.example.test/v1";
    st.scheduling_server_url = "https://sched.example.test";
    st.autostart_initialized = true;
    st.window_width = 1200;
    st.window_height = 812.5;
    st.window_fullscreen = false;
    st.window_maximized = true;
    st.update_relaunch_version = "1.3.0";
    st.update_relaunch_at = UINT64_MAX;
    st.floating_bounds = std::map<std::string, FloatingBounds>{{"chat", {-20, 0.1, 640, 720}},
                                                               {"document-popout", {1e21, 5e-324, 560, 760}}};
    st.substack_reconnect_lanes = std::vector<std::string>{"session", "bookmarks"};
    return st;
}

TEST(StateText, WritesTheGoldenPrettyFormAndReadsItBack) {
    struct Case {
        const char* golden;
        DesktopState st;
    };
    // Set but empty members are a state of their own: they must be written and come back as empty,
    // not as absent.
    DesktopState empty_members;
    empty_members.floating_bounds.emplace();
    empty_members.substack_reconnect_lanes.emplace();
    const Case cases[] = {
        {"desktop-full.json", full_state()}, {"desktop-empty.json", {}}, {"desktop-empty-members.json", empty_members}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        auto text = desktop_state_to_pretty(c.st);
        ASSERT_TRUE(text.ok()) << text.error().text;
        // The golden file pins the bytes, the round trip pins the meaning. A change made alike in
        // writer and reader would pass the second check but not the first.
        EXPECT_EQ(*text, golden(c.golden));
        auto back = parse_desktop_state(*text);
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(*back, c.st);
    }

    CaptureConfig minimal{std::nullopt, std::nullopt, "", "link"};
    CaptureConfig full{StoredToken{"t"}, "https://api.example.test", "line one\nline \"two\"", "text"};
    for (const auto& [name, c] : {std::pair{"capture-minimal.json", minimal}, std::pair{"capture-full.json", full}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(*capture_config_to_pretty(c), golden(name));
        EXPECT_EQ(*parse_capture_config(golden(name)), c);
    }
}

TEST(StateText, FloatsReadBackExactlyAndAlwaysShowAFraction) {
    for (double d : {1200.0, -0.0, 0.1, 1.0 / 3.0, 2.5e-8, 123456789012345678.0, 1.7976931348623157e308,
                     4.9406564584124654e-324, -812.25}) {
        std::string s = json_float(d);
        // A number with neither a point nor an exponent would read back as an integer, so one of
        // them must be there.
        EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
        auto back = parse_json_value(s);
        ASSERT_TRUE(back.ok()) << s;
        EXPECT_EQ(back->get<double>(), d) << s;
        // -0.0 compares equal to 0.0, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(d)) << s;
    }
    EXPECT_EQ(json_float(1200), "1200.0");
}

TEST(StateText, BoundsThatAreNotFiniteAreRefusedInsteadOfWrittenAsNull) {
    // null in a bounds member would make the whole file read as corrupt.
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        // The bad number sits in one member while the others are valid. The error names the entry,
        // `floatingBounds.chat`, not the member.
        DesktopState st;
        st.floating_bounds = std::map<std::string, FloatingBounds>{{"chat", {0, 0, bad, 10}}};
        auto text = desktop_state_to_pretty(st);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().text, "floatingBounds.chat is not a finite number");
        DesktopState w;
        w.window_height = bad;
        EXPECT_EQ(desktop_state_to_pretty(w).error().text, "windowHeight is not a finite number");
    }
}

TEST(StateFolder, TheFirstLoadCreatesAPrivateFolderAndReturnsDefaults) {
    // The config folder itself must be missing at the start, as the load has to create both
    // levels, each with mode 0700.
    ASSERT_FALSE(fs::exists(std::getenv("XDG_CONFIG_HOME")));
    auto st = load_desktop_state(kNoApp);
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(*st, DesktopState{});
    EXPECT_TRUE(fs::is_directory(state_dir()));
    EXPECT_EQ(mode_of(state_dir()), 0700u);
    EXPECT_EQ(mode_of(std::getenv("XDG_CONFIG_HOME")), 0700u);
    // A load leaves nothing behind, no file of defaults and no lock file.
    EXPECT_TRUE(fs::is_empty(state_dir()));
}

TEST(StateFolder, AFileInThePlaceOfTheFolderIsAnIoError) {
    put(state_dir(), "not a folder");
    auto st = load_desktop_state(kNoApp);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "Not a directory");
    EXPECT_EQ(save_desktop_state(kNoApp, {}).error().text, "Not a directory");
    EXPECT_EQ(*slurp(state_dir()), "not a folder");
}

// Runs `body` in a child process as a user without a home or a password entry.
int as_stranger(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused. 99 marks a
        // failed switch, apart from the codes of the body.
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(99);
        // The child is a copy of the test process, so gtest assertions in it would not reach the
        // parent. The body reports by a number instead, and _exit leaves without running the
        // inherited exit handlers a second time.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and gives -1, which no test takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateFolder, NoHomeAtAllIsNoAppDataDir) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    int rc = as_stranger([] {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        auto st = load_desktop_state(kNoApp);
        // Each failed check has its own number, so the exit code in the parent's message tells
        // which one it was.
        if (st.ok() || st.error().text != kNoAppDataDir) return 1;
        if (save_desktop_state(kNoApp, {}).error().text != kNoAppDataDir) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(StateFiles, OnlyAMissingFileReadsAsAbsent) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* error;  // nullptr: reads as absent
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, nullptr},
        {"empty", [](const std::string& p) { put(p, ""); }, nullptr},
        {"a folder", [](const std::string& p) { fs::create_directories(p); }, "Is a directory"},
        {"a symbolic link loop", [](const std::string& p) { fs::create_symlink(p, p); },
         "Too many levels of symbolic links"},
        // Opening these for reading would wait for a writer or read forever.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        c.make(state_path(kDesktopStateFile));
        const auto made = entries();
        // A read that blocks is released after a while, so that it fails here instead of hanging.
        BlockedReaderRelease release(state_path(kDesktopStateFile));
        auto bytes = read_state_file(kNoApp, kDesktopStateFile);
        if (!c.error) {
            ASSERT_TRUE(bytes.ok());
            // Absent is a success with no value, so callers can tell it from an error. An empty
            // file gets the same answer.
            EXPECT_FALSE(bytes->has_value());
            continue;
        }
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().text, c.error);
        // A state that cannot be read is never replaced by defaults plus a change.
        EXPECT_EQ(persist_main_window_size(kNoApp, 800, 600).error().text, c.error);
        EXPECT_EQ(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).error().text, c.error);
        EXPECT_EQ(persist_substack_reconnect_lanes(kNoApp, {"session"}).error().text, c.error);
        // This call returns only an optional and cannot report an error, so an unreadable file
        // looks like no stored bounds.
        EXPECT_EQ(load_window_bounds(kNoApp, "chat"), std::nullopt);
        EXPECT_FALSE(load_desktop_state(kNoApp).ok());
        EXPECT_FALSE(release.fired()) << "a read waited in open";
        // Nothing written: only the lock file came.
        auto after = entries();
        // A lock file is tolerated, as an update may take the lock before it reads; anything else
        // new, such as a temporary file, fails the comparison.
        after.erase("desktop-state.json.lock");
        EXPECT_EQ(after, made);
    }
}

TEST(StateFiles, AFileThisUserMayNotReadIsAnErrorAndIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
    // Root makes a state only root may read, in a folder anyone may write.
    fs::create_directories(state_dir());
    put(state_path(kDesktopStateFile), R"({"chatShortcut":"Alt+Shift+C","windowWidth":900})");
    chmod(state_path(kDesktopStateFile).c_str(), 0600);
    auto config = fs::path(std::getenv("XDG_CONFIG_HOME"));
    // The stranger has to pass through the folders above, so they become searchable by all.
    // Otherwise the load would fail on the path and not on the file.
    chmod(config.parent_path().c_str(), 0711);
    chmod(config.c_str(), 0711);
    // Write permission on a folder is enough to replace a file in it. So the permissions would let
    // the stranger's save through, and only the refusal to go on after a failed read keeps the
    // record.
    chmod(state_dir().c_str(), 0777);
    int rc = as_stranger([] {
        auto st = load_desktop_state(kNoApp);
        if (st.ok() || st.error().text != "Permission denied") return 1;
        if (persist_main_window_size(kNoApp, 10, 10).error().text != "Permission denied") return 2;
        if (persist_main_window_fullscreen(kNoApp, true).ok()) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), R"({"chatShortcut":"Alt+Shift+C","windowWidth":900})");
}

TEST(StateFiles, ASaveReplacesTheFileThroughATemporaryFileOfItsOwn) {
    fs::create_directories(state_dir());
    // Left by a save killed mid-write: ignored by loads, removed by the next save.
    put(state_path("desktop-state.json.tmp.a1B2c3"), "{\"chatShortcut\":\"half");
    EXPECT_EQ(*load_desktop_state(kNoApp), DesktopState{});
    DesktopState st;
    st.window_width = 1200;
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), "{\n  \"windowWidth\": 1200.0\n}");
    EXPECT_EQ(mode_of(state_path(kDesktopStateFile)), 0600u);
    EXPECT_EQ(load_desktop_state(kNoApp)->window_width, std::optional<double>(1200.0));

    ASSERT_TRUE(save_capture_config(kNoApp, {}).ok());
    EXPECT_EQ(mode_of(state_path(kCaptureStateFile)), 0600u);
    // The exact set shows that the leftover is gone and that no new temporary file stayed. Lock
    // files do stay.
    EXPECT_EQ(entries(), (std::set<std::string>{"capture-state.json", "capture-state.json.lock", "desktop-state.json",
                                                "desktop-state.json.lock"}));
}

TEST(StateFiles, AFailedSaveLeavesThePreviousFileWhole) {
    DesktopState before;
    before.chat_shortcut = "Alt+Shift+C";
    ASSERT_TRUE(save_desktop_state(kNoApp, before).ok());
    std::string old = *slurp(state_path(kDesktopStateFile));

    // The file may grow no further than a few bytes: the write fails part-way.
    DesktopState after;
    after.chat_shortcut = "Alt+Shift+X";
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // Passing the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored the write returns EFBIG, the `File too large` below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Only the soft limit is lowered, since a lowered hard limit could not be raised again without
    // privilege. 8 bytes is far less than the record needs.
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto failed = save_desktop_state(kNoApp, after);
    // Limit and handler are restored before the first assertion: a failing ASSERT leaves the test
    // at once, and the tiny limit would then hold for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "File too large");
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), old);
    EXPECT_EQ(load_desktop_state(kNoApp)->chat_shortcut, std::optional<std::string>("Alt+Shift+C"));
    EXPECT_EQ(entries(), (std::set<std::string>{"desktop-state.json", "desktop-state.json.lock"}));
}

TEST(StateFiles, ALinkedStateFileStaysALinkAndItsTargetGetsTheState) {
    // As a profile kept in a synced folder and linked into place.
    const std::string elsewhere = std::string(std::getenv("XDG_DATA_HOME")) + "/synced";
    fs::create_directories(elsewhere);
    fs::create_directories(state_dir());
    put(elsewhere + "/desktop.json", R"({"chatShortcut":"Alt+Shift+C"})");
    put(elsewhere + "/capture.json", R"({"mode":"text"})");
    fs::create_symlink(elsewhere + "/desktop.json", state_path(kDesktopStateFile));
    // A relative target counts from the folder that holds the link, not from the working
    // directory, so a save has to resolve it the same way.
    fs::create_symlink("../../data/synced/capture.json", state_path(kCaptureStateFile));  // relative

    // This update reads through the link as well as writing through it, which is why the old
    // shortcut must be found again beside the new bounds.
    ASSERT_TRUE(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {std::nullopt, std::nullopt, "clip", "link"}).ok());
    // Renaming a new file onto the link's own path would turn it into a plain file and leave the
    // target with the old state.
    for (const char* f : {kDesktopStateFile, kCaptureStateFile}) EXPECT_TRUE(fs::is_symlink(state_path(f))) << f;
    auto st = parse_desktop_state(*slurp(elsewhere + "/desktop.json"));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->chat_shortcut, std::optional<std::string>("Alt+Shift+C"));
    EXPECT_EQ(st->floating_bounds->at("chat"), (FloatingBounds{1, 2, 3, 4}));
    EXPECT_EQ(parse_capture_config(*slurp(elsewhere + "/capture.json"))->initial_value, "clip");
    EXPECT_EQ(load_window_bounds(kNoApp, "chat"), (FloatingBounds{1, 2, 3, 4}));
}

TEST(StateFiles, ACorruptFileIsKeptAsideBeforeTheFirstWriteReplacesIt) {
    const std::string elsewhere = std::string(std::getenv("XDG_DATA_HOME")) + "/elsewhere.json";
    // Valid JSON, but over the bound: never read, counted corrupt all the same.
    const std::string huge = R"({"chatShortcut":"x")" + std::string(kMaxStateFileBytes, ' ') + "}";
    // The huge text is 19 bytes, then as many blanks as the bound allows, then a brace: 20 bytes
    // over, and it would parse if it were read.
    struct Case {
        const char* name;
        std::string bytes;
        bool linked;  // the state file is a link to the corrupt file
        const char* why;
    };
    const Case cases[] = {
        {"does not parse", R"({"windowWidth":"wide"})", false,
         "invalid type: string \"wide\", expected f64 at line 1 column 21"},
        {"over the bound", huge, false, "file is larger than 4194304 bytes"},
        {"a link to a file that does not parse", "{\"chatShortcut\":", true,
         "EOF while parsing a value at line 1 column 16"},
        {"a link to a file over the bound", huge, true, "file is larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        // The copy's name is built from the state path, so for a linked file it lies beside the
        // link and not beside the target.
        const std::string path = state_path(kDesktopStateFile), kept = path + ".corrupt";
        auto make = [&](const std::string& bytes) {
            if (!c.linked) return put(path, bytes);
            put(elsewhere, bytes);
            // On a second call the link is still there; making it again would throw, so just the
            // target's content changes.
            if (!fs::is_symlink(path)) fs::create_symlink(elsewhere, path);
        };
        make(c.bytes);

        // A load gives the defaults and writes nothing.
        fw::log::CaptureSink sink;
        EXPECT_EQ(*load_desktop_state(kNoApp), DesktopState{});
        EXPECT_TRUE(sink.contains(fw::log::Level::Warn, kLogState,
                                  std::string("desktop-state.json is corrupt (") + c.why + "); using defaults"));
        EXPECT_FALSE(fs::exists(kept));

        // The first write keeps the corrupt bytes, then replaces the file.
        sink.clear();
        ASSERT_TRUE(persist_main_window_size(kNoApp, 800, 600).ok());
        EXPECT_EQ(slurp(kept), c.bytes);
        EXPECT_TRUE(sink.contains(
            fw::log::Level::Warn, kLogState,
            std::string("desktop-state.json is corrupt (") + c.why + "); using defaults, the file is kept as " + kept));
        EXPECT_EQ(load_desktop_state(kNoApp)->window_width, std::optional<double>(800));
        EXPECT_EQ(fs::is_symlink(path), c.linked);

        // A record that reads is not kept again; a new corrupt generation replaces the old copy.
        ASSERT_TRUE(persist_main_window_size(kNoApp, 900, 600).ok());
        // By now the file holds a good record, so the write above must not put that over the kept
        // corrupt bytes.
        EXPECT_EQ(slurp(kept), c.bytes);
        // Valid JSON, but a list is no record, so it counts as corrupt. Just the latest corrupt
        // content is kept, under the one name.
        make("[\"second\"]");
        ASSERT_TRUE(persist_main_window_fullscreen(kNoApp, true).ok());
        EXPECT_EQ(slurp(kept), std::optional<std::string>("[\"second\"]"));
        EXPECT_EQ(load_desktop_state(kNoApp)->window_fullscreen, std::optional<bool>(true));
        EXPECT_EQ(fs::is_symlink(path), c.linked);
    }

    // The capture file likewise.
    put(state_path(kCaptureStateFile), "{\"mode\":1}");
    // The new config takes no values from the old file, yet the save still has to check the old
    // content to know whether it must be kept.
    ASSERT_TRUE(save_capture_config(kNoApp, {std::nullopt, std::nullopt, "", "link"}).ok());
    EXPECT_EQ(slurp(state_path("capture-state.json.corrupt")), std::optional<std::string>("{\"mode\":1}"));
    EXPECT_EQ(load_capture_config(kNoApp)->mode, "link");
}

TEST(StateFiles, TwoProcessesOnOneProfileLoseNoUpdateAndNeverReadATornFile) {
    constexpr int kRounds = 200;
    // The file exists before any reading starts, so an absent file in the loop below counts as a
    // fault.
    ASSERT_TRUE(save_desktop_state(kNoApp, {}).ok());
    auto child = [](const std::string& key) {
        for (int i = 0; i < kRounds; ++i) {
            auto s = update_desktop_state(kNoApp, [&](DesktopState& st) {
                // A counter that both processes raise by one reaches 400 only if no cycle of load,
                // change and save overlaps another.
                st.window_width = st.window_width.value_or(0) + 1;  // shared by both
                if (!st.floating_bounds) st.floating_bounds.emplace();
                (*st.floating_bounds)[key].x += 1;  // this process's own
                return true;
            });
            if (!s.ok()) _exit(2);
        }
        _exit(0);
    };
    pid_t a = fork();
    // `child` leaves through _exit, so the forked copies never come back into the rest of the
    // test.
    if (a == 0) child("a");
    pid_t b = fork();
    if (b == 0) child("b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Meanwhile every read must find a whole record.
    int reads = 0, bad = 0;
    std::string first_bad;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
    // second answer comes only once, so the flags below stop further calls and keep the status.
    auto running = [](pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == 0; };
    int status_a = -1, status_b = -1;
    bool a_running = true, b_running = true;
    while (a_running || b_running) {
        auto bytes = read_state_file(kNoApp, kDesktopStateFile);
        ++reads;
        if (!bytes.ok() || !*bytes || !parse_desktop_state(**bytes).ok()) {
            if (!bad++) first_bad = bytes.ok() ? (*bytes ? **bytes : "(absent)") : bytes.error().text;
        }
        if (a_running) a_running = running(a, status_a);
        if (b_running) b_running = running(b, status_b);
    }
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a;
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b;
    EXPECT_EQ(bad, 0) << "of " << reads << " reads; the first: " << first_bad;
    auto st = load_desktop_state(kNoApp);
    ASSERT_TRUE(st.ok() && st->floating_bounds);
    EXPECT_EQ(st->window_width, std::optional<double>(2 * kRounds));
    EXPECT_EQ(st->floating_bounds->at("a").x, kRounds);
    EXPECT_EQ(st->floating_bounds->at("b").x, kRounds);
    EXPECT_EQ(entries(), (std::set<std::string>{"desktop-state.json", "desktop-state.json.lock"}));
}

TEST(StateToken, IsSealedInTheFilesAndOpensToThePlainText) {
    // Opened before the token is first used, so the check at the end covers the messages of
    // sealing, saving, loading and opening.
    fw::log::CaptureSink sink;
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.refresh-token-value";
    auto sealed = seal_token(kNoApp, token);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_TRUE(is_protected_token(sealed->text));
    DesktopState st;
    st.refresh_token = *sealed;
    st.api_base_url = "https://api.example.test";
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {*sealed, "https://api.example.test", "", "text"}).ok());

    for (const char* name : {kDesktopStateFile, kCaptureStateFile}) {
        std::string text = *slurp(state_path(name));
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_NE(text.find("\"refreshToken\": \"ivlo-sealed:v1:"), std::string::npos) << text;
    }
    // Loads carry the stored text; only open_token makes it plain.
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, sealed.value());
    EXPECT_EQ(load_capture_config(kNoApp)->refresh_token, sealed.value());
    EXPECT_EQ(open_token(kNoApp, *sealed).value_or(""), token);
    // A text without the sealed form is passed through as it is, so files from before sealing
    // still work.
    EXPECT_EQ(open_token(kNoApp, StoredToken{"plain-from-an-older-file"}).value_or(""), "plain-from-an-older-file");

    // No Secret Service answers in unit tests: the key sits in a private file.
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(fs::path(key_file()).parent_path()), 0700u);
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
}

TEST(StateToken, APlainTokenFromAnOlderFileIsSealedByThePreparedKey) {
    fs::create_directories(state_dir());
    put(state_path(kDesktopStateFile), R"({"refreshToken":"plain-token","windowWidth":900})");
    put(state_path(kCaptureStateFile), R"({"refreshToken":"plain-token","initialValue":"x","mode":"text"})");
    // Writes that do not set the token leave it as it is: sealing is not their business.
    ASSERT_TRUE(persist_main_window_maximized(kNoApp).ok());
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, StoredToken{"plain-token"});

    prepare_token_key(kNoApp);
    // The sealing runs on a worker, so the files may be checked only once it is idle.
    ASSERT_TRUE(fw::wait_idle());
    for (const char* name : {kDesktopStateFile, kCaptureStateFile}) {
        SCOPED_TRACE(name);
        std::string text = *slurp(state_path(name));
        EXPECT_EQ(text.find("plain-token"), std::string::npos) << text;
        StoredToken stored{parse_json_value(text)->at("refreshToken").get<std::string>()};
        EXPECT_TRUE(is_protected_token(stored.text));
        EXPECT_EQ(open_token(kNoApp, stored).value_or(""), "plain-token");
    }
    auto st = load_desktop_state(kNoApp);
    EXPECT_EQ(st->window_width, std::optional<double>(900));
    EXPECT_EQ(st->window_maximized, std::optional<bool>(true));
    EXPECT_EQ(load_capture_config(kNoApp)->initial_value, "x");

    // Nothing to seal: nothing written.
    ino_t before = inode_of(state_path(kDesktopStateFile));
    prepare_token_key(kNoApp);
    ASSERT_TRUE(fw::wait_idle());
    // The second run finds tokens that are sealed already and must not replace the file; an
    // unchanged inode shows it.
    EXPECT_EQ(inode_of(state_path(kDesktopStateFile)), before);
}

TEST(StateToken, WritesThatDoNotSetTheTokenNeverAskForTheKey) {
    // No Secret Service answers here and no key file exists: no key can be had at all.
    const std::string sealed = "ivlo-sealed:v1:c2VhbGVkIHVuZGVyIGEga2V5IHRoYXQgaXMgbm90IGhlcmUgYXQgYWxs";
    put(state_path(kDesktopStateFile), "{\"refreshToken\":\"" + sealed + "\",\"chatShortcut\":\"Alt+Shift+C\"}");
    put(state_path(kCaptureStateFile), "{\"refreshToken\":\"" + sealed + "\",\"mode\":\"text\"}");
    ASSERT_TRUE(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).ok());
    ASSERT_TRUE(store_window_bounds(kNoApp, "document", {5, 6, 7, 8}).ok());
    ASSERT_TRUE(persist_main_window_size(kNoApp, 800, 600).ok());
    ASSERT_TRUE(persist_main_window_maximized(kNoApp).ok());
    ASSERT_TRUE(persist_substack_reconnect_lanes(kNoApp, {"session"}).ok());
    auto c = load_capture_config(kNoApp);
    ASSERT_TRUE(c.ok());
    // The capture config is loaded, changed and saved whole, so the token passes through memory in
    // its stored form, without being opened.
    c->initial_value = "clip";
    ASSERT_TRUE(save_capture_config(kNoApp, *c).ok());

    for (const char* f : {kDesktopStateFile, kCaptureStateFile}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(parse_json_value(*slurp(state_path(f)))->at("refreshToken"), sealed);
    }
    EXPECT_EQ(load_desktop_state(kNoApp)->refresh_token, StoredToken{sealed});
    EXPECT_EQ(load_window_bounds(kNoApp, "document"), (FloatingBounds{5, 6, 7, 8}));
    // The key was never looked up, let alone made.
    fw::secret::Options o;
    o.service = "Ombrel";
    o.key_file = key_file();
    EXPECT_FALSE(fw::secret::ready(o));
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST(StateToken, ASealedTokenThatDoesNotOpenIsAnErrorAndStaysInTheFile) {
    // Sealed under a key that is not this user's (another account, a lost key).
    const StoredToken foreign{"ivlo-sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    // Without a Secret Service the service's key may still turn up: Unavailable, not gone.
    auto opened = open_token(kNoApp, foreign);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().is(fw::ErrorKind::Unavailable)) << opened.error().text;

    DesktopState st;
    st.refresh_token = foreign;
    st.chat_shortcut = "Alt+Shift+C";
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {foreign, std::nullopt, "", "text"}).ok());
    // Kept to prove below that the writes took place; an unchanged token would show nothing if
    // they had been skipped.
    const std::string desktop_before = *slurp(state_path(kDesktopStateFile));
    // Every kind of write that does not set a token.
    ASSERT_TRUE(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).ok());
    ASSERT_TRUE(persist_main_window_size(kNoApp, 800, 600).ok());
    ASSERT_TRUE(persist_main_window_fullscreen(kNoApp, true).ok());
    ASSERT_TRUE(persist_substack_reconnect_lanes(kNoApp, {"session"}).ok());
    ASSERT_TRUE(update_desktop_state(kNoApp, [](DesktopState& s) {
                    s.chat_shortcut = "Alt+Shift+X";
                    return true;
                }).ok());
    // This seals plain tokens. The one here has the sealed form already and must be left alone,
    // though no key at hand opens it.
    prepare_token_key(kNoApp);
    ASSERT_TRUE(fw::wait_idle());
    auto loaded = load_desktop_state(kNoApp);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->refresh_token, foreign);
    EXPECT_EQ(loaded->chat_shortcut, std::optional<std::string>("Alt+Shift+X"));
    EXPECT_NE(*slurp(state_path(kDesktopStateFile)), desktop_before);
    EXPECT_EQ(load_capture_config(kNoApp)->refresh_token, foreign);
}

}  // namespace
}  // namespace ivlo
