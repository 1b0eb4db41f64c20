// Work that must happen in the order it was asked for, off the main thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "fw/runtime.hpp"

namespace ivlo {

// Runs tasks on the worker pool one at a time, first in, first out. A single pool
// task drains the queue, so an idle lane holds no worker. Lanes live for the whole
// process (a draining worker may outlast static destruction): make them with `new`.
class SerialLane {
public:
    // Queues `task` and returns at once; safe on the main thread.
    void run(std::function<void()> task) {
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
        }
    }

    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool draining_ = false;
};

}  // namespace ivlo
