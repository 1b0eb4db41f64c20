// The seam between the program's front (src/front.cpp, the executable) and the
// application it loads: a shared library embedded in the executable, whose one
// exported function goes on from the front's single-instance claim.
#pragma once

#include "fw/session.hpp"

#define IVLO_APP_ENTRY "ivlo_app_main"

extern "C" {
// Runs the application; the claim is adopted by its single-instance guard.
using IvloAppEntry = int (*)(const fw::SingleInstance::Claim* claim);

// The application library's bytes, placed in the executable at build time.
extern const unsigned char ivlo_front_payload_begin[];
extern const unsigned char ivlo_front_payload_end[];
}
