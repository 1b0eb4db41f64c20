// Desktop integration: shortcuts and pop-outs.
#include "host.hpp"

namespace ivlo {

fw::Status register_global_shortcuts(const fw::App&) { return not_built("global shortcuts"); }
void prewarm_capture_window(const fw::App&) {}
void reap_idle_floating_windows(const fw::App&, std::vector<std::string>) {}

}  // namespace ivlo
