#include "fw/facilities.hpp"

#include "fw/runtime.hpp"

namespace fw {

bool Autostart::handle(const std::string& command, Invoke& inv) {
    if (command != "enable" && command != "disable" && command != "is_enabled") return false;
    // Writing or removing the entry syncs the disk: a worker does it and answers. The
    // application handle keeps this facility alive until then.
    spawn([this, command, app = inv.app, resolver = inv.resolver]() mutable {
        (void)app;
        if (command == "is_enabled") {
            resolver.settle(is_enabled());
            return;
        }
        resolver.settle(command == "enable" ? enable() : disable());
    });
    return true;
}

}  // namespace fw
