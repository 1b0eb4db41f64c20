#include "bounds_persist.hpp"

#include <map>
#include <mutex>

#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "serial_lane.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;

constexpr fw::Duration kQuiet = 400ms;

// The newest bounds of each key still waiting for its quiet time. Generations
// are never reused, so a timer that lost a race with a newer event (or with
// the removal of its entry) does nothing.
struct PendingBounds {
    FloatingBounds bounds;
    uint64_t generation = 0;
    fw::TimerHandle timer;
};

struct BoundsRegistry {
    std::mutex mu;
    uint64_t next_generation = 0;
    std::map<std::string, PendingBounds> keys;
};

// Made with `new`: a timer's worker may outlast static destruction.
BoundsRegistry& registry() {
    static auto* r = new BoundsRegistry;
    return *r;
}

// One write at a time, in the order the quiet times ended: a later save of a
// key can never be overtaken by an earlier one.
SerialLane& bounds_writes() {
    static auto* lane = new SerialLane;
    return *lane;
}

void store_when_quiet(const fw::App& app, const std::string& key, uint64_t generation, const char* log_target) {
    auto& r = registry();
    FloatingBounds b;
    {
        std::lock_guard lk(r.mu);
        auto it = r.keys.find(key);
        if (it == r.keys.end() || it->second.generation != generation) return;
        b = it->second.bounds;
        r.keys.erase(it);
    }
    bounds_writes().run([app, key, b, log_target] {
        if (auto st = store_window_bounds(app, key, b); !st.ok())
            FW_WARN(log_target, "{} bounds persist failed: {}", key, st.error().text);
    });
}

}  // namespace

void save_bounds_later(const fw::App& app, const std::string& key, const FloatingBounds& bounds,
                       const char* log_target) {
    auto& r = registry();
    uint64_t generation;
    fw::TimerHandle previous;
    {
        std::lock_guard lk(r.mu);
        auto& p = r.keys[key];
        p.bounds = bounds;
        p.generation = generation = ++r.next_generation;
        previous = p.timer;
    }
    previous.cancel();
    auto timer = fw::spawn_after(kQuiet, [app, key, generation, log_target] {
        store_when_quiet(app, key, generation, log_target);
    });
    std::lock_guard lk(r.mu);
    if (auto it = r.keys.find(key); it != r.keys.end() && it->second.generation == generation) it->second.timer = timer;
}

}  // namespace ivlo
