#include "scripts.hpp"

#include "substack_bridge_js.inc"

namespace ivlo {

std::string_view substack_bridge_script() { return {kSubstackBridgeJs, sizeof(kSubstackBridgeJs) - 1}; }

}  // namespace ivlo
