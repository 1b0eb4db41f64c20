// The capture window's seed: what it opens with, written and announced per opening.
#pragma once

#include <chrono>
#include <string>

#include "fw/app.hpp"
#include "fw/runtime.hpp"

namespace ivlo {

// How long a capture opening waits for the clipboard's owner. One request only: X11
// has no clipboard lock that a retry could wait out.
inline constexpr fw::Duration kClipboardWait = std::chrono::milliseconds(100);

// Seeds "capture-state.json" for an opening in `mode` on a worker, then emits
// "capture-opened" from what the file holds. Returns at once; seeds run one at a time
// in the order of their openings, so the last opening's mode is the one kept.
void start_capture_seed(const fw::App& app, const std::string& mode);
// Queues the removal of the clipboard's text from "capture-state.json" behind the
// seeds still to come (a quit, counted among the pending state writes).
void forget_capture_seed_later(const fw::App& app);
// Writes "capture-state.json" for an opening in `mode`, the token copied as stored;
// failures are logged. Waits on the clipboard and the disk: workers only.
void seed_capture_config(const fw::App& app, const std::string& mode);
// The "capture-opened" payload from what the configuration file holds now.
fw::Json capture_opened_payload(const fw::App& app, const std::string& mode);

// Three seconds on, builds the hidden capture window ahead of its first opening.
// Waits: workers only.
void prewarm_capture_window(const fw::App& app);

}  // namespace ivlo
