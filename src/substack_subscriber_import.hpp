// Subscriber imports, each in a hidden window of its own on the service's home page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host.hpp"

namespace ivlo {

inline constexpr auto kImportDeadline = std::chrono::seconds(65);
inline constexpr auto kImportPoll = std::chrono::milliseconds(100);
inline constexpr const char* kImportWindowTitle = "Substack subscriber import";
inline constexpr const char* kImportLabelPrefix = "substack-import-";
inline constexpr const char* kImportTimeoutError =
    "Substack did not respond. Check your sign-in and Subscribers page before trying again.";
inline constexpr const char* kInvalidImportAction = "Invalid subscriber import action";
inline constexpr const char* kInvalidImportResponse = "Invalid Substack import response";

// Numbers the import windows.
struct SubstackImportCounter {
    std::atomic<uint64_t> next{1};
    uint64_t draw() { return next.fetch_add(1); }
};

// The script evaluated once in the import window's world: the bridge's answer (or the
// interruption object) reported under the call's `nonce`.
std::string subscriber_import_script(const Json& request, const std::string& nonce);
// {"ok": false, "status": "uncertain" for an import / "not_sent" otherwise, "error": ...}.
Json import_timeout_result(std::string_view action);
// https on the service's own host (and its port) only.
bool is_substack_navigation(const std::string& url);
// The page-load hook: the first finished load on the service's host evaluates the script.
std::function<void(const fw::PageLoad&)> run_script_once_on_substack_load(const fw::App& app, std::string label,
                                                                          std::string script);
// The page's answer, the time-out object, or an error text.
fw::Result<Json> run_subscriber_import(const fw::App& app, const Json& request);

// The page's command: one import, started from the main window only.
Body substack_subscriber_import(const fw::App& app, fw::Window& caller, const Json& payload);

}  // namespace ivlo
