// The running instance's side of a second start, over real Unix sockets: peers that
// stall or flood, retried hand-overs, and stopping with peers connected.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "files_support.hpp"
#include "fw/headless.hpp"
#include "fw/session.hpp"

namespace {

using fw::Json;
using fw::SingleInstance;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The tests hand this list over and the callback in Instance compares what arrives with it, so a
// list changed on the way fails there even when the number of calls is right.
const std::vector<std::string> kArgs{"/usr/bin/ivlo", "ivlo://open"};

// A running first instance with its own driver, app and guard, counting the hand-overs acted on.
// The callback holds `this`, so the object must stay where it was built; the stopping test keeps
// it behind a unique_ptr for that reason. `guard` is a shared_ptr so that a test can drop it while
// the driver goes on pumping.
struct Instance {
    fw::headless::Driver driver;
    fw::App app;
    std::shared_ptr<SingleInstance> guard;
    std::string path;
    int calls = 0;
    bool off_main_thread = false;

    Instance(const std::string& dir, std::chrono::milliseconds peer_timeout) {
        // The thread that builds the Instance counts as the main thread, so the same thread has to
        // pump the driver later, in calls_after().
        auto main_thread = std::this_thread::get_id();
        guard = std::make_shared<SingleInstance>(
            [this, main_thread](fw::App&, std::vector<std::string> args, std::string) {
                if (std::this_thread::get_id() != main_thread) off_main_thread = true;
                EXPECT_EQ(args, kArgs);
                calls++;
            },
            dir, peer_timeout);
        // Set up by hand rather than as the app's facility, so that a test can destroy it.
        fw::Builder b;
        b.backend(driver.backend());
        app = b.build(fw::Context{}).value();
        EXPECT_TRUE(guard->init(app).ok());
        EXPECT_TRUE(guard->primary());
        // Tests connect to this path by hand, so the id and directory given here must lead to the
        // very socket the guard opened.
        path = SingleInstance::socket_path("app.ivlo.desktop", dir);
    }
    // `guard` is null after the case that destroys it. After the case that stops it, this is a
    // second stop(), so stop() has to accept being called twice.
    ~Instance() {
        if (guard) guard->stop();
    }

    // Waits for `n` calls, then for anything more that was queued.
    int calls_after(int n) {
        // With n = 0 the condition holds at once, so the settle() below does all the waiting; that
        // is how a test shows that no call came.
        driver.pump_until([&] { return calls >= n; }, 10s);
        // Returning straight after the nth call would miss a duplicate queued behind it. The count
        // returned can therefore be above `n`, and callers compare it for equality.
        driver.settle();
        EXPECT_FALSE(off_main_thread);
        return calls;
    }
};

struct Dir : filetest::TempDir {
    Dir() : filetest::TempDir("ivlo-handover") {}
};

// Gives a connected, blocking socket that the caller must close, or -1 when the connection is
// refused or the path is gone. The stopping test relies on that -1.
int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is left out of the copy, so the path stays
    // null-terminated; a longer path would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A frame is a four-byte length in the machine's own byte order, then the body. `declared` makes
// the length differ from the body: framed("{", 1000) is five bytes long and leaves the reader
// waiting for 999 more.
std::string framed(const std::string& body, std::optional<uint32_t> declared = std::nullopt) {
    uint32_t n = declared.value_or(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

std::string message(const std::string& id) {
    Json j{{"cwd", "/"}, {"args", kArgs}};
    // An empty id leaves the member out altogether. That is not the same as sending "", which the
    // instance refuses.
    if (!id.empty()) j["id"] = id;
    return framed(j.dump());
}

// MSG_NOSIGNAL turns a write to a closed peer into a plain false instead of a SIGPIPE that would
// end the test program. A partial write is false too, and an empty string gives true because 0
// bytes sent equals 0 asked for.
bool send_bytes(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

enum class Heard { nothing, answer, closed };

// What the instance did to this peer within `wait`.
Heard hear(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A poll error counts as nothing, the same as running out of time.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Heard::nothing;
    char c = 0;
    ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
    // End of stream (0), a reset connection (-1) and a byte other than 'A' all count as closed.
    return r == 1 && c == 'A' ? Heard::answer : Heard::closed;
}

TEST(HandOver, SilentPeersDoNotHoldUpARealOne) {
    struct Case {
        const char* name;
        int silent;
    } cases[] = {
        {"one silent peer first", 1},
        {"more silent peers than are served at once", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        // Far longer than the second start waits for its answer: served one at a time, it would fail.
        Instance first(dir.path, 60s);
        std::vector<int> silent;
        for (int i = 0; i < c.silent; ++i) {
            silent.push_back(connect_to(first.path));
            ASSERT_GE(silent.back(), 0);
        }
        // This blocks the test thread, which is also the main thread, so the callback cannot have
        // run yet when it returns. An ok answer means the hand-over was taken in, not that it was
        // acted on.
        EXPECT_TRUE(SingleInstance::hand_over(first.path, "/", kArgs, SingleInstance::new_handover_id()).ok());
        EXPECT_EQ(first.calls_after(1), 1);
        // Served alongside, not pushed out to make room.
        EXPECT_EQ(hear(silent.back(), 0ms), Heard::nothing);
        for (int fd : silent) close(fd);
    }
}

TEST(HandOver, ARetriedHandOverActsOnce) {
    struct Attempt {
        std::string id;
        bool waits_for_answer;  // false: gave up before the answer, as a timed-out attempt does
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        // How often the callback runs over all attempts. In "an id seen before another" the ids
        // 0a1b, 2c3d, 0a1b give 2, which shows that more than the latest id is remembered.
        int calls;
    } cases[] = {
        {"retried after giving up on the answer", {{"0a1b", false}, {"0a1b", true}}, 1},
        {"the same id answered twice", {{"0a1b", true}, {"0a1b", true}}, 1},
        {"two starts", {{"0a1b", true}, {"2c3d", true}}, 2},
        {"an id seen before another", {{"0a1b", true}, {"2c3d", true}, {"0a1b", true}}, 2},
        {"without ids each is acted on", {{"", true}, {"", true}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        Instance first(dir.path, SingleInstance::kPeerTimeout);
        for (const auto& a : c.attempts) {
            if (a.waits_for_answer) {
                // A repeated id still has to be answered with success, though it causes no further
                // call; otherwise the second start would take its retry for a failure.
                EXPECT_TRUE(SingleInstance::hand_over(first.path, "/", kArgs, a.id).ok());
            } else {
                // The whole frame is sent and the socket closed without reading, so the instance
                // has a complete request but nobody left to answer.
                int fd = connect_to(first.path);
                ASSERT_GE(fd, 0);
                EXPECT_TRUE(send_bytes(fd, message(a.id)));
                close(fd);
            }
        }
        EXPECT_EQ(first.calls_after(c.calls), c.calls);
    }
}

TEST(HandOver, TwoStartsGetDifferentIds) {
    std::string a = SingleInstance::new_handover_id(), b = SingleInstance::new_handover_id();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

TEST(HandOver, AFrameWithABadIdIsRefused) {
    Dir dir;
    Instance first(dir.path, SingleInstance::kPeerTimeout);
    struct Case {
        const char* name;
        // Held as Json so that a case can carry a number or null as well as text. Null is refused
        // although a missing id is accepted.
        Json id;
    } cases[] = {
        {"a number", 5},   {"empty", ""}, {"too long", std::string(65, 'a')}, {"a blank in it", "0a 1b"},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        int fd = connect_to(first.path);
        ASSERT_GE(fd, 0);
        Json j{{"cwd", "/"}, {"args", kArgs}, {"id", c.id}};
        EXPECT_TRUE(send_bytes(fd, framed(j.dump()))) << c.name;
        // The refusal shows as a close without the 'A' byte. One instance serves all the cases, so
        // it must also go on accepting after each refusal.
        EXPECT_EQ(hear(fd, 10s), Heard::closed) << c.name;
        close(fd);
    }
    EXPECT_EQ(first.calls_after(0), 0);
}

TEST(HandOver, AStalledPeerIsDroppedWithoutHoldingUpOthers) {
    struct Case {
        const char* name;
        // The half length is built with an explicit size of 2, because its second byte is zero and
        // would otherwise end the string. The half message declares 40 bytes and brings 14.
        std::string first_bytes;
        bool trickles;  // keeps sending a byte now and then, never finishing in time
    } cases[] = {
        {"connects and sends nothing", "", false},
        {"half a length", std::string("\x10\x00", 2), false},
        {"half a message", framed(R"({"cwd":"/","ar)", 40), false},
        {"a byte at a time", framed("{", 50000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        Instance first(dir.path, 1s);
        int stalled = connect_to(first.path);
        ASSERT_GE(stalled, 0);
        ASSERT_TRUE(send_bytes(stalled, c.first_bytes));
        // The stalled peer is already connected here, and the hand-over has to succeed all the
        // same.
        EXPECT_TRUE(SingleInstance::hand_over(first.path, "/", kArgs).ok());

        Heard heard = Heard::nothing;
        for (auto until = Steady::now() + 20s; heard == Heard::nothing && Steady::now() < until;) {
            // The trickling peer owes 49999 bytes and sends at most about one per 100 ms, so it
            // cannot finish within the 20 s loop. Since its bytes keep coming, only a limit on the
            // whole message, not on the gap between bytes, can end it. A failed send means that
            // the instance has already closed.
            if (c.trickles && !send_bytes(stalled, " ")) heard = Heard::closed;
            else heard = hear(stalled, 100ms);
        }
        EXPECT_EQ(heard, Heard::closed);
        close(stalled);
        EXPECT_EQ(first.calls_after(1), 1);
    }
}

TEST(HandOver, StoppingEndsEveryPeerAtOnce) {
    enum class End { stop, destroy };
    struct Case {
        const char* name;
        End end;
    } cases[] = {
        {"stop()", End::stop},
        {"destroyed", End::destroy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        auto first = std::make_unique<Instance>(dir.path, 60s);
        std::string path = first->path;
        std::vector<int> peers;
        for (int i = 0; i < 8; ++i) peers.push_back(connect_to(path));
        int half = connect_to(path);
        // This peer is stopped in the middle of a message, with 999 bytes still owed, while the
        // eight before it have sent nothing.
        ASSERT_TRUE(send_bytes(half, framed("{", 1000)));
        peers.push_back(half);
        // Answered only once every peer before it was taken in.
        ASSERT_TRUE(SingleInstance::hand_over(path, "/", kArgs).ok());

        auto started = Steady::now();
        if (c.end == End::stop) first->guard->stop();
        else first->guard.reset();
        // What was taken in before still reaches the main thread.
        EXPECT_EQ(first->calls_after(1), 1);
        // Destroying the Instance falls inside the measured time, so a wait in its destructor
        // would count as well.
        first.reset();
        // Well short of the peers' time-out: nothing waited for them.
        EXPECT_LT(Steady::now() - started, 20s);
        for (int fd : peers) {
            EXPECT_EQ(hear(fd, 5s), Heard::closed);
            close(fd);
        }
        // Nothing may be listening at the path any more, or a later start would connect to an
        // instance that is gone.
        EXPECT_EQ(connect_to(path), -1);
    }
}

}  // namespace
