// Floating and pop-out window bounds, stored at every change: a drag sends a
// move event per frame, and each store rewrites and flushes the whole state file.
#pragma once

#include <string>

#include "state.hpp"

namespace ivlo {

// Stores `bounds` under `key` on the state writes' worker lane, at once; a store of
// that key still waiting there takes these bounds instead, so the file ends with
// the last. A failure is logged at warn "{key} bounds persist failed: {error}" under
// `log_target`. Returns at once; a quit waits for the store (see pending_state_writes).
void save_bounds(const fw::App& app, const std::string& key, const FloatingBounds& bounds, const char* log_target);

}  // namespace ivlo
