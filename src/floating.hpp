// The floating chat, capture and document windows, their idle registry and the
// capture seed they open with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/runtime.hpp"

namespace ivlo {

inline constexpr const char* kLogFloating = "ombrel_desktop_lib::floating";
inline constexpr const char* kLogCapture = "ombrel_desktop_lib::capture";

struct FloatingWindowSpec {
    const char* label;
    const char* title;
    double width, height;  // logical pixels
    double min_width, min_height;
    double max_width, max_height;
    // Saved bounds are never used; every opening resets the size and centres
    // the window on the monitor under the cursor.
    bool recenter_on_open;
};

extern const FloatingWindowSpec kChatSpec;
extern const FloatingWindowSpec kCaptureSpec;
extern const FloatingWindowSpec kDocumentSpec;

// The existing window with the spec's label, or a new hidden one; none when
// the build fails (logged).
std::optional<fw::Window> create_floating_window(const fw::App& app, const FloatingWindowSpec& spec);
void center_on_cursor_monitor(const fw::App& app, fw::Window& w, double width, double height);
// The physical position of a window of that logical size centred in the work area.
fw::Position centered_in_work_area(const fw::Monitor& m, double width, double height);

// When each floating window was last opened or seen visible, on the process clock.
void mark_floating_window_used(const std::string& label);
std::optional<fw::Duration> floating_window_last_used(const std::string& label);
void forget_floating_window(const std::string& label);

// One pass of the idle reaper over `labels`; main thread.
void reap_idle_pass(const fw::App& app, const std::vector<std::string>& labels);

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

}  // namespace ivlo
