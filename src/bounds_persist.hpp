// Debounced saves of floating and pop-out window bounds: a drag sends a move
// event per frame, and each save rewrites and flushes the whole state file.
#pragma once

#include <string>

#include "state.hpp"

namespace ivlo {

// Saves `bounds` under `key` once 400 ms have passed without a newer one for that key, on a worker.
// A failure is logged at warn "{key} bounds persist failed: {error}" under `log_target`.
void save_bounds_later(const fw::App& app, const std::string& key, const FloatingBounds& bounds,
                       const char* log_target);

}  // namespace ivlo
