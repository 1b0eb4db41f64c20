// The configuration, permission set and pages compiled into the host.
#pragma once

#include "fw/types.hpp"

namespace ivlo {

// Built once at start-up on the context thread.
fw::Context generated_context();

// The "main" window as the framework creates it at start.
fw::WindowConfig main_window_config();

}  // namespace ivlo
