// The desktop state file's lock held by another thread, as by a write stuck in
// a slow flush or keyring call: whatever the main thread does meanwhile must
// not wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "state.hpp"

namespace ivlo::testing {

class StateLockHeld {
  public:
    StateLockHeld() {
        thread_ = std::thread([this] {
            std::unique_lock file(desktop_state_lock());
            std::unique_lock lk(mu_);
            locked_ = true;
            cv_.notify_all();
            // Bounded, so that a main thread that does wait is freed and the test fails instead of hanging.
            timed_out_ = !cv_.wait_for(lk, std::chrono::seconds(10), [this] { return release_; });
        });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return locked_; });
    }
    ~StateLockHeld() { release(); }
    StateLockHeld(const StateLockHeld&) = delete;
    StateLockHeld& operator=(const StateLockHeld&) = delete;

    // True once the lock was given up because nobody released it in time.
    bool timed_out() {
        std::lock_guard lk(mu_);
        return timed_out_;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            release_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool locked_ = false, release_ = false, timed_out_ = false;
    std::thread thread_;
};

}  // namespace ivlo::testing
