// The floating chat, capture and document windows and their idle registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/runtime.hpp"
#include "log_targets.hpp"

namespace ivlo {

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

// Toggles: a visible, focused window is hidden; otherwise it is shown, focused and announced.
void open_floating_chat(const fw::App& app);
void open_floating_document(const fw::App& app);
void open_floating_capture(const fw::App& app, const std::string& mode);
void reap_idle_floating_windows(const fw::App& app, std::vector<std::string> labels);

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

}  // namespace ivlo
