// The Instagram session view "ivlo-instagram", its reads and the connection status.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host.hpp"
#include "states.hpp"

namespace ivlo {

fw::Status ensure_instagram_webview(const fw::App& app);
Body instagram_hide(const fw::App& app);
Body instagram_status(const fw::App& app);
Body instagram_connect(const fw::App& app);
Body instagram_read_page(const fw::App& app, const std::string& path);
Body instagram_read_collections_graphql(const fw::App& app, const std::string& doc_id,
                                        const std::optional<std::string>& cursor);

inline constexpr auto kInstagramReadDeadline = std::chrono::seconds(20);
// The photo service's public web-application id, sent as x-ig-app-id.
inline constexpr const char* kInstagramAppId = "936619743392459";

Json serialize_instagram_status(const InstagramStatus& s);
// Whether a read's error text names a lost sign-in (keywords in its lower-cased form).
bool is_instagram_sign_in_loss(const std::string& error);
// Updates InstagramRuntime from a read's outcome and sends "instagram-status" to every window.
void record_instagram_outcome(const fw::App& app, const fw::Result<Json>& outcome);
// The read URL of a web API path: under "/api/v1/" before and after the URL parser
// has normalised it, on the photo service's host only; else the command's error text.
fw::Result<std::string> instagram_read_url(const std::string& path);
// The fetch the page runs for one read, reporting through the view's world under the read's nonce.
std::string instagram_fetch_script(const std::string& url, const std::string& nonce);
fw::Result<Json> fetch_in_instagram_webview(const fw::App& app, const std::string& url);
fw::Result<Json> read_instagram_json(const fw::App& app, const std::string& url);

}  // namespace ivlo
