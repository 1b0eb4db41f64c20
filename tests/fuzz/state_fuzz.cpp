// Arbitrary bytes as either state file: no crash and no hang; every input
// reads, or gives the defaults (the desktop file with its one warning, the
// capture file silently); whatever reads is written in the pretty form and
// reads back as the same record, and its command form serialises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture_state.hpp"
#include "fw/log.hpp"
#include "state.hpp"

namespace {

fw::log::CaptureSink& sink() {
    static fw::log::CaptureSink* s = [] {
        fw::log::set_filter("off");
        return new fw::log::CaptureSink();
    }();
    return *s;
}

void check(bool ok) {
    if (!ok) std::abort();
}

void desktop(const std::string& bytes) {
    sink().clear();
    auto parsed = ivlo::parse_desktop_state(bytes);
    ivlo::DesktopState loaded = ivlo::desktop_state_from_bytes(bytes);
    auto records = sink().records();
    if (parsed.ok()) {
        check(loaded == *parsed && records.empty());
        auto text = ivlo::desktop_state_to_pretty(*parsed);
        check(text.ok());
        auto again = ivlo::parse_desktop_state(*text);
        check(again.ok() && *again == *parsed);
        (void)ivlo::desktop_state_to_json(
            *parsed, parsed->refresh_token ? std::optional(parsed->refresh_token->text) : std::nullopt)
            .dump();
        return;
    }
    check(loaded == ivlo::DesktopState{});
    if (bytes.empty()) {
        check(records.empty());
        return;
    }
    check(records.size() == 1 &&
          records[0].message == "desktop-state.json is corrupt (" + parsed.error().text + "); using defaults");
}

void capture(const std::string& bytes) {
    sink().clear();
    auto parsed = ivlo::parse_capture_config(bytes);
    ivlo::CaptureConfig loaded = ivlo::capture_config_from_bytes(bytes);
    check(sink().records().empty());
    if (!parsed.ok()) {
        check(loaded == ivlo::CaptureConfig{});
        return;
    }
    check(loaded == *parsed);
    auto again = ivlo::parse_capture_config(*ivlo::capture_config_to_pretty(*parsed));
    check(again.ok() && *again == *parsed);
    (void)ivlo::capture_config_to_json(
        *parsed, parsed->refresh_token ? std::optional(parsed->refresh_token->text) : std::nullopt)
        .dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    desktop(bytes);
    capture(bytes);
    auto v = ivlo::parse_json_value(bytes);
    if (v.ok()) (void)v->dump();
    return 0;
}
