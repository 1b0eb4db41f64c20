// The unit tests never call run(); they build the host on the headless backend.
#include "fw/headless.hpp"
#include "fw/shortcuts.hpp"
#include "fw/tray.hpp"
#include "host.hpp"
#include "lib.hpp"

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() {
    static fw::headless::Driver driver;
    return driver.backend();
}

// No native dialogs without a display; the tray and the shortcuts keep their model only.
ivlo::PlatformFacilities ivlo::make_platform_facilities() {
    return {nullptr, fw::make_model_tray(), fw::make_model_shortcuts()};
}
