// The twelve application states, registered once by `run` and fetched by type.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/types.hpp"

namespace ivlo {

struct SubstackStatus {
    bool connected = false;
    bool needs_reconnect = false;
    std::vector<std::string> reconnect_lanes;  // "session", "bookmarks"
    std::optional<std::string> last_error;
    std::optional<std::string> next_post_at;
    std::optional<std::string> substack_user_id;

    fw::Json to_json() const;
};

struct SubstackRuntime {
    std::mutex mu;
    SubstackStatus status;
};

// A text that a page-title hook fills and a waiting call takes.
struct ResultSlot {
    std::mutex mu;
    std::optional<std::string> text;
};
struct SubstackResultSlot : ResultSlot {};
struct InstagramResultSlot : ResultSlot {};

struct InstagramRuntime {
    std::mutex mu;
    std::optional<std::string> last_error;
    bool connected = false;
    bool needs_reconnect = false;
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
