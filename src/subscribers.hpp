// Subscriber imports, each in a hidden window of its own on the service's home
// page, and the auto-add exchange that feeds them batches from the product's
// backend and reports each outcome back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "states.hpp"
#include "substack_records.hpp"

namespace ivlo {

inline constexpr const char* kLogSubscriberSync = "ombrel_desktop_lib::substack_subscriber_sync";

// ---- the import window (substack_subscriber_import.cpp) ----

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

// The script evaluated once in the import window's world: the bridge's answer to `request`
// (or the interruption object) reported under the call's `nonce`.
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

// ---- the auto-add exchange (substack_subscriber_sync.cpp) ----

inline constexpr const char* kAutoAddPath = "/creator-selling/email/substack/auto";
inline constexpr int kClaimSteps = 4;
inline constexpr int64_t kBackoffSecs = 1800;
inline constexpr int64_t kMinRetrySecs = 60;
inline constexpr int64_t kProfileReadEveryMs = 300000;
inline constexpr size_t kReportErrorCut = 900;
inline constexpr auto kBackendTimeout = std::chrono::seconds(30);
// Batches whose outcome is remembered (re-issued batches are answered from here).
inline constexpr size_t kRememberedBatches = 50;
inline constexpr const char* kSyncBatchesFile = "substack-auto-add-batches.json";

struct SubscriberSyncGate {
    std::atomic<int64_t> next_sync_at{0};  // Unix seconds; the nudge clears it
    // Unix seconds: the backend's own retryAfterMs, which no nudge clears.
    std::atomic<int64_t> retry_at{0};
    // One pass at a time: the whole pass, profile re-read included.
    std::atomic<bool> running{false};
    std::atomic<int64_t> last_profile_read_ms{0};
};

struct ClaimBatch {
    std::string batch_id;
    std::vector<std::string> emails;
};

struct Claim {
    bool enabled = false;
    std::optional<std::string> publication_id;
    std::optional<ClaimBatch> batch;
    bool more = false;
    std::optional<uint64_t> retry_after_ms;
    std::optional<std::string> account_id;
};

// The backend's claim answer, strictly: unknown keys skipped, repeats and trailing text refused.
fw::Result<Claim> parse_claim(std::string_view body);

struct BatchResult {
    std::string batch_id;
    std::string status;  // "submitted", "not_sent" or "uncertain"
    std::optional<std::string> error;
};
// The report of one batch from the import's outcome.
BatchResult batch_report(const std::string& batch_id, const fw::Result<Json>& outcome);
std::string serialize_batch_result(const BatchResult& r);
// The first `n` code points of UTF-8 text.
std::string cut_code_points(std::string_view text, size_t n);
// The exchange's base address from the desktop state's value, or an error when the sign-in
// token may not go there: https on the product's domain, or the build's own backend origin
// (a loopback http one only in a test build); no user info.
fw::Result<std::string> auto_add_base(const std::string& api_base_url);

// What the exchange reaches outside itself; tests put fakes in.
struct SyncDeps {
    // POST of `body` (JSON) with the bearer token: the answer's body whatever its status,
    // or the transport's error.
    std::function<fw::Result<std::string>(const std::string& url, const std::string& token, const std::string& body)>
        post;
    std::function<fw::Result<Json>(const Json& request)> import;
    std::function<ProfileResult()> read_profile;
};
SyncDeps default_sync_deps(const fw::App& app);

// Unix seconds when the exchange may run; what the pass compares "now" with.
int64_t sync_gate_opens_at(const SubscriberSyncGate& gate);
void run_subscriber_sync_pass(const fw::App& app, const SyncDeps& deps);
void sync_substack_subscribers(const fw::App& app, const SyncDeps& deps);
// The nudge's body: clears the host's own back-off and starts one pass on a worker.
void nudge_subscriber_sync(const fw::App& app, SyncDeps deps);

}  // namespace ivlo
