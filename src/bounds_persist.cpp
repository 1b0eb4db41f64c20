#include "bounds_persist.hpp"

#include <map>
#include <mutex>

#include "fw/log.hpp"
#include "state_writes.hpp"

namespace ivlo {
namespace {

// The newest bounds of each key whose store is queued and not yet begun.
struct QueuedBounds {
    std::mutex mu;
    std::map<std::string, FloatingBounds> keys;
};

// Made with `new`: a lane's worker may outlast static destruction.
QueuedBounds& queued() {
    static auto* q = new QueuedBounds;
    return *q;
}

// One write at a time, in the order asked: a later store of a key is never
// overtaken by an earlier one.
fw::SerialLane& bounds_writes() {
    static auto* lane = new fw::SerialLane(&pending_state_writes());
    return *lane;
}

}  // namespace

void save_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds, const char* log_target) {
    auto& q = queued();
    {
        std::lock_guard lk(q.mu);
        auto [it, fresh] = q.keys.insert_or_assign(key, bounds);
        if (!fresh) return;  // the queued store takes these
    }
    bounds_writes().run([app, key, log_target] {
        auto& q = queued();
        FloatingBounds b;
        {
            std::lock_guard lk(q.mu);
            auto it = q.keys.find(key);
            if (it == q.keys.end()) return;
            b = it->second;
            q.keys.erase(it);
        }
        if (auto st = store_window_bounds(app, key, b); !st.ok())
            FW_WARN(log_target, "{} bounds persist failed: {}", key, st.error().text);
    });
}

}  // namespace ivlo
