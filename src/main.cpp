#include "fw/gtk.hpp"
#include "host.hpp"

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }

int main() { return ivlo::run(); }
