/*
 * Runs single-instance guarding, deep links and the XDG desktop files against real sockets, locks,
 * child processes and temporary folders. A start either becomes the primary by claiming a lock and
 * a listening socket, or sends its arguments and working folder to the holder, whose callback the
 * tests observe by pumping a headless driver. A claim can also be made ahead of the application
 * and adopted, in which case the next guard built takes it over. The desktop tests redirect the
 * XDG variables first, then register schemes or autostart and compare the resulting files text for
 * text, along with modes and leftovers. Small fixtures build the application in each case, so
 * declaration order inside them and inside the tests matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "fw/headless.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "fw/tray.hpp"
#include "files_support.hpp"

namespace {

namespace fs = std::filesystem;
using filetest::EnvOverride;
using filetest::mode_of;
using filetest::slurp;
using fw::Json;

// Fixes the folder prefix so that the type has a default constructor and can serve as a plain
// local or as a member of DesktopSandbox.
struct TempDir : filetest::TempDir {
    TempDir() : filetest::TempDir("ivlo-session") {}
};

// Holds the latest hand-over only: each one overwrites args and cwd and raises calls. Tests
// therefore wait for the expected count before they read the other two.
struct Handed {
    std::vector<std::string> args;
    std::string cwd;
    int calls = 0;
};

// The guard's callback captures this object's address and writes into handed, so an InstanceApp
// must stay where it was built and must not be copied or moved.
struct InstanceApp {
    fw::headless::Driver driver;
    fw::App app;
    std::shared_ptr<fw::SingleInstance> guard;
    Handed handed;

    // The guard settles its role while the application is built: primary() can be read as soon as
    // this returns, and a process that finds another instance exits inside build() without
    // returning here.
    explicit InstanceApp(const std::string& dir) {
        guard = std::make_shared<fw::SingleInstance>(
            [this](fw::App&, std::vector<std::string> args, std::string cwd) {
                handed.args = std::move(args);
                handed.cwd = std::move(cwd);
                handed.calls++;
            },
            dir);
        fw::Builder b;
        b.backend(driver.backend()).plugin(guard);
        app = b.build(fw::Context{}).value();
    }
    // Stopping in the destructor body comes before any member is destroyed. handed is declared
    // last and would otherwise go first, while the callback could still write to it.
    ~InstanceApp() { guard->stop(); }
};

// Plays a client by hand so that malformed bytes can be sent. Returns 1 when the peer answers with
// the byte 'A', 0 when it closes or answers anything else, and -1 when the connection itself
// fails.
int raw_send(const std::string& path, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays null-terminated even
    // when it fills the array; a longer path would be cut off.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The instance may close on a refused peer mid-write: no SIGPIPE.
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char ack = 0;
    // Blocks until the peer answers or closes. The sending side is not shut down first, so after a
    // short message the peer gets no end of file and has to give up on its own.
    ssize_t n = read(fd, &ack, 1);
    close(fd);
    return n == 1 && ack == 'A' ? 1 : 0;
}

// Puts a four-byte length in the machine's own byte order before the body. On a little-endian
// machine "{nope" becomes 05 00 00 00 followed by its five characters.
std::string framed(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

TEST(SingleInstance, HandOverReachesTheMainThreadAndBadPeersAreRefused) {
    // Declared before the application so that it is destroyed after it: the guard stops while its
    // folder still exists. The other tests keep the same order.
    TempDir dir;
    InstanceApp first(dir.path);
    ASSERT_TRUE(first.guard->primary());
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each message breaks one rule: valid JSON, no unknown keys, text arguments only, at least one
    // argument, a bounded length. The last one announces 16 bytes (hex 10) but sends only the two
    // of "{}".
    struct Case {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"not json", framed("{nope")},
        {"extra key", framed(R"({"cwd":"/","args":["a"],"x":1})")},
        {"args not texts", framed(R"({"cwd":"/","args":["a",2]})")},
        {"no args", framed(R"({"cwd":"/","args":[]})")},
        {"oversize", framed(std::string(fw::SingleInstance::kMaxMessage + 1, ' '))},
        {"short body", std::string("\x10\x00\x00\x00{}", 6)},
    };
    // The expected 0 differs from -1, so the peer must have accepted the connection and then
    // refused the message. It must also survive each refusal to take the next case.
    for (const auto& c : bad) { EXPECT_EQ(raw_send(path, c.bytes), 0) << c.name; }
    // Settling before the count is read gives a message that was wrongly let through the chance to
    // reach the callback.
    first.driver.settle();
    EXPECT_EQ(first.handed.calls, 0);

    ASSERT_TRUE(fw::SingleInstance::hand_over(path, "/work", {"/usr/bin/ivlo", "ivlo://open"}).ok());
    // hand_over has already returned success before the driver is pumped, so its acknowledgement
    // means the message was taken, not that the callback has run. The callback needs this pumping.
    ASSERT_TRUE(first.driver.pump_until([&] { return first.handed.calls == 1; }));
    EXPECT_EQ(first.handed.args, (std::vector<std::string>{"/usr/bin/ivlo", "ivlo://open"}));
    EXPECT_EQ(first.handed.cwd, "/work");

    // Bytes that are not UTF-8 arrive replaced, never abort the second start.
    ASSERT_TRUE(fw::SingleInstance::hand_over(path, "/w\xff", {"/usr/bin/ivlo", "ivlo://a\xc3("}).ok());
    ASSERT_TRUE(first.driver.pump_until([&] { return first.handed.calls == 2; }));
    // The byte c3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. Only c3 is replaced
    // by ef bf bd, the encoding of U+FFFD, and the parenthesis survives.
    EXPECT_EQ(first.handed.args, (std::vector<std::string>{"/usr/bin/ivlo", "ivlo://a\xef\xbf\xbd("}));
    EXPECT_EQ(first.handed.cwd, "/w\xef\xbf\xbd");

    // Too long for one hand-over: refused by its kind, so the caller does not become a second instance.
    auto big =
        fw::SingleInstance::hand_over(path, "/", {"/usr/bin/ivlo", std::string(fw::SingleInstance::kMaxMessage, 'a')});
    // The second argument alone fills kMaxMessage, so the folder, the other argument and the JSON
    // punctuation push the message over the limit.
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(big.error().is(fw::ErrorKind::TooLarge)) << big.error().text;
    first.driver.settle();
    EXPECT_EQ(first.handed.calls, 2);
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
    // The child below gives up root for another user id, which an ordinary user is not permitted
    // to do.
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    InstanceApp first(dir.path);
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    // Loosen the file system so only the peer check stands in the way.
    chmod(dir.path.c_str(), 0755);
    chmod(path.c_str(), 0666);
    // Built before the fork: the child of a threaded process must not allocate.
    const std::string bytes = framed(Json{{"cwd", "/"}, {"args", {"x", "ivlo://evil"}}}.dump());
    // The child gets a copy of the guard and the temporary folder. It leaves through _exit, which
    // runs no destructors, so it cannot stop the parent's guard or delete the folder under it.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 3 keeps a failed switch apart from the result of the send.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // Exit code 1 stands for an acknowledged message, the one result this test must not see.
        _exit(raw_send(path, bytes) == 1 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's hand-over was acknowledged";
    first.driver.settle();
    EXPECT_EQ(first.handed.calls, 0);
}

TEST(SingleInstance, SecondProcessHandsOverAndExitsZeroAndAStaleSocketDoesNotBlock) {
    TempDir dir;
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    // What a crashed instance leaves: a socket file nobody listens on.
    {
        // bind creates the socket file, and closing the descriptor does not remove it. With no
        // listen call, a later connect is refused, while a plain bind to the same path would fail
        // because the name is taken.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    InstanceApp first(dir.path);
    ASSERT_TRUE(first.guard->primary());

    pid_t pid = fork();
    if (pid == 0) {
        InstanceApp second(dir.path);  // exits 0 inside build
        // Reached only if build() returned, which means the second process did not exit by itself.
        // The code 7 then makes the check for 0 fail.
        _exit(7);
    }
    int status = 0;
    // The parent has to pump its own driver here, since the hand-over is counted in the parent's
    // callback and the child's copy of handed is separate memory.
    ASSERT_TRUE(first.driver.pump_until([&] { return first.handed.calls == 1; }, std::chrono::seconds(10)));
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The second application is given no arguments by the test, so the check is only that some
    // came across, not which ones.
    EXPECT_FALSE(first.handed.args.empty());
}

using Outcome = fw::SingleInstance::Claim::Outcome;
// Has to equal the identifier of a default fw::Context, because InstanceApp builds with one and
// its guard must meet the claims made here under this id.
const std::string kId = "app.ivlo.desktop";

// Walks through the outcomes of a claim that involve no hand-over. A primary claim leaves two open
// descriptors with the caller, the lock and the listener, which the test closes separately to
// imitate a half-dead instance.
TEST(SingleInstance, AClaimFindsTheInstanceLockFreeHeldWithNobodyListeningOrNoPlaceToGuardIn) {
    TempDir dir;
    auto first = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    ASSERT_EQ(first.outcome, Outcome::primary);
    EXPECT_GE(first.lock_fd, 0);
    EXPECT_EQ(first.socket_path, fw::SingleInstance::socket_path(kId, dir.path));
    close(first.listen_fd);  // the holder stays, its socket is gone

    struct Case {
        const char* name;
        std::string dir;
        Outcome outcome;
    } cases[] = {
        // The lock is held (by `first`) and nobody listens: retried, then given up on.
        {"lock held, nobody listening", dir.path.string(), Outcome::unreachable},
        {"socket path too long", dir.path.string() + "/" + std::string(120, 'd'), Outcome::unguarded},
    };
    // The lock is held by this same process, yet the second claim must find it taken. That needs a
    // lock tied to the open file; a classic per-process fcntl lock would be granted again.
    for (const auto& c : cases) {
        // The folder is created even for the long path, so the outcome comes from the length and
        // not from a missing folder. A Unix socket path has room for 108 bytes on Linux, and 120
        // letters alone exceed that.
        fs::create_directories(c.dir);
        auto got = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, c.dir);
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.lock_fd, -1) << c.name;
    }
    // Closing the descriptor is all it takes to release the lock. No lock file has to be deleted,
    // which is why an instance that dies cannot block the next start for good.
    close(first.lock_fd);
    auto after = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    EXPECT_EQ(after.outcome, Outcome::primary) << "the lock did not go with its holder";
    close(after.listen_fd);
    close(after.lock_fd);
}

// The front's claim, adopted by the application's guard: a start while the instance is
// still loading is queued on the socket the claim bound, and answered once the guard serves.
TEST(SingleInstance, AStartWhileTheInstanceLoadsIsAnsweredOnceItsAdoptedClaimServes) {
    TempDir dir;
    auto first = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    ASSERT_EQ(first.outcome, Outcome::primary);
    ASSERT_GE(first.listen_fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(first.socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<std::string> late{"/usr/bin/ivlo", "ivlo://open/late"};
    // Needs its own thread because the claim blocks until it is answered. The explicit async
    // policy matters: a deferred call would not start before get(), when the guard is already
    // serving.
    auto second = std::async(std::launch::async, [&] { return fw::SingleInstance::claim(kId, late, dir.path); });
    // Gives the second start time to connect and wait while nobody serves the socket yet. Without
    // the pause it might arrive only after the guard is up and test nothing about waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));

    // Passes the claim to whichever guard is built next, so it must come before InstanceApp. From
    // here on the test no longer closes the two descriptors.
    fw::SingleInstance::adopt(first);
    InstanceApp instance(dir.path);
    // Claiming again would have found its own lock taken, and not listened.
    ASSERT_TRUE(instance.guard->primary());
    // get() blocks the very thread that pumps the driver, so the answer to a waiting start must
    // not depend on pumping. Only the callback, checked next, does.
    EXPECT_EQ(second.get().outcome, Outcome::handed_over);
    ASSERT_TRUE(instance.driver.pump_until([&] { return instance.handed.calls == 1; }));
    EXPECT_EQ(instance.handed.args, late);
    // Both starts live in this one process, so the folder handed over is the test's own.
    EXPECT_EQ(instance.handed.cwd, fs::current_path().string());

    // The same limit as for a direct hand_over, here reported as an outcome of its own. It must
    // not read as primary or unreachable, and the callback count must stay at 1.
    auto big =
        fw::SingleInstance::claim(kId, {"/usr/bin/ivlo", std::string(fw::SingleInstance::kMaxMessage, 'a')}, dir.path);
    EXPECT_EQ(big.outcome, Outcome::too_large);
    instance.driver.settle();
    EXPECT_EQ(instance.handed.calls, 1);
}

TEST(SingleInstance, AStartWaitingOnAnInstanceThatEndsBeforeItServesTakesItsPlace) {
    TempDir dir;
    auto dying = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    ASSERT_EQ(dying.outcome, Outcome::primary);
    auto waiting =
        std::async(std::launch::async, [&] { return fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path); });
    // Lets the waiting claim find the lock held and start waiting before the holder goes away;
    // otherwise it could simply find everything free.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // What its process's end does: the socket and the lock go.
    close(dying.listen_fd);
    // Between the two closes the waiter may see a held lock with no listener. It has to keep
    // trying through that gap, because the lock becomes free a moment later.
    close(dying.lock_fd);
    auto got = waiting.get();
    ASSERT_EQ(got.outcome, Outcome::primary);
    EXPECT_GE(got.listen_fd, 0);
    EXPECT_EQ(got.socket_path, dying.socket_path);
    // It listens: the next start hands over to it.
    fw::SingleInstance::adopt(got);
    InstanceApp instance(dir.path);
    ASSERT_TRUE(instance.guard->primary());
    // This claim runs on the main thread with nobody pumping, so it returns only because the
    // adopted listener is served elsewhere.
    EXPECT_EQ(fw::SingleInstance::claim(kId, {"/usr/bin/ivlo", "ivlo://x"}, dir.path).outcome, Outcome::handed_over);
}

TEST(SingleInstance, AGuardGoesOnFromAnAdoptedClaimThatReachedNobodyWithoutTryingAgain) {
    TempDir dir;
    auto holder = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    ASSERT_EQ(holder.outcome, Outcome::primary);
    close(holder.listen_fd);
    auto found = fw::SingleInstance::claim(kId, {"/usr/bin/ivlo"}, dir.path);
    ASSERT_EQ(found.outcome, Outcome::unreachable);

    // Installed after the failed claim above and before the guard is built, so any message it
    // catches comes from the guard and not from that first attempt.
    fw::log::CaptureSink sink;
    fw::SingleInstance::adopt(found);
    InstanceApp ordinary(dir.path);
    // The application is still built and goes on as an ordinary, unguarded one: an instance that
    // cannot be reached does not end the new process.
    EXPECT_FALSE(ordinary.guard->primary());
    EXPECT_FALSE(sink.contains_text("could not be reached")) << "the guard tried the instance again";
    // Adopted once: the next guard claims for itself again.
    close(holder.lock_fd);
    InstanceApp next(dir.path);
    EXPECT_TRUE(next.guard->primary());
}

TEST(SingleInstance, TheSocketLivesInThePrivateRuntimeFolderElseAFolderNamedAfterTheApp) {
    TempDir dir;
    fs::path run = dir.path / "run", open_to_all = dir.path / "open";
    fs::create_directories(run);
    fs::create_directories(open_to_all);
    chmod(run.c_str(), 0700);
    chmod(open_to_all.c_str(), 0755);
    // The user id is part of the fallback folder's name because /tmp is shared: two users running
    // the same application get separate folders.
    const std::string uid = std::to_string(getuid());
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::string identifier;
        std::string folder;  // where the socket is
    } cases[] = {
        {"runtime folder", run.string(), "app.ivlo.desktop", run.string()},
        {"no runtime folder", std::nullopt, "app.ivlo.desktop", "/tmp/app.ivlo.desktop-runtime-" + uid},
        {"one open to others", open_to_all.string(), "io.other.app", "/tmp/io.other.app-runtime-" + uid},
        {"an identifier unfit for a folder name", std::nullopt, "io.other app*", "/tmp/io.other_app_-runtime-" + uid},
    };
    for (const auto& c : cases) {
        // A null value stands for the variable being absent, which is a different case from one
        // that names a folder with unsuitable permissions (0755 here).
        EnvOverride env{{"XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr}};
        std::string path = fw::SingleInstance::socket_path(c.identifier);
        // Only the folder name is cleaned up, the socket's file name is not: "io.other app*" gives
        // the folder part "io.other_app_" but the file "io.other app*.sock".
        EXPECT_EQ(path, c.folder + "/" + c.identifier + ".sock") << c.name;
        // Asking for the path also creates the fallback folder, which is why its mode can be
        // checked and why it has to be removed again. rfind with position 0 is a test for the
        // prefix.
        if (c.folder.rfind("/tmp/", 0) == 0) {
            EXPECT_EQ(mode_of(c.folder), 0700u) << c.name;
            rmdir(c.folder.c_str());  // ours only while empty
        }
    }
}

TEST(DeepLinks, OnlyASingleLinkOfAKnownSchemeCountsAsItsParsedText) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;  // as the facility keeps and emits it
    } cases[] = {
        {{"ivlo"}, std::nullopt},
        {{"ivlo", "ivlo://open/x"}, "ivlo://open/x"},
        {{"ivlo", "IVLO://open"}, "ivlo://open"},
        {{"ivlo", "https://example.com/"}, std::nullopt},
        {{"ivlo", "ivlo://a", "more"}, std::nullopt},
        {{"ivlo", "not a url"}, std::nullopt},
        {{"ivlo", "ivlo:"}, "ivlo:"},
    };
    for (const auto& c : cases) {
        fw::headless::Driver driver;
        // The same arguments go in twice: here as the process's own command line, which current()
        // reports, and later through handle_args, as a running instance gets them.
        auto links = std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"}, c.args);
        fw::Builder b;
        b.backend(driver.backend()).plugin(links);
        auto app = b.build(fw::Context{}).value();
        auto cur = links->current();
        ASSERT_TRUE(cur.ok());
        EXPECT_EQ(*cur, c.link ? std::vector<std::string>{*c.link} : std::vector<std::string>{}) << c.args.back();

        std::vector<std::string> seen;
        // Listening starts only after the build, so whatever was emitted during the build is not
        // counted and seen holds just what handle_args sends.
        app.listen("deep-link://new-url", [&](const std::string& p) { seen.push_back(p); });
        links->handle_args(app, c.args);
        EXPECT_EQ(seen.size(), c.link ? 1u : 0u) << c.args.back();
        // The payload is the text of a JSON array even for one link. The check for an empty list
        // is needed because the size expectation above does not end the test when it fails.
        if (c.link && !seen.empty()) EXPECT_EQ(Json::parse(seen[0]), Json::array({*c.link}));
    }
}

// A user's XDG folders in a temporary place, with the scheme and autostart facilities built.
struct DesktopSandbox {
    TempDir dir;
    fs::path config = dir.path / "config", data = dir.path / "data";
    fs::path mimeapps = config / "mimeapps.list";
    // The identifier itself ends in ".desktop", so adding the file extension gives the doubled
    // ending.
    fs::path entry = data / "applications/app.ivlo.desktop.desktop";
    fs::path old_handler = data / "applications/app.ivlo.desktop-ivlo-handler.desktop";
    // Members are initialized in the order they are declared. The paths must exist before their
    // text is used here, and the variables must be set before the two facilities below are created
    // and the application is built.
    EnvOverride env{{"XDG_CONFIG_HOME", config.c_str()}, {"XDG_DATA_HOME", data.c_str()}};
    fw::headless::Driver driver;
    std::shared_ptr<fw::XdgDeepLinks> links;
    std::shared_ptr<fw::XdgAutostart> autostart = std::make_shared<fw::XdgAutostart>();
    fw::App app;
    explicit DesktopSandbox(fw::Context ctx = {}, std::vector<std::string> schemes = {"ivlo"}) {
        // Only the config folder is made. The data folder is left out, so registering a scheme has
        // to create the folders it writes into.
        fs::create_directories(config);
        links = std::make_shared<fw::XdgDeepLinks>(std::move(schemes), std::vector<std::string>{"x"});
        fw::Builder b;
        b.backend(driver.backend()).plugin(links).plugin(autostart);
        app = b.build(std::move(ctx)).value();
    }
};

// The keys of a desktop entry's one group, which must open the file.
std::map<std::string, std::string> entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    // A function that returns a value cannot use the ASSERT macros, so failures are recorded and
    // parsing goes on.
    EXPECT_TRUE(std::getline(in, line) && line == "[Desktop Entry]") << text;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain more of them. Values are kept as
        // written in the file, with escapes untouched, and a blank or comment line counts as a
        // failure.
        size_t eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        EXPECT_TRUE(keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "repeated: " << line;
    }
    return keys;
}

// Distinct pixels in every channel, wider than tall: a swapped size or channel shows.
fw::Image small_icon() {
    fw::Image img;
    img.width = 3;
    img.height = 2;
    // Six pixels of four bytes make the 24 bytes a 3 by 2 image needs. The last pixel is 200, 250,
    // 35, 105; alpha runs from 100 to 105, so a lost or forced-opaque alpha channel shows as well.
    for (uint8_t i = 0; i < 6; ++i)
        img.rgba.insert(img.rgba.end(), {uint8_t(40 * i), uint8_t(255 - i), uint8_t(7 * i), uint8_t(100 + i)});
    return img;
}

TEST(Xdg, TheApplicationEntryIsTheLauncherAndTheHandlerOfEveryScheme) {
    fw::Image torn = small_icon();
    // Leaves 23 bytes where width and height call for 24. Such an icon must be treated as if there
    // were none, and registration must still succeed.
    torn.rgba.pop_back();
    struct Case {
        const char* name;
        std::optional<fw::Image> icon;
        std::vector<std::string> schemes;
        std::string registered;
        std::string mime_types;
        std::string product = "Ivlo";
        // The name as the file holds it, after escaping: a backslash becomes two, and a line break
        // becomes a backslash followed by n, which keeps the value on one line.
        std::string name_value = "Ivlo";
        bool has_icon = true;
    } cases[] = {
        {"with the window icon", small_icon(), {"ivlo"}, "ivlo", "x-scheme-handler/ivlo;"},
        {"without an icon", std::nullopt, {"ivlo"}, "ivlo", "x-scheme-handler/ivlo;", "Ivlo", "Ivlo", false},
        {"an icon short of its pixels", torn, {"ivlo"}, "ivlo", "x-scheme-handler/ivlo;", "Ivlo", "Ivlo", false},
        {"the second of two schemes",
         small_icon(),
         {"ivlo", "ivlo-dev"},
         "ivlo-dev",
         "x-scheme-handler/ivlo;x-scheme-handler/ivlo-dev;"},
        {"a scheme beyond the configured ones",
         small_icon(),
         {"ivlo"},
         "other",
         "x-scheme-handler/ivlo;x-scheme-handler/other;"},
        {"a product name that needs escapes",
         small_icon(),
         {"ivlo"},
         "ivlo",
         "x-scheme-handler/ivlo;",
         "Ivlo\\ \nBeta",
         "Ivlo\\\\ \\nBeta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw::Context ctx;
        ctx.config.product_name = c.product;
        ctx.default_window_icon = c.icon;
        DesktopSandbox box(ctx, c.schemes);
        ASSERT_EQ(fw::xdg::app_desktop_file(ctx.config.identifier), box.entry.filename());
        auto s = box.links->register_scheme(c.registered);
        ASSERT_TRUE(s.ok()) << s.error().text;

        fs::path icon = box.data / "icons/hicolor/3x2/apps/app.ivlo.desktop.png";
        // The whole map is compared, so an unexpected key fails just like a missing one. The %u
        // after the program is the placeholder that a launcher replaces with the link being
        // opened.
        std::map<std::string, std::string> want{
            {"Type", "Application"},
            {"Name", c.name_value},
            {"Exec", fw::xdg::exec_quote(fw::xdg::executable_path()) + " %u"},
            {"Terminal", "false"},
            {"MimeType", c.mime_types},
            {"StartupWMClass", "App.ivlo.desktop"},
            {"Categories", "Office;"},
        };
        if (c.has_icon) want["Icon"] = icon.string();
        EXPECT_EQ(entry_keys(slurp(box.entry)), want);
        EXPECT_EQ(mode_of(box.entry), 0644u);
        // The entry lists every configured scheme plus the registered one, but only the registered
        // scheme is made the default here.
        EXPECT_EQ(slurp(box.mimeapps),
                  "[Default Applications]\nx-scheme-handler/" + c.registered + "=app.ivlo.desktop.desktop\n");
        EXPECT_EQ(fs::exists(box.data / "icons"), c.has_icon);
        if (!c.has_icon) continue;
        // The folder is named after the pixel size, width first. Decoding the file and comparing
        // raw pixels avoids depending on how the PNG was compressed.
        auto shown = fw::decode_png(slurp(icon));
        ASSERT_TRUE(shown.ok()) << shown.error().text;
        EXPECT_EQ(shown->width, 3u);
        EXPECT_EQ(shown->height, 2u);
        EXPECT_EQ(shown->rgba, c.icon->rgba);
        EXPECT_EQ(mode_of(icon), 0644u);
    }
}

TEST(Xdg, TheOldHiddenHandlerGivesWayToTheApplicationEntry) {
    DesktopSandbox box;
    fs::path apps = box.entry.parent_path();
    fs::create_directories(apps);
    // The other scheme's handler is still the list's choice for it, and the user's own entry is not ours.
    const std::set<std::string> kept{"app.ivlo.desktop-other-handler.desktop", "editor.desktop"};
    for (const auto& name : kept) std::ofstream(apps / name) << "[Desktop Entry]\nType=Application\nName=Other\n";
    std::ofstream(box.old_handler) << "[Desktop Entry]\nType=Application\nName=Ivlo\nNoDisplay=true\n";
    std::ofstream(box.mimeapps)
        << "[Default Applications]\nx-scheme-handler/ivlo=app.ivlo.desktop-ivlo-handler.desktop\n"
           "x-scheme-handler/other=app.ivlo.desktop-other-handler.desktop\n";
    // The old ivlo handler is missing from this set, so it has to be deleted and not merely
    // dropped from the list. The handler for the other scheme shares its naming pattern but must
    // stay.
    std::set<std::string> after = kept;
    after.insert("app.ivlo.desktop.desktop");
    // A later start finds nothing stale and leaves the same files.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(box.links->register_scheme("ivlo").ok());
        EXPECT_EQ(TempDir::names(apps), after);
        EXPECT_EQ(slurp(box.mimeapps),
                  "[Default Applications]\nx-scheme-handler/ivlo=app.ivlo.desktop.desktop\n"
                  "x-scheme-handler/other=app.ivlo.desktop-other-handler.desktop\n");
    }
}

TEST(Xdg, AutostartEntry) {
    DesktopSandbox box;
    EXPECT_FALSE(*box.autostart->is_enabled());
    ASSERT_TRUE(box.autostart->enable().ok());
    EXPECT_TRUE(*box.autostart->is_enabled());
    std::string start = slurp(box.autostart->entry_path());
    // The line breaks on both sides pin the whole line: an autostart entry runs the bare program,
    // without the %u of the launcher entry.
    EXPECT_NE(start.find("\nExec=" + fw::xdg::exec_quote(fw::xdg::executable_path()) + "\n"), std::string::npos)
        << start;
    EXPECT_EQ(mode_of(box.autostart->entry_path()), 0644u);
    ASSERT_TRUE(box.autostart->disable().ok());
    EXPECT_FALSE(*box.autostart->is_enabled());
}

TEST(Xdg, RegisteringASchemeEditsTheUsersMimeappsInPlace) {
    const std::string kEntry = "x-scheme-handler/ivlo=app.ivlo.desktop.desktop";
    // The expected text is exact. A replaced value keeps its line's position and spacing, an added
    // line follows the last entry of its group and takes the file's own line ending, and a missing
    // group is appended, after a line break if the file ended without one.
    struct Case {
        const char* name;
        std::string before, after;
        mode_t mode = 0644;
        bool symlinked = false;
    } cases[] = {
        {"other entries and comments kept",
         "# my associations\n[Added Associations]\ntext/plain=ed.desktop\n\n[Default Applications]\n"
         "# browsers\ntext/html=web.desktop\n\n[Removed Associations]\nimage/png=view.desktop\n",
         "# my associations\n[Added Associations]\ntext/plain=ed.desktop\n\n[Default Applications]\n"
         "# browsers\ntext/html=web.desktop\n" +
             kEntry + "\n\n[Removed Associations]\nimage/png=view.desktop\n"},
        {"old handler replaced where it was",
         "[Added Associations]\ntext/plain=ed.desktop\n[Default Applications]\nx-scheme-handler/ivlo=old.desktop\n"
         "text/html=web.desktop\n",
         "[Added Associations]\ntext/plain=ed.desktop\n[Default Applications]\n" + kEntry +
             "\ntext/html=web.desktop\n"},
        {"blanks around the equals sign", "[Default Applications]\nx-scheme-handler/ivlo = old.desktop\n",
         "[Default Applications]\nx-scheme-handler/ivlo = app.ivlo.desktop.desktop\n"},
        {"CRLF file, key added", "[Default Applications]\r\ntext/html=web.desktop\r\n",
         "[Default Applications]\r\ntext/html=web.desktop\r\n" + kEntry + "\r\n"},
        {"CRLF file, key replaced", "[Default Applications]\r\nx-scheme-handler/ivlo=old.desktop\r\n",
         "[Default Applications]\r\n" + kEntry + "\r\n"},
        {"no such group", "[Added Associations]\ntext/plain=ed.desktop",
         "[Added Associations]\ntext/plain=ed.desktop\n[Default Applications]\n" + kEntry + "\n"},
        {"read-only file keeps its mode", "[Default Applications]\n", "[Default Applications]\n" + kEntry + "\n", 0444},
        {"private file keeps its mode", "", "[Default Applications]\n" + kEntry + "\n", 0600},
        {"symlinked file stays a link", "[Default Applications]\ntext/html=web.desktop\n",
         "[Default Applications]\ntext/html=web.desktop\n" + kEntry + "\n", 0640, true},
    };
    for (const auto& c : cases) {
        DesktopSandbox box;
        fs::path file = box.mimeapps;
        if (c.symlinked) {
            fs::create_directories(box.dir.path / "dotfiles");
            file = box.dir.path / "dotfiles" / "mimeapps.list";
            // The link is relative and resolves from the config folder, so it leads to dotfiles
            // beside it. The file variable names the target, and the content and mode checks
            // therefore look at the real file.
            fs::create_symlink("../dotfiles/mimeapps.list", box.mimeapps);
        }
        std::ofstream(file, std::ios::binary) << c.before;
        // Set after the content is written, because a 0444 file could not be opened for writing by
        // an ordinary user.
        chmod(file.c_str(), c.mode);

        auto s = box.links->register_scheme("ivlo");
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text;
        EXPECT_EQ(slurp(file), c.after) << c.name;
        EXPECT_EQ(mode_of(file), c.mode) << c.name;
        EXPECT_EQ(fs::is_symlink(box.mimeapps), c.symlinked) << c.name;
        // Exactly one item may remain in the folder of the real file, so a temporary file or
        // backup left there is caught. For the symlink case that folder is dotfiles.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
            << c.name << ": left a file beside it";
    }
}

TEST(Xdg, AnUpToDateMimeappsIsNotWritten) {
    DesktopSandbox box;
    std::ofstream(box.mimeapps) << "[Default Applications]\r\nx-scheme-handler/ivlo =app.ivlo.desktop.desktop\r\n";
    struct stat before {};
    stat(box.mimeapps.c_str(), &before);
    ASSERT_TRUE(box.links->register_scheme("ivlo").ok());
    struct stat after {};
    stat(box.mimeapps.c_str(), &after);
    // A new file moved over the old one would have another inode number. The blank before the
    // equals sign and the CRLF ending must not make the value look different from the wanted one.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten though nothing changed";
}

TEST(Xdg, AnUnreadableMimeappsIsAnErrorAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;
    } cases[] = {
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
        {"a FIFO in its place", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"a link through a file",
         [](const fs::path& p) {
             // Creates an empty regular file next to the config folder. The link then treats that
             // file as a folder, which the system reports as "Not a directory".
             std::ofstream(p.parent_path().parent_path() / "file");
             fs::create_symlink("../file/mimeapps.list", p);
         },
         "Not a directory"},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink("mimeapps.list", p); },
         "Too many levels of symbolic links"},
    };
    fw::Context ctx;
    // With a usable icon set, registration would normally write an icon file, so its absence below
    // shows that the list was examined first.
    ctx.default_window_icon = small_icon();
    for (const auto& c : cases) {
        DesktopSandbox box(ctx);
        fs::create_directories(box.old_handler.parent_path());
        // Registration deletes this handler when it succeeds. A list that cannot be read may still
        // name it, so after a failure it has to be there.
        std::ofstream(box.old_handler) << "[Desktop Entry]\n";
        c.make(box.mimeapps);
        auto s = box.links->register_scheme("ivlo");
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().text, c.error) << c.name;
        EXPECT_EQ(TempDir::names(box.data), std::set<std::string>{"applications"})
            << c.name << ": the icon was written";
        EXPECT_EQ(TempDir::names(box.old_handler.parent_path()), std::set<std::string>{box.old_handler.filename()})
            << c.name << ": the entry was written or the handler the list names removed";
        EXPECT_EQ(std::distance(fs::directory_iterator(box.config), {}), 1) << c.name;
    }
}

TEST(Xdg, IniAndExecQuoting) {
    // Input and expected text for setting k to v in group S. A last line without an ending gets
    // one before the new key is added, and a key that occurs twice is replaced in both places, so
    // whichever one a reader picks is current.
    struct Ini {
        const char* in;
        const char* out;
    } inis[] = {
        {"", "[S]\nk=v\n"},
        {"[S]\nk=old\n", "[S]\nk=v\n"},
        {"[A]\nk=a\n[S]\n", "[A]\nk=a\n[S]\nk=v\n"},
        {"[S]\nj=1\n[T]\nk=t\n", "[S]\nj=1\nk=v\n[T]\nk=t\n"},
        {"[T]\nk=t", "[T]\nk=t\n[S]\nk=v\n"},
        {"[S]\nj=1", "[S]\nj=1\nk=v\n"},
        // Only the key itself: not a longer one, a comment, a localized one or another group's.
        {"[S]\nkk=1\n#k=c\nk[de]=x\n", "[S]\nkk=1\n#k=c\nk[de]=x\nk=v\n"},
        {"[T]\nk=t\n[S]\n", "[T]\nk=t\n[S]\nk=v\n"},
        // Added after the group's last entry, before trailing blanks and the next group's comment.
        {"[S]\nj=1\n\n# about T\n[T]\n", "[S]\nj=1\nk=v\n\n# about T\n[T]\n"},
        {"  [S]  \n\tk\t=  old\n", "  [S]  \n\tk\t=  v\n"},
        {"[S]\r\nk=old\r\nj=2\r\n", "[S]\r\nk=v\r\nj=2\r\n"},
        {"[S]\r\nj=1", "[S]\r\nj=1\r\nk=v\r\n"},
        {"[S]\nk=1\nk=2\n", "[S]\nk=v\nk=v\n"},
    };
    for (const auto& c : inis) EXPECT_EQ(fw::xdg::set_ini_key(c.in, "S", "k", "v"), c.out) << c.in;
    // Two layers apply. Quoting puts a backslash before a double quote, backtick, dollar sign or
    // backslash, and the entry's own text format then doubles every backslash, so one backslash
    // ends up as four. A tab or line break is escaped in the second layer only. A percent sign is
    // doubled without calling for quotes, and an empty program becomes a pair of quotes.
    struct Exec {
        const char* in;
        const char* out;  // as the entry's text holds it
    } execs[] = {
        // Bare when nothing calls for quotes: readers that take the first word as the program find it.
        {"/usr/lib/ivlo/ivlo", "/usr/lib/ivlo/ivlo"},
        {"/opt/a=b,c+d", "/opt/a=b,c+d"},
        {"/opt/100%/ivlo", "/opt/100%%/ivlo"},
        {"/opt/my app/ivlo", "\"/opt/my app/ivlo\""},
        {"/opt/it's/ivlo", "\"/opt/it's/ivlo\""},
        {"/opt/a;b/ivlo", "\"/opt/a;b/ivlo\""},
        {"/opt/~x/(y)", "\"/opt/~x/(y)\""},
        {"/a\"b$c%d\\e", "\"/a\\\\\"b\\\\$c%%d\\\\\\\\e\""},
        {"/a`b", "\"/a\\\\`b\""},
        {"/a\tb\nc", "\"/a\\tb\\nc\""},
        {"", "\"\""},
    };
    for (const auto& c : execs) EXPECT_EQ(fw::xdg::exec_quote(c.in), c.out) << c.in;
}

}  // namespace
