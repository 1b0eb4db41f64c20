/*
 * Exercises durable writing and creation, bounded reading, folder creation, file locks and the XDG
 * base folder lookups against the real file system. Most tests build a scene in a temporary
 * folder, call the function, then compare the result or its error text, the bytes and mode on
 * disk, and the exact set of names left behind, which is how a forgotten temporary file shows up.
 * Table-driven tests stream the row's name into their assertions, so a failure tells which row
 * broke. Where timing or ownership of a lock matters, threads or forked children play the other
 * party, and the order of steps between them is part of the test.
 */
#include "fw/fs.hpp"

#include "files_support.hpp"
#include "fw/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using filetest::EnvOverride;
using filetest::mode_of;
using filetest::slurp;
using filetest::TempDir;
using fw::ErrorKind;

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// mode is set. That order lets a file be filled and then made read-only, and the explicit chmod
// keeps the umask out of the result.
void put(const stdfs::path& p, const std::string& bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    chmod(p.c_str(), mode);
}

// Tells a replaced file from one rewritten in place: a rename puts another inode at the path, a
// rewrite keeps the old one. stat follows links, so a link gives the inode of its target.
ino_t inode_of(const stdfs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
}

// Rows with an existing file ask for a mode other than the one it has, so keeping and applying can
// be told apart: a 0751 file written with 0644 must still be 0751. The 0444 row can succeed
// without write permission on the file, since a rename needs it on the folder.
TEST(WriteDurable, NewFilesTakeTheGivenModeExistingOnesKeepTheirsAndNothingIsLeftBeside) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // the file before, if any
        mode_t new_file_mode;
        mode_t expected;
    } cases[] = {
        {"new, default", std::nullopt, 0600, 0600},    {"new, desktop entry", std::nullopt, 0644, 0644},
        {"existing group-readable", 0640, 0600, 0640}, {"existing executable", 0751, 0644, 0751},
        {"existing read-only", 0444, 0600, 0444},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto file = t.path / "state.json";
        if (c.existing) put(file, "old content", *c.existing);
        // Zero is a mere placeholder for rows without an earlier file; the inode comparison below
        // is skipped for them.
        ino_t before = c.existing ? inode_of(file) : 0;
        // Bytes a text stream would mangle.
        std::string bytes = std::string("new\0content\r\n", 13) + c.name;
        // The explicit length 13 above counts the embedded NUL: 3 for "new", 1 for the NUL, 7 for
        // "content" and 2 for the line end. Without it the string would stop after "new".
        auto s = fw::fs::write_durable(file.string(), bytes, c.new_file_mode);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text;
        EXPECT_EQ(slurp(file), bytes) << c.name;
        EXPECT_EQ(mode_of(file), c.expected) << c.name;
        // With a rename the old file still exists while the new one is written, so the new one
        // cannot have been given the same inode number by reuse.
        if (c.existing) { EXPECT_NE(inode_of(file), before) << c.name << ": written in place instead of renamed over"; }
        EXPECT_EQ(TempDir::names(t.path), std::set<std::string>{"state.json"}) << c.name;
    }
}

// What killed writes left beside a file goes; anything else there stays, however alike.
TEST(StaleTemporaries, OnlyTheDurableWritersOwnLeftoversOfThatFileAreRemoved) {
    TempDir t;
    const stdfs::path target = t.path / "ivlo";
    put(target, "program", 0755);
    // The shape that counts as ours is the file's name, ".tmp." and exactly six letters or digits.
    const std::set<std::string> ours = {"ivlo.tmp.AbC123", "ivlo.tmp.000000", "ivlo.tmp.zzzzzz"};
    for (const auto& n : ours) put(t.path / n, "half a program", 0600);
    // Near misses, each off in its own way: a suffix of five, of seven, with a punctuation mark or
    // empty, another base name, something added behind or in front, and no ".tmp." part.
    std::set<std::string> kept = {"ivlo",      "ivlo.tmp.AbC12",   "ivlo.tmp.AbC1234",    "ivlo.tmp.AbC12!",
                                  "ivlo.tmp.", "other.tmp.AbC123", "ivlo.tmp.AbC123.bak", "xivlo.tmp.AbC123",
                                  "ivlo.bak"};
    // The target is in the set because it must survive, but it is skipped here so that it keeps
    // its content and its 0755 mode.
    for (const auto& n : kept)
        if (n != "ivlo") put(t.path / n, "not ours", 0600);
    // The pattern's shape but no file of ours to remove: a folder, and a link (whose target stays).
    stdfs::create_directory(t.path / "ivlo.tmp.DIR001");
    stdfs::create_symlink(target, t.path / "ivlo.tmp.LINK01");
    // Both suffixes have six fitting characters, so the name alone would condemn them. The link
    // leads to a regular file, so a type check that followed links would take it for a leftover.
    kept.insert({"ivlo.tmp.DIR001", "ivlo.tmp.LINK01"});
    fw::fs::remove_stale_temporaries(target.string());
    EXPECT_EQ(TempDir::names(t.path), kept);
    EXPECT_EQ(slurp(target), "program");
    // An install does the same before it writes its own copy.
    for (const auto& n : ours) put(t.path / n, "half a program", 0600);
    ASSERT_TRUE(fw::updater::replace_file(target.string(), "new program").ok());
    EXPECT_EQ(TempDir::names(t.path), kept);
    EXPECT_EQ(slurp(target), "new program");
}

// The data must land at the end of the link chain, so the replacement has to happen in the
// target's folder. Both folders are listed afterwards, since a temporary file could be left in
// either.
TEST(WriteDurable, ASymlinkIsFollowedAndStaysALink) {
    struct Case {
        const char* name;
        bool target_exists;
        bool two_hops;
        bool absolute;
    } cases[] = {
        {"relative link to a file", true, false, false},
        {"absolute link to a file", true, false, true},
        {"link to a link to a file", true, true, false},
        {"dangling link", false, false, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        stdfs::create_directories(t.path / "dotfiles");
        stdfs::create_directories(t.path / "config");
        auto target = t.path / "dotfiles" / "mimeapps.list";
        if (c.target_exists) put(target, "old", 0640);
        // A relative link is resolved from the folder that holds it, not from the working
        // directory: config/../dotfiles/mimeapps.list.
        stdfs::path first = c.absolute ? target : stdfs::path("../dotfiles/mimeapps.list");
        auto link = t.path / "config" / "mimeapps.list";
        if (c.two_hops) {
            stdfs::create_symlink(first, t.path / "config" / "hop");
            // Makes the chain mimeapps.list, then hop, then the file in dotfiles. Following just
            // one step would replace hop.
            stdfs::create_symlink("hop", link);
        } else {
            stdfs::create_symlink(first, link);
        }

        auto s = fw::fs::write_durable(link.string(), "fresh", 0644);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text;
        EXPECT_TRUE(stdfs::is_symlink(link)) << c.name << ": the link was replaced by a file";
        EXPECT_EQ(slurp(target), "fresh") << c.name;
        // The call asks for 0644, but an existing target keeps its 0640. The dangling link's
        // target is created by the write and so takes the mode given.
        EXPECT_EQ(mode_of(target), c.target_exists ? 0640u : 0644u) << c.name;
        EXPECT_EQ(TempDir::names(t.path / "dotfiles"), std::set<std::string>{"mimeapps.list"}) << c.name;
        std::set<std::string> links = {"mimeapps.list"};
        if (c.two_hops) links.insert("hop");
        EXPECT_EQ(TempDir::names(t.path / "config"), links) << c.name;
    }
}

// Covers two kinds of failure: a write that breaks off after it has begun, and paths where no file
// can be put at all.
TEST(WriteDurable, AFailureLeavesTheOldFileAndNoTemporaryFile) {
    TempDir t;
    auto file = t.path / "desktop-state.json";
    put(file, "old content", 0600);

    // The temporary file may grow no further than a few bytes: the write fails part-way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with EFBIG instead, which is the error text expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Just the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards. Of the 33 bytes to write, at most 8 fit.
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto too_big = fw::fs::write_durable(file.string(), "a content longer than eight bytes");
    // The limit and the signal handler belong to the whole process, so they are restored before
    // the first ASSERT, which could return from the test early and leave later writes bound to 8
    // bytes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(too_big.ok());
    EXPECT_TRUE(too_big.error().is(ErrorKind::Io));
    EXPECT_EQ(too_big.error().text, "File too large");
    EXPECT_EQ(slurp(file), "old content");
    EXPECT_EQ(TempDir::names(t.path), std::set<std::string>{"desktop-state.json"});

    struct Case {
        const char* name;
        stdfs::path path;
        const char* error;
    } cases[] = {
        {"a folder in its place", t.path / "folder", "Is a directory"},
        {"missing folder", t.path / "gone" / "x.json", "No such file or directory"},
        {"a file as folder", file / "x.json", "Not a directory"},
    };
    // The table holds paths, not open files, so the folder may be made after it. "gone" is
    // deliberately never made.
    stdfs::create_directories(t.path / "folder");
    for (const auto& c : cases) {
        auto s = fw::fs::write_durable(c.path.string(), "new");
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_TRUE(s.error().is(ErrorKind::Io)) << c.name;
        EXPECT_EQ(s.error().text, c.error) << c.name;
    }
    // A refused write must not have removed or replaced the folder, even though an empty one could
    // easily be deleted.
    EXPECT_TRUE(stdfs::is_directory(t.path / "folder"));
    EXPECT_EQ(slurp(file), "old content");
    EXPECT_EQ(TempDir::names(t.path), (std::set<std::string>{"desktop-state.json", "folder"}));
}

// Two writers replace one file over and over while a reader checks that each read gives one
// writer's content whole. The contents differ in both letter and length, so a mixture or a cut-off
// copy equals neither.
TEST(WriteDurable, ConcurrentWritersNeverLeaveATornFile) {
    TempDir t;
    auto file = t.path / "shared.json";
    // Large enough that a shared temporary file would show interleaved or cut writes.
    const std::string a(256 * 1024, 'a'), b(200 * 1024, 'b');
    // The file must exist before the reader starts, because a read that finds no file is counted
    // as torn too.
    ASSERT_TRUE(fw::fs::write_durable(file.string(), a).ok());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Runs in two threads at once, 40 writes each. Failures are counted in an atomic and asserted
    // after the join.
    auto writer = [&](const std::string& bytes) {
        for (int i = 0; i < 40; ++i)
            if (!fw::fs::write_durable(file.string(), bytes).ok()) failures++;
    };
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            // The bound of 1048576 bytes is well above the larger content of 262144, so a read
            // cannot fail for size.
            auto r = fw::fs::read_regular(file.string(), 1 << 20);
            // The order matters: the result must be ok before the optional is looked at, and the
            // optional must hold a value before the string is compared.
            if (!r.ok() || !*r || (**r != a && **r != b)) torn++;
            reads++;
        }
    });
    std::thread wa(writer, a), wb(writer, b);
    wa.join();
    wb.join();
    // Set after both writers are joined, so the reader overlaps with their whole run; joining the
    // reader first would never return.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    std::string last = slurp(file);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(TempDir::names(t.path), std::set<std::string>{"shared.json"});
}

// Unlike write_durable, creation does not follow a link and does not overwrite: whatever holds the
// name makes it fail with Exists, and the failed attempts must leave no temporary file either.
TEST(CreateDurable, MakesANewFileOnceAndNeverReplacesWhatIsThere) {
    TempDir t;
    auto key = t.path / "key";
    ASSERT_TRUE(fw::fs::create_durable(key.string(), "first\n", 0600).ok());
    EXPECT_EQ(slurp(key), "first\n");
    EXPECT_EQ(mode_of(key), 0600u);

    auto again = fw::fs::create_durable(key.string(), "second\n", 0600);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(fw::ErrorKind::Exists)) << again.error().text;
    EXPECT_EQ(slurp(key), "first\n");

    // A link in its place is something there too: its target is not written.
    put(t.path / "target", "kept", 0644);
    stdfs::create_symlink("target", t.path / "link");
    EXPECT_TRUE(fw::fs::create_durable((t.path / "link").string(), "x", 0600).error().is(fw::ErrorKind::Exists));
    EXPECT_EQ(slurp(t.path / "target"), "kept");

    EXPECT_EQ(TempDir::names(t.path), (std::set<std::string>{"key", "link", "target"})) << "a temporary file was left";
}

// A missing file is a success without a value, while an empty file is a success holding an empty
// string; callers can tell the two apart. Failure is kept for things that exist but cannot be read
// as a bounded regular file.
TEST(ReadRegular, ReadsRegularFilesWithinTheBoundAndRefusesEverythingElse) {
    TempDir t;
    put(t.path / "empty", "", 0600);
    put(t.path / "data", std::string("x\0y\r\n", 5), 0600);
    put(t.path / "five", "12345", 0600);
    stdfs::create_directories(t.path / "folder");
    stdfs::create_symlink("data", t.path / "link");
    struct Case {
        const char* name;
        stdfs::path path;
        // The bound is inclusive: five bytes read with a maximum of 5, and fail with a maximum of
        // 4.
        size_t max;
        std::optional<std::string> content;  // when it reads
        ErrorKind kind = ErrorKind::Other;   // when it fails
        // Decides which way a row is checked: null means the read must succeed and content is
        // compared, otherwise kind and error are.
        const char* error = nullptr;
    } cases[] = {
        {"missing", t.path / "missing", 16, std::nullopt},
        {"empty", t.path / "empty", 16, ""},
        {"binary", t.path / "data", 16, std::string("x\0y\r\n", 5)},
        {"through a symlink", t.path / "link", 16, std::string("x\0y\r\n", 5)},
        {"exactly the bound", t.path / "five", 5, "12345"},
        {"over the bound", t.path / "five", 4, std::nullopt, ErrorKind::TooLarge, "file is larger than 4 bytes"},
        {"folder", t.path / "folder", 16, std::nullopt, ErrorKind::Io, "not a regular file"},
        {"device", "/dev/null", 16, std::nullopt, ErrorKind::Io, "not a regular file"},
        {"a file as folder", t.path / "five" / "x", 16, std::nullopt, ErrorKind::Io, "Not a directory"},
    };
    for (const auto& c : cases) {
        auto r = fw::fs::read_regular(c.path.string(), c.max);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_TRUE(r.error().is(c.kind)) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
            // Compares two optionals, so the row for the missing file passes just when both are
            // empty.
            EXPECT_EQ(*r, c.content) << c.name;
        }
    }
}

// Opening a FIFO for reading normally waits for a writer, and none exists here. The read therefore
// runs in a thread of its own, so that a hang becomes a failure after ten seconds rather than a
// stuck test run.
TEST(ReadRegular, AFifoInItsPlaceIsRefusedWithoutBlocking) {
    TempDir t;
    auto fifo = t.path / "state.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Shared with the thread because that one is detached and may still set the value after the
    // test has returned. The path is copied into it for the same reason.
    auto done = std::make_shared<std::promise<fw::Result<std::optional<std::string>>>>();
    auto answer = done->get_future();
    std::thread([done, p = fifo.string()] { done->set_value(fw::fs::read_regular(p, 1024)); }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open through so the thread ends.
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing succeeds if a reader is waiting, and that releases the
        // reader; closing the descriptor then gives it end of file.
        if (w >= 0) close(w);
        FAIL() << "reading a FIFO blocked";
    }
    auto r = answer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Io));
    EXPECT_EQ(r.error().text, "not a regular file");
}

TEST(MakeDirs, MakesMissingParentsAndRefusesAFileInTheWay) {
    TempDir t;
    // An unusual mode, so that a change to the existing folder would be noticed at the end.
    chmod(t.path.c_str(), 0751);
    auto deep = t.path / "a" / "b" / "c";
    ASSERT_TRUE(fw::fs::make_dirs(deep.string()).ok());
    EXPECT_TRUE(stdfs::is_directory(deep));
    // The default mode of 0700 applies to the parents made along the way, not just to the last
    // folder.
    for (const auto& p : {t.path / "a", t.path / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(t.path), 0751u) << "an existing folder's mode was changed";
    // Again, and with a trailing slash: nothing to do.
    EXPECT_TRUE(fw::fs::make_dirs(deep.string()).ok());
    EXPECT_TRUE(fw::fs::make_dirs(deep.string() + "/").ok());
    ASSERT_TRUE(fw::fs::make_dirs((t.path / "shared").string(), 0755).ok());
    // Only the owner's bits are compared, as the umask may take some of the others away from the
    // 0755 asked for.
    EXPECT_EQ(mode_of(t.path / "shared") & 0700, 0700u);

    put(t.path / "file", "x", 0600);
    // The file stands once as the last part of the path and once as a parent; both must give the
    // same error.
    for (const auto& p : {t.path / "file", t.path / "file" / "below"}) {
        auto s = fw::fs::make_dirs(p.string());
        ASSERT_FALSE(s.ok()) << p;
        EXPECT_TRUE(s.error().is(ErrorKind::Io)) << p;
        EXPECT_EQ(s.error().text, "Not a directory") << p;
    }
    EXPECT_EQ(slurp(t.path / "file"), "x");
}

// Whether another process could take the lock at `path` right now.
bool free_for_another_process(const std::string& path) {
    // A flock belongs to the open file description, so the child opens the path anew to compete
    // with the parent instead of sharing its lock. Its exit code carries the answer: 0 free, 1
    // held, 2 not opened, 3 another flock error. If it got the lock, its exit gives it back.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) _exit(2);
        _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the lock file could not be opened";
    EXPECT_NE(WEXITSTATUS(status), 3) << "flock failed";
    // A child that was killed gives false here, besides failing the check above.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock file is a lasting file of its own: taking the lock must neither empty it, change its
// mode nor remove it on release.
TEST(FileLock, ExcludesOtherProcessesUntilDestroyedAndKeepsTheFile) {
    TempDir t;
    auto path = (t.path / "state.lock").string();
    put(path, "kept", 0640);
    {
        auto lock = fw::fs::FileLock::acquire(path);
        ASSERT_TRUE(lock.ok()) << lock.error().text;
        EXPECT_FALSE(free_for_another_process(path));
        // A move hands the lock over without letting go of it.
        fw::fs::FileLock moved = std::move(lock).value();
        EXPECT_FALSE(free_for_another_process(path));
    }
    // Leaving the block destroyed both the new holder and the object it was moved from, and the
    // lock is now gone.
    EXPECT_TRUE(free_for_another_process(path));
    EXPECT_EQ(slurp(path), "kept") << "the lock file was truncated";
    EXPECT_EQ(mode_of(path), 0640u);

    auto fresh = (t.path / "new.lock").string();
    {
        auto lock = fw::fs::FileLock::acquire(fresh);
        ASSERT_TRUE(lock.ok());
        // A lock file that did not exist is created, readable and writable by the owner alone.
        EXPECT_EQ(mode_of(fresh), 0600u);
    }
    auto missing = fw::fs::FileLock::acquire((t.path / "gone" / "x.lock").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::Io));
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

// The parent takes the lock, sends one byte through the pipe, waits, creates the marker and lets
// go. The child starts on the lock when the byte arrives, and finds the marker if it really had to
// wait for the release.
TEST(FileLock, ASecondProcessWaitsForTheHolder) {
    TempDir t;
    auto path = (t.path / "state.lock").string();
    auto marker = t.path / "released";
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    // Forked before the lock is taken: a child would otherwise share the holder's lock.
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops its own write end, so if the parent goes away without sending, the read
        // returns 0 and the child exits with 3 instead of hanging.
        close(held[1]);
        char c = 0;
        if (read(held[0], &c, 1) != 1) _exit(3);
        auto lock = fw::fs::FileLock::acquire(path);
        if (!lock.ok()) _exit(2);
        // Only after the holder let go may the lock be ours.
        _exit(access(marker.c_str(), F_OK) == 0 ? 0 : 1);
    }
    close(held[0]);
    {
        auto lock = fw::fs::FileLock::acquire(path);
        ASSERT_TRUE(lock.ok());
        ASSERT_EQ(write(held[1], "h", 1), 1);
        // A child slower than this finds the lock free and the marker present and still passes, so
        // a loaded machine cannot cause a false failure; the pause just gives a broken lock time
        // to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the child block
        // Must come before the block ends: once the lock is released the child may look for the
        // marker at once.
        put(marker, "", 0600);
    }
    close(held[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code tells the cases apart: 1 means the lock came too early, 2 that acquiring
    // failed, 3 that no byte arrived.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process took the lock while it was held";
}

TEST(Xdg, BaseFoldersFollowAbsoluteVariablesElseTheHome) {
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied into a string because getpwuid returns static storage that a later call may
    // overwrite.
    const std::string passwd_home = pw->pw_dir;
    struct Case {
        // A null pointer marks a variable the row wants unset, which differs from the empty
        // string; both must lead to the fallback. With HOME "/h", a config value of "rel/config"
        // is ignored and gives "/h/.config".
        const char* name;
        const char* home;
        const char* config;
        const char* data;
        const char* cache;
        std::string want_home, want_config, want_data, want_cache;
    } cases[] = {
        {"all set", "/h", "/c", "/d", "/k", "/h", "/c", "/d", "/k"},
        {"defaults under the home", "/h", nullptr, nullptr, nullptr, "/h", "/h/.config", "/h/.local/share",
         "/h/.cache"},
        {"relative and empty ignored", "/h", "rel/config", "", "./k", "/h", "/h/.config", "/h/.local/share",
         "/h/.cache"},
        {"relative home: the passwd entry", "home", nullptr, "/d", nullptr, passwd_home, passwd_home + "/.config", "/d",
         passwd_home + "/.cache"},
        {"no home: the passwd entry", nullptr, nullptr, nullptr, nullptr, passwd_home, passwd_home + "/.config",
         passwd_home + "/.local/share", passwd_home + "/.cache"},
    };
    for (const auto& c : cases) {
        EnvOverride env{
            {"HOME", c.home}, {"XDG_CONFIG_HOME", c.config}, {"XDG_DATA_HOME", c.data}, {"XDG_CACHE_HOME", c.cache}};
        EXPECT_EQ(fw::xdg::home(), c.want_home) << c.name;
        EXPECT_EQ(fw::xdg::config_home(), c.want_config) << c.name;
        EXPECT_EQ(fw::xdg::data_home(), c.want_data) << c.name;
        EXPECT_EQ(fw::xdg::cache_home(), c.want_cache) << c.name;
    }
}

// Passing through is tolerated but reading is not: 0711 is accepted and 0755 refused. A link is
// judged by the folder it leads to, yet the path is returned as it was given, not resolved.
TEST(Xdg, TheRuntimeFolderMustBeOursAndPrivate) {
    TempDir t;
    auto good = t.path / "run";
    auto open_to_all = t.path / "open";
    stdfs::create_directories(good);
    stdfs::create_directories(open_to_all);
    chmod(good.c_str(), 0700);
    chmod(open_to_all.c_str(), 0755);
    stdfs::create_directories(t.path / "pass");
    chmod((t.path / "pass").c_str(), 0711);
    // Has the private mode 0700 so that being a file is the one reason to refuse it.
    put(t.path / "file", "", 0700);
    stdfs::create_symlink("run", t.path / "link");
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> want;
    } cases[] = {
        {"private folder", good.string(), good.string()},
        {"a link to it", (t.path / "link").string(), (t.path / "link").string()},
        {"others may pass through", (t.path / "pass").string(), (t.path / "pass").string()},
        {"unset", std::nullopt, std::nullopt},
        {"relative", "run", std::nullopt},
        {"open to others", open_to_all.string(), std::nullopt},
        {"a file", (t.path / "file").string(), std::nullopt},
        {"missing", (t.path / "gone").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        EnvOverride env{{"XDG_RUNTIME_DIR", c.value ? c.value->c_str() : nullptr}};
        EXPECT_EQ(fw::xdg::runtime_dir(), c.want) << c.name;
    }
    // Giving a folder to another user takes root, so this part is skipped for ordinary users. The
    // mode stays 0700, which leaves the owner as the one reason for refusal.
    if (getuid() == 0) {
        // Owned by someone else, though private.
        chown(good.c_str(), 65534, 65534);
        EnvOverride env{{"XDG_RUNTIME_DIR", good.c_str()}};
        EXPECT_EQ(fw::xdg::runtime_dir(), std::nullopt);
    }
}

}  // namespace
