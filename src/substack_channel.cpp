// The call channel into "ivlo-substack". Evaluating a script returns nothing,
// so the page reports through its title: the wrapper sets
// "__IVLO_RESULT__" + nonce + ":" + the percent-encoded JSON of the answer, the
// title hook copies what follows the marker into SubstackResultSlot and the
// caller polls it. The encoding leaves no white space for the engine to
// collapse; the per-call nonce keeps a late answer of a call that gave up from
// reaching the next one, and the slot's gate keeps calls from overlapping.
// The engine cuts titles at 1000 characters and may pass on only the last of
// a quick run of titles, so a longer answer stays in the page and goes as
// "__IVLO_RESULT__" + nonce + "." + k + "." + n + ":" + piece k of n, piece 0
// at once and each next one when the hook has the one before and asks for it.
#include "substack_channel.hpp"

#include "fw/backend.hpp"
#include "fw/runtime.hpp"
#include "scripts.hpp"
#include "service_views.hpp"

namespace ivlo {

std::string call_nonce() { return fw::random_hex(16); }

std::string substack_call_script(const std::string& expression, const std::string& nonce) {
    // The expression is the caller's code, run only once the bridge is there.
    return world_call_script(nonce, nullptr,
                             "if (!window.__ivloSubstack) return {ok:false,error:'inject script missing'};\n"
                             "    return (" +
                                 expression + ");",
                             "{ok:false,error:String(e)}");
}

fw::Result<std::string> call_substack_webview(const fw::App& app, const std::string& expression,
                                              fw::Duration deadline) {
    auto w = app.get_window(kSubstackLabel);
    if (!w) return fw::Error("substack webview not available");
    // The call sleeps while it waits for the page: never on the main thread.
    if (app.on_main_thread())
        return fw::Error(fw::ErrorKind::WouldBlock, "the substack webview is called off the main thread only");
    return call_through_world(
        app, kSubstackLabel, app.state<SubstackResultSlot>(), *w,
        [&](const std::string& nonce) { return substack_call_script(expression, nonce); }, deadline,
        "webview call timed out");
}

ProfileResult read_substack_profile(const fw::App& app) {
    auto text = call_substack_webview(app, "window.__ivloSubstack.readProfile()", kProfileDeadline);
    if (!text.ok()) return profile_failure(text.error().text);
    auto parsed = parse_profile_result(*text);
    if (!parsed.ok()) return profile_failure("bad profile json: " + parsed.error().text);
    return std::move(parsed).value();
}

}  // namespace ivlo
