// A time per window label, shared by the GTK thread and the worker lanes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fw/runtime.hpp"

namespace ivlo {

class LabelTimes {
  public:
    void stamp_now(const std::string& label) {
        std::lock_guard lk(mu_);
        at_[label] = fw::clock().steady_now();
    }
    std::optional<fw::Duration> get(const std::string& label) {
        std::lock_guard lk(mu_);
        auto it = at_.find(label);
        if (it == at_.end()) return std::nullopt;
        return it->second;
    }
    // Returns the time and forgets it, in one step.
    std::optional<fw::Duration> take(const std::string& label) {
        std::lock_guard lk(mu_);
        auto it = at_.find(label);
        if (it == at_.end()) return std::nullopt;
        auto t = it->second;
        at_.erase(it);
        return t;
    }
    void forget(const std::string& label) {
        std::lock_guard lk(mu_);
        at_.erase(label);
    }

  private:
    std::mutex mu_;
    std::map<std::string, fw::Duration> at_;
};

}  // namespace ivlo
