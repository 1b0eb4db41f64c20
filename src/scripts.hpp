// The scripts the host injects into the outside services' pages, kept as .js
// files under scripts/ and embedded at build time.
#pragma once

#include <string>
#include <string_view>

#include "fw/types.hpp"

namespace ivlo {

// Defines window.__ivloSubstack in every document of the publishing service's views.
std::string_view substack_bridge_script();
// Defines window.__ivloXArticle (its fill method) in every document of the X composer window.
std::string_view x_article_bridge_script();

// One call evaluated in a service view's script world, answering once through the world
// under `nonce`. `args` goes in as a JSON value; `call` is the host's own code, the body of
// an async function that takes its inputs from `args`, and `failure` the host's expression
// of what a thrown `e` answers.
std::string world_call_script(std::string_view nonce, const fw::Json& args, std::string_view call,
                              std::string_view failure);

}  // namespace ivlo
