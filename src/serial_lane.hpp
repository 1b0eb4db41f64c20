// Work that must happen in the order it was asked for, off the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "fw/runtime.hpp"

namespace ivlo {

// Work the process should finish before it ends: the tasks queued or running on
// the lanes that count here, and the timers that will queue one. A quit waits
// for it from a worker, bounded, so the main loop runs on meanwhile.
class PendingWork {
public:
    void add() {
        std::lock_guard lk(mu_);
        ++pending_;
    }
    void done() {
        std::lock_guard lk(mu_);
        if (pending_ > 0 && --pending_ == 0) cv_.notify_all();
    }
    // Whether nothing was pending any more within `limit`. Blocks: never on the main thread.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pending_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t pending_ = 0;
};

// The writes of the state files still to come; a quit or relaunch waits this
// long for them at most.
inline PendingWork& pending_state_writes() {
    static auto* pending = new PendingWork;
    return *pending;
}
inline constexpr std::chrono::milliseconds kStateWritesAtQuit{2000};

// Runs tasks on the worker pool one at a time, first in, first out. A single pool
// task drains the queue, so an idle lane holds no worker. Lanes live for the whole
// process (a draining worker may outlast static destruction): make them with `new`.
// A lane given PendingWork counts its tasks there until each has run.
class SerialLane {
public:
    explicit SerialLane(PendingWork* pending = nullptr) : pending_(pending) {}

    // Queues `task` and returns at once; safe on the main thread.
    void run(std::function<void()> task) {
        if (pending_) pending_->add();
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(task));
            if (draining_) return;
            draining_ = true;
        }
        fw::spawn([this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lk(mu_);
                if (queue_.empty()) {
                    draining_ = false;
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
            if (pending_) pending_->done();
        }
    }

    PendingWork* pending_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool draining_ = false;
};

}  // namespace ivlo
