// The framework's small helpers for callers: ordered work, turns, answers and must-haves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "fw/app.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"

namespace {

using fw::Json;
using namespace std::chrono_literals;

// `running` counts the tasks inside the lane at one moment and `most` keeps its peak, so a final
// peak of 1 means no two tasks overlapped.
TEST(SerialLane, RunsInOrderOneAtATimeAndCountsEachTaskUntilItHasRun) {
    fw::PendingWork pending;
    auto* lane = new fw::SerialLane(&pending);  // lanes outlive their users
    std::promise<void> release;
    // A shared future can be copied, so each task holds its own handle on the gate; `i` is also
    // copied, because the loop has moved on by the time the task runs.
    auto gate = release.get_future().share();
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 5; ++i)
        lane->run([&, i, gate] {
            int now = ++running;
            most = std::max(most.load(), now);
            if (i == 0) gate.wait();
            {
                std::lock_guard lk(mu);
                order.push_back(i);
            }
            --running;
        });
    // The first task holds the lane: nothing after it has run, and all five are pending.
    EXPECT_FALSE(pending.wait(50ms));
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(order.empty());
    }
    // Opening the gate lets task 0 finish and the other four follow. `wait` then returns true well
    // before its 5s limit, which is there to stop a stuck lane from hanging the test.
    release.set_value();
    ASSERT_TRUE(pending.wait(5s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(most.load(), 1);
}

TEST(Turn, OneHolderAtATimeAndAWaiterPastItsInstantHoldsNothing) {
    std::mutex mu;
    bool busy = false;
    auto flag = [&] {
        std::lock_guard lk(mu);
        return busy;
    };
    // This stays outside the block on purpose. A future from std::async waits for its thread when
    // destroyed; declared after `first`, it would be destroyed before `first` let go, and both
    // sides would wait for ever.
    std::future<bool> second;
    {
        fw::Turn first(mu, busy);
        ASSERT_TRUE(first.held());
        {
            // The third argument is the instant to give up at. It has already come, so this
            // returns at once without the turn.
            fw::Turn late(mu, busy, fw::clock().steady_now());
            EXPECT_FALSE(late.held());
        }
        // The one that gave up leaves the holder's flag as it was.
        EXPECT_TRUE(flag());
        second = std::async(std::launch::async, [&] {
            fw::Turn t(mu, busy);
            return t.held();
        });
        EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    }
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get());
    EXPECT_FALSE(flag());
}

TEST(Resolver, SettleResolvesTheValueOrRejectsWithTheErrorsText) {
    struct Answer {
        bool ok = false;
        Json value;
    };
    // The answer sits behind a shared pointer because the resolver's callback writes to it; a copy
    // is returned once `settle` has run.
    auto settled = [](auto&& settle) {
        auto a = std::make_shared<Answer>();
        fw::Resolver r([a](bool ok, Json v) {
            a->ok = ok;
            a->value = std::move(v);
        });
        settle(r);
        return *a;
    };
    auto a = settled([](fw::Resolver& r) { r.settle(fw::ok()); });
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    a = settled([](fw::Resolver& r) { r.settle(fw::Result<int>(7)); });
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, Json(7));
    a = settled([](fw::Resolver& r) { r.settle(fw::Status(fw::Error(fw::ErrorKind::Io, "disk full"))); });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("disk full"));
    // The second argument turns the value into the page's JSON, here 3 into {"n": 3}. An error
    // skips it: the next case rejects with "gone", not with the null its function would return.
    a = settled([](fw::Resolver& r) { r.settle(fw::Result<int>(3), [](int v) { return Json{{"n", v}}; }); });
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, (Json{{"n", 3}}));
    a = settled([](fw::Resolver& r) { r.settle(fw::Result<int>(fw::Error("gone")), [](int) { return Json(); }); });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("gone"));
}

// Reaches `done` only when every FW_MUST on the way held.
void must_steps(fw::Result<int> first, fw::Status second, std::vector<int>& done) {
    FW_MUST_ASSIGN(int v, std::move(first), "fw-test", "step {} failed", 1);
    done.push_back(v);
    FW_MUST(std::move(second), "fw-test", "step two failed");
    done.push_back(-1);
}

// `done` shows how far must_steps got: 5 then -1 when both steps hold, nothing when the first
// fails, and only 2 when the second does.
TEST(Must, AFailureIsLoggedWithWhatFailedAndEndsTheFunction) {
    fw::log::set_filter("warn");
    fw::log::CaptureSink sink;
    std::vector<int> done;
    must_steps(5, fw::ok(), done);
    EXPECT_EQ(done, (std::vector<int>{5, -1}));
    EXPECT_TRUE(sink.records().empty());

    done.clear();
    must_steps(fw::Error("no disk"), fw::ok(), done);
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(sink.contains(fw::log::Level::Warn, "fw-test", "step 1 failed: no disk"));

    done.clear();
    must_steps(2, fw::Error("locked"), done);
    EXPECT_EQ(done, (std::vector<int>{2}));
    EXPECT_TRUE(sink.contains(fw::log::Level::Warn, "fw-test", "step two failed: locked"));
}

}  // namespace
