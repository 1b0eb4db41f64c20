// The call channel into the Substack view: one call at a time, each answered
// under a nonce of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/runtime.hpp"
#include "substack_records.hpp"

namespace ivlo {

inline constexpr auto kProfileDeadline = std::chrono::seconds(15);

// 32 lower-case hex digits from the system's randomness.
std::string call_nonce();

// The wrapper that runs `expression` in the page and reports through the title.
std::string substack_call_script(const std::string& expression, const std::string& nonce);
// Runs `expression` (a promise) in "ivlo-substack"; the page's result text, or an error text.
fw::Result<std::string> call_substack_webview(const fw::App& app, const std::string& expression, fw::Duration deadline);
// readProfile through the channel; failures are records with ok false.
ProfileResult read_substack_profile(const fw::App& app);

}  // namespace ivlo
