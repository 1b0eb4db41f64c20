// The capture window's seed (the clipboard's text and the mode, written for
// its page) and its creation ahead of the first opening.
#include "capture.hpp"

#include "capture_state.hpp"
#include "floating.hpp"
#include "fw/log.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "state_writes.hpp"
#include "state.hpp"

namespace ivlo {

using namespace std::chrono_literals;

namespace {

// Seeds and the removal share this one lane, so a removal queued after a seed cannot run before
// it. The lane is never destroyed, as its worker may still run during static destruction.
fw::SerialLane& seed_lane() {
    static auto* lane = new fw::SerialLane(&pending_state_writes());
    return *lane;
}

}  // namespace

void seed_capture_config(const fw::App& app, const std::string& mode) {
    // A state that cannot be loaded does not stop the seed: it is written without token and base
    // address.
    DesktopState st = load_desktop_state(app).value_or(DesktopState{});
    CaptureConfig cfg;
    cfg.refresh_token = st.refresh_token;  // sealed or not, as stored: no keyring call
    cfg.api_base_url = st.api_base_url;
    // Blank text counts as none, but other text is stored untrimmed: " a " stays " a ", while "  "
    // leaves initial_value empty.
    if (auto text = app.clipboard_text(kClipboardWait); text.ok() && *text && !trim_space(**text).empty())
        cfg.initial_value = **text;
    cfg.mode = mode;
    if (auto saved = save_capture_config(app, cfg); !saved.ok())
        FW_WARN(kLogCapture, "capture config seed failed: {}", saved.error().text);
}

void start_capture_seed(const fw::App& app, const std::string& mode) {
    // The captures are copies because the caller returns before this runs. The event follows the
    // write in the same job, so its payload is read after this seed and before the next.
    seed_lane().run([app, mode] {
        seed_capture_config(app, mode);
        (void)emit_to_all(app, "capture-opened", capture_opened_payload(app, mode));
    });
}

void forget_capture_seed_later(const fw::App& app) {
    seed_lane().run([app] {
        // With nullopt any text still in the file goes, whichever opening put it there.
        if (auto s = forget_capture_seed(app, std::nullopt); !s.ok())
            FW_WARN(kLogCapture, "capture seed removal failed: {}", s.error().text);
    });
}

fw::Json capture_opened_payload(const fw::App& app, const std::string& mode) {
    CaptureConfig cfg = load_capture_config(app).value_or(CaptureConfig{});
    // An unreadable or damaged file gives an empty mode, and the caller's is used.
    return fw::Json{{"initialValue", cfg.initial_value}, {"mode", cfg.mode.empty() ? mode : cfg.mode}};
}

void prewarm_capture_window(const fw::App& app) {
    fw::sleep_for(3s);
    // Capturing by reference holds because this call waits for the posted work to end.
    auto posted = app.post_and_wait<bool>([&]() -> fw::Result<bool> {
        (void)create_floating_window(app, kCaptureSpec);
        return true;
    });
    if (!posted.ok()) FW_WARN(kLog, "capture window prewarm dispatch failed: {}", posted.error().text);
}

}  // namespace ivlo
