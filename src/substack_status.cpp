// The Substack connection record in SubstackRuntime and its four updates: each
// changes the record under the lock, then (unlocked) saves the lanes when they
// changed, tells every window and rebuilds the tray menu.
#include "substack_status.hpp"

#include <functional>

#include "fw/log.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace ivlo {
namespace {

// Anything but Session is named "bookmarks", so a further lane needs a branch of its own or it is
// saved and shown under the wrong name.
const char* lane_name(ReconnectLane lane) { return lane == ReconnectLane::Session ? "session" : "bookmarks"; }

// The change runs with rt.mu held, so it should touch nothing but the record it is given.
void update_status(const fw::App& app, const std::function<void(SubstackStatus&)>& change) {
    std::set<ReconnectLane> before;
    SubstackStatus snapshot;
    {
        auto& rt = app.state<SubstackRuntime>();
        std::lock_guard lk(rt.mu);
        before = rt.status.reconnect_lanes;
        change(rt.status);
        // Derived from the lanes on each update, so the changes below never set it themselves.
        rt.status.needs_reconnect = !rt.status.reconnect_lanes.empty();
        // The copy lets the slower steps after the lock work on one consistent state.
        snapshot = rt.status;
    }
    // A repeated bookmarks failure with a new text leaves the lanes equal: nothing is saved, but
    // the windows still get the new lastError.
    if (snapshot.reconnect_lanes != before) {
        // A failed save is only logged; the record in memory keeps the change and the windows are
        // still told.
        if (auto s = persist_substack_reconnect_lanes(app, reconnect_lane_names(snapshot.reconnect_lanes)); !s.ok())
            FW_WARN(kLogSubstack, "substack: persisting reconnect lanes failed: {}", s.error().text);
    }
    (void)emit_to_all(app, "substack-status", serialize_substack_status(snapshot));
    refresh_tray_menu(app);
}

}  // namespace

Json serialize_substack_status(const SubstackStatus& s) {
    return Json{{"connected", s.connected},
                {"needsReconnect", s.needs_reconnect},
                {"reconnectLanes", reconnect_lane_names(s.reconnect_lanes)},
                {"lastError", s.last_error ? Json(*s.last_error) : Json(nullptr)},
                {"nextPostAt", s.next_post_at ? Json(*s.next_post_at) : Json(nullptr)}};
}

// The set yields each lane once and in enum order, so equal sets give equal lists.
std::vector<std::string> reconnect_lane_names(const std::set<ReconnectLane>& lanes) {
    std::vector<std::string> names;
    for (ReconnectLane lane : lanes) names.emplace_back(lane_name(lane));
    return names;
}

// A pending bookmarks lane survives this, so the record can be connected and still need a
// reconnect.
void mark_substack_session_ok(const fw::App& app) {
    update_status(app, [](SubstackStatus& s) {
        s.connected = true;
        s.reconnect_lanes.erase(ReconnectLane::Session);
        s.last_error.reset();
    });
}

void mark_substack_connected(const fw::App& app) {
    update_status(app, [](SubstackStatus& s) {
        s.connected = true;
        s.reconnect_lanes.clear();
        s.last_error.reset();
    });
}

void mark_substack_bookmarks_ok(const fw::App& app) {
    update_status(app, [](SubstackStatus& s) {
        s.connected = true;
        s.reconnect_lanes.erase(ReconnectLane::Bookmarks);
        s.last_error.reset();
    });
}

// Clears connected even when the session lane is fine. Capturing error by reference works because
// update_status runs the change before it returns.
void mark_substack_bookmarks_failed(const fw::App& app, const std::string& error) {
    update_status(app, [&](SubstackStatus& s) {
        s.connected = false;
        s.reconnect_lanes.insert(ReconnectLane::Bookmarks);
        s.last_error = error;
    });
}

}  // namespace ivlo
