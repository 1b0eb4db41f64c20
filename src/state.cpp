#include "state.hpp"

namespace ivlo {

std::mutex& desktop_state_lock() {
    static std::mutex mu;
    return mu;
}

fw::Result<DesktopState> load_desktop_state(const fw::App&) { return not_built("the desktop state"); }
fw::Status save_desktop_state(const fw::App&, const DesktopState&) { return not_built("the desktop state"); }

}  // namespace ivlo
