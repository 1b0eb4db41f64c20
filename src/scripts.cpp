#include "scripts.hpp"

#include <algorithm>
#include <iterator>

#include "json.hpp"
#include "substack_bridge_js.inc"
#include "world_call_js.inc"
#include "x_article_bridge_js.inc"

namespace ivlo {

std::string_view substack_bridge_script() { return {kSubstackBridgeJs, sizeof(kSubstackBridgeJs) - 1}; }
std::string_view x_article_bridge_script() { return {kXArticleBridgeJs, sizeof(kXArticleBridgeJs) - 1}; }

std::string world_call_script(std::string_view nonce, const fw::Json& args, std::string_view call,
                              std::string_view failure) {
    const std::string_view tpl(kWorldCallJs, sizeof(kWorldCallJs) - 1);
    // Invalid UTF-8 in a text of the arguments becomes U+FFFD rather than failing the call.
    const std::string fills[][2] = {
        {"@NONCE@", json_quote(std::string(nonce) + ":")},
        {"@ARGS@", args.dump(-1, ' ', false, fw::Json::error_handler_t::replace)},
        {"@CALL@", std::string(call)},
        {"@FAILURE@", std::string(failure)},
    };
    // One pass over the template: a filled-in value is never read for another place.
    std::string out;
    for (size_t at = 0; at < tpl.size();) {
        const size_t mark = std::min(tpl.find('@', at), tpl.size());
        out.append(tpl, at, mark - at);
        at = mark;
        if (at == tpl.size()) break;
        const auto fill = std::find_if(std::begin(fills), std::end(fills),
                                       [&](const auto& f) { return tpl.substr(at).starts_with(f[0]); });
        if (fill == std::end(fills)) {
            out += tpl[at++];
            continue;
        }
        out += (*fill)[1];
        at += (*fill)[0].size();
    }
    return out;
}

}  // namespace ivlo
