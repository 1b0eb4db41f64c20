// "capture-state.json": its fields listed once, read, written in the pretty form
// and the command form from that one table.
#include "capture_state.hpp"

namespace ivlo {
namespace {

// In the writer's key order. The two texts are always written and refuse null.
constexpr Field<CaptureConfig> kCaptureFields[] = {
    field<&CaptureConfig::refresh_token, StoredTokenCodec>(kRefreshTokenKey),
    field<&CaptureConfig::api_base_url, TextCodec>("apiBaseUrl"),
    field<&CaptureConfig::initial_value, TextCodec>("initialValue"),
    field<&CaptureConfig::mode, TextCodec>("mode"),
};

// The same without the clipboard's text, for a record whose page has taken it.
constexpr Field<CaptureConfig> kTakenCaptureFields[] = {
    field<&CaptureConfig::refresh_token, StoredTokenCodec>(kRefreshTokenKey),
    field<&CaptureConfig::api_base_url, TextCodec>("apiBaseUrl"),
    field<&CaptureConfig::mode, TextCodec>("mode"),
};

// The text is dropped by the choice of table, not by clearing the member, so the record in memory
// still holds it.
fw::Result<std::string> taken_capture_config_to_pretty(const CaptureConfig& c) {
    PrettyWriter w;
    FW_TRY(write_record<CaptureConfig>(w, c, kTakenCaptureFields));
    return w.take();
}

}  // namespace

std::recursive_mutex& capture_state_lock() {
    // Made at its first use, which the language keeps to one thread. Being recursive, it can be
    // taken again by the thread that holds it.
    static std::recursive_mutex mu;
    return mu;
}

fw::Result<CaptureConfig> parse_capture_config(std::string_view text) {
    return parse_record<CaptureConfig>(text, kCaptureFields, {"struct CaptureConfig"});
}

CaptureConfig capture_config_from_bytes(const std::optional<std::string>& bytes) {
    // The defaults include an empty mode, which capture_opened_payload replaces with the mode of
    // the opening.
    if (!bytes || bytes->empty()) return {};
    auto parsed = parse_capture_config(*bytes);
    if (!parsed.ok()) return {};
    return std::move(parsed).value();
}

fw::Result<std::string> capture_config_to_pretty(const CaptureConfig& c) {
    PrettyWriter w;
    FW_TRY(write_record<CaptureConfig>(w, c, kCaptureFields));
    return w.take();
}

fw::Json capture_config_to_json(const CaptureConfig& c, const std::optional<std::string>& plain_token) {
    fw::Json j = record_to_json<CaptureConfig>(c, kCaptureFields);
    // Set after the record's own fields, so the plain token stands under the key whatever the
    // record gave there.
    if (plain_token) j[std::string(kRefreshTokenKey)] = *plain_token;
    return j;
}

fw::Result<CaptureConfig> load_capture_config(const fw::App& app) {
    auto bytes = read_state_file(app, kCaptureStateFile);
    if (bytes.ok()) return capture_config_from_bytes(*bytes);
    // Only this failure is turned into defaults; any other read error goes to the caller, so it
    // can be told from an empty file.
    if (bytes.error().is(fw::ErrorKind::TooLarge)) return CaptureConfig{};
    return std::move(bytes).error();
}

fw::Status save_capture_config(const fw::App& app, const CaptureConfig& c) {
    // The loaded record is replaced whole, nothing merged: a member left empty in `c` is lost from
    // the file. It still goes through the update so that the write happens under the same lock as
    // the other changes.
    return update_capture_config(app, [&](CaptureConfig& now) {
        now = c;
        return true;
    });
}

fw::Status forget_capture_seed(const fw::App& app, const std::optional<std::string>& taken) {
    // Uses the same lock and parser as update_capture_config but the shorter writer, so any write
    // made here leaves the text out. The callback therefore only decides whether to write and
    // changes nothing in `now`.
    return edit_state_record<CaptureConfig>(app, kCaptureStateFile, capture_state_lock(), parse_capture_config,
                                            taken_capture_config_to_pretty, [&](CaptureConfig& now) {
                                                // Without text there is nothing to remove, and the
                                                // file is not rewritten.
                                                if (now.initial_value.empty()) return false;
                                                // Guards a newer seed: if the page took "a" and a
                                                // later opening has since stored "b", the two differ
                                                // and "b" stays for its own page.
                                                return !taken || now.initial_value == *taken;
                                            });
}

// The loading and the writing both lie inside edit_state_record, so `change` sees the record as it
// stands under the lock; a copy loaded earlier by the caller may be out of date.
fw::Status update_capture_config(const fw::App& app, const std::function<bool(CaptureConfig&)>& change) {
    return edit_state_record<CaptureConfig>(app, kCaptureStateFile, capture_state_lock(), parse_capture_config,
                                            capture_config_to_pretty, change);
}

}  // namespace ivlo
