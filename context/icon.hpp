// The default window icon: the product's mark in white on a dark grey square.
#pragma once

#include "fw/types.hpp"

namespace ivlo {

inline constexpr uint32_t kWindowIconSize = 32;

// Straight RGBA, rows from the top, every pixel opaque.
fw::Image default_window_icon();

}  // namespace ivlo
