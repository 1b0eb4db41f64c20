// The unit tests never call run(); they build the host on the headless backend.
#include "fw/headless.hpp"
#include "host.hpp"

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() {
    static fw::headless::Driver driver;
    return driver.backend();
}
