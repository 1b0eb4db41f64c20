// The application states, registered once by `run` and fetched by type.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fw/types.hpp"

namespace ivlo {

// Declared in the order the lanes are listed and written.
enum class ReconnectLane { Session, Bookmarks };

struct SubstackStatus {
    bool connected = false;
    bool needs_reconnect = false;
    std::set<ReconnectLane> reconnect_lanes;
    std::optional<std::string> last_error;
    std::optional<int64_t> next_post_at;      // nothing sets it: written as null
    std::optional<int64_t> substack_user_id;  // nothing sets it: never written
};

struct SubstackRuntime {
    std::mutex mu;
    SubstackStatus status;
};

// A text that a view's world-message hook fills and a waiting call takes. `busy` is the
// gate that lets one call at a time own the slot (taken and given back under
// `gate_mu`, never held across a wait).
struct ResultSlot {
    std::mutex mu;
    std::optional<std::string> text;
    // The call waiting now (its nonce); only its answer is taken.
    std::string awaiting;
    std::mutex gate_mu;
    bool busy = false;
};
// `flow_busy` (under `gate_mu`): one navigate-then-read flow owns the view at a time.
struct SubstackResultSlot : ResultSlot {
    bool flow_busy = false;
};
struct InstagramResultSlot : ResultSlot {};

struct InstagramStatus {
    bool connected = false;
    bool needs_reconnect = false;
    std::optional<std::string> last_error;
    bool operator==(const InstagramStatus&) const = default;
};

struct InstagramRuntime {
    std::mutex mu;
    InstagramStatus status;
};

// Numbers the composer calls: only the newest call's fill reaches the page.
struct XArticleFillGeneration {
    std::atomic<uint64_t> current{0};
};

// Publication hosts of the user's own that the service confirmed; the Substack
// view may navigate to them besides the service's own host.
struct SubstackPublicationHosts {
    std::mutex mu;
    std::set<std::string> hosts;  // lower-case host names
};

// Whether a service view's first page has loaded, per view; a new record with
// every creation of the view.
struct FirstLoad {
    std::atomic<bool> finished{false};
    std::atomic<bool> awaited{false};  // a call has already waited for it
};
struct ServiceViewLoads {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<FirstLoad>> by_label;
};

struct PublishInFlight {
    std::atomic<bool> flag{false};
};

struct MainHideRecycle {
    std::mutex mu;
    uint64_t generation = 0;
    bool hidden = false;
};

struct MainWindowSizePersist {
    std::mutex mu;
    uint64_t generation = 0;
    bool armed = false;  // a save is waiting for its quiet time, counted as a pending write
    uint64_t suppress_until_ms = 0;
};

struct SplashHandoff {
    std::atomic<bool> revealed{false};
};

struct SplashStatusValue {
    std::string phase = "starting";  // starting, checking, downloading, installing, finishing-update
    std::optional<std::string> version;
    std::optional<uint64_t> downloaded;
    std::optional<uint64_t> total;

    fw::Json to_json() const;  // absent fields left out
};

struct SplashStatus {
    std::mutex mu;
    SplashStatusValue value;
};

struct PendingUpdate {
    std::mutex mu;
    std::optional<std::string> version;
};

struct PendingDeepLink {
    std::mutex mu;
    std::optional<std::string> url;
};

struct BootUpdateGate {
    std::mutex mu;
    bool main_page_ready = false;
    bool boot_check_done = false;
    bool armed = false;  // a reveal will follow (the start-up splash was built)
};

}  // namespace ivlo
