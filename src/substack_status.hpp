// The Substack connection status record and its changes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host.hpp"
#include "states.hpp"

namespace ivlo {

// Turns the status record into JSON and marks changes in it; the subscriber sync marks the session
// ok after a non-blank handle, then reads the status again.
Json serialize_substack_status(const SubstackStatus& s);
std::vector<std::string> reconnect_lane_names(const std::set<ReconnectLane>& lanes);
void mark_substack_session_ok(const fw::App& app);
void mark_substack_connected(const fw::App& app);
void mark_substack_bookmarks_ok(const fw::App& app);
void mark_substack_bookmarks_failed(const fw::App& app, const std::string& error);

}  // namespace ivlo
