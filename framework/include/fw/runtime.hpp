// Worker pool, timers and the clock.
//
// The pool grows when every worker is busy (up to a cap) so that a task blocked
// in a long wait never starves timers or other tasks. Timers are kept by one
// scheduler thread against the process clock; tests can swap in a virtual clock
// and advance it, which fires due timers and wakes sleepers in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace fw {

using Duration = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary epoch.
    virtual Duration steady_now() const = 0;
    // Wall clock: time since 1970-01-01 UTC (negative when the clock reads earlier).
    virtual Duration system_now() const = 0;
    virtual bool is_virtual() const { return false; }
};

// The process clock (real unless a test installed a virtual one).
const Clock& clock();

// Milliseconds since 1970-01-01 UTC, or 0 when the clock reads earlier than 1970.
uint64_t now_unix_ms();

class VirtualClock : public Clock {
  public:
    explicit VirtualClock(Duration system_start = std::chrono::hours(24 * 365 * 56));
    Duration steady_now() const override;
    Duration system_now() const override;
    bool is_virtual() const override { return true; }
    void set_system(Duration since_epoch);
    // Moves time forward in steps, firing every timer and sleeper due on the way
    // and waiting for the tasks they start to go idle before the next step.
    void advance(Duration d);

  private:
    friend class Scheduler;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Installs a virtual clock for the rest of the process (tests only); returns it.
std::shared_ptr<VirtualClock> install_virtual_clock();

// Runs `task` on a worker of the pool. The pool is created on first use.
void spawn(std::function<void()> task);

// Blocks the calling worker for `d` of process-clock time.
void sleep_for(Duration d);

class TimerHandle {
  public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> c) : cancelled_(std::move(c)) {}
    void cancel();
    bool active() const;

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Runs `task` on a worker once `delay` has passed.
TimerHandle spawn_after(Duration delay, std::function<void()> task);

// Runs `task` on a worker every `period`, the first time after `first_delay`.
// A tick that runs late shifts the schedule: the next one comes a full period
// after the late tick, never in a burst.
TimerHandle spawn_every(Duration first_delay, Duration period, std::function<void()> task);

// Number of tasks queued or running on the pool, and of pending timers (for tests).
size_t pool_busy();

// Blocks until no worker task is running or queued (tasks asleep in sleep_for
// count as idle). Returns false when that did not happen within `limit`.
bool wait_idle(Duration limit = std::chrono::seconds(10));

// Work the process should finish before it ends: the tasks queued or running on
// the lanes that count here, and the timers that will queue one. A quit waits
// for it from a worker, bounded, so the main loop runs on meanwhile.
class PendingWork {
  public:
    void add();
    void done();
    // Whether nothing was pending any more within `limit`. Blocks: never on the main thread.
    bool wait(std::chrono::milliseconds limit);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t pending_ = 0;
};

// Runs tasks on the worker pool one at a time, first in, first out. A single pool
// task drains the queue, so an idle lane holds no worker. Lanes live for the whole
// process (a draining worker may outlast static destruction): make them with `new`.
// A lane given PendingWork counts its tasks there until each has run.
class SerialLane {
  public:
    explicit SerialLane(PendingWork* pending = nullptr) : pending_(pending) {}

    // Queues `task` and returns at once; safe on the main thread.
    void run(std::function<void()> task);

  private:
    void drain();

    PendingWork* pending_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool draining_ = false;
};

// One holder at a time of a flag kept under `mu` (a web view's calls take turns
// this way): taken and given back under the mutex, a waiter sleeping 20 ms between
// looks, so no lock is held across the wait. With `until` (a steady-clock instant)
// the waiter gives up then, holding nothing. Blocks: never on the main thread.
class Turn {
  public:
    Turn(std::mutex& mu, bool& busy, std::optional<Duration> until = std::nullopt);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return held_; }

  private:
    std::mutex& mu_;
    bool& busy_;
    bool held_ = false;
};

namespace detail {
// The headless backend installs its queue pump here, so that a main thread
// waiting for workers keeps serving the tasks they post to it.
void set_idle_pump(std::function<void()> pump);
}  // namespace detail

}  // namespace fw
