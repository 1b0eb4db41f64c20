// Desktop integration: tray, shortcuts and pop-outs.
#include "host.hpp"

namespace ivlo {

fw::Status register_global_shortcuts(const fw::App&) { return not_built("global shortcuts"); }
fw::Status create_tray(const fw::App&) { return not_built("the tray"); }
void prewarm_capture_window(const fw::App&) {}
void reap_idle_floating_windows(const fw::App&, std::vector<std::string>) {}

}  // namespace ivlo
