#include "scripts.hpp"

#include "substack_bridge_js.inc"
#include "x_article_bridge_js.inc"

namespace ivlo {

std::string_view substack_bridge_script() { return {kSubstackBridgeJs, sizeof(kSubstackBridgeJs) - 1}; }
std::string_view x_article_bridge_script() { return {kXArticleBridgeJs, sizeof(kXArticleBridgeJs) - 1}; }

}  // namespace ivlo
