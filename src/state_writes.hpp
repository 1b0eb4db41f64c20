// The state files' writes still to come, which a quit or relaunch waits for.
#pragma once

#include <chrono>

#include "fw/runtime.hpp"

namespace ivlo {

// The writes of the state files still to come; a quit or relaunch waits this
// long for them at most.
inline fw::PendingWork& pending_state_writes() {
    static auto* pending = new fw::PendingWork;
    return *pending;
}
inline constexpr std::chrono::milliseconds kStateWritesAtQuit{2000};

}  // namespace ivlo
