// Start-up: the builder's configuration, the setup hook and the event loop;
// the platform's pieces come from the executable.
#pragma once

#include <memory>
#include <vector>

#include "fw/app.hpp"
#include "fw/shortcuts.hpp"
#include "host.hpp"

namespace fw {
class Dialogs;
class Tray;
}  // namespace fw

namespace ivlo {

int run();
// The native backend; supplied by the executable.
std::shared_ptr<fw::Backend> make_platform_backend();
// The native dialogs, tray and global shortcuts that go with that backend;
// supplied by the executable too. Any may be null where the platform has none.
struct PlatformFacilities {
    std::shared_ptr<fw::Dialogs> dialogs;
    std::shared_ptr<fw::Tray> tray;
    std::shared_ptr<fw::GlobalShortcuts> shortcuts;
};
PlatformFacilities make_platform_facilities();
// Everything `run` registers on the builder, in order: the platform facilities
// given (tests pass fakes or none), the states and the hooks.
void configure(fw::Builder& b, const std::vector<std::shared_ptr<fw::Facility>>& facilities = {});
// The application states, in their order, with their initial values.
void register_states(fw::Builder& b);
// The platform facilities in their start-up order.
std::vector<std::shared_ptr<fw::Facility>> platform_facilities();
fw::Status setup_app(fw::App& app);
fw::Status emit_to_all(const fw::App& app, const std::string& event, const Json& payload);
fw::Result<bool> autostart_initialized(const fw::App& app);
fw::Status persist_autostart_initialized(const fw::App& app);

}  // namespace ivlo
