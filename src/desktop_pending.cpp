// Desktop integration: shortcuts and pop-outs.
#include "host.hpp"

namespace ivlo {

fw::Status register_global_shortcuts(const fw::App&) { return not_built("global shortcuts"); }

}  // namespace ivlo
