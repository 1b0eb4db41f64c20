// The application's entry point, exported from the library the front (front.cpp) loads.
#include "front.hpp"
#include "fw/gtk.hpp"
#include "fw/shortcuts.hpp"
#include "lib.hpp"

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }
ivlo::PlatformFacilities ivlo::make_platform_facilities() {
    return {fw::gtk::make_dialogs(), fw::gtk::make_tray(), fw::gtk::make_global_shortcuts()};
}

extern "C" [[gnu::visibility("default")]] int ivlo_app_main(const fw::SingleInstance::Claim* claim) {
    fw::SingleInstance::adopt(*claim);
    return ivlo::run();
}
