// Desktop integration: shortcuts and pop-outs.
#include "host.hpp"

namespace ivlo {

fw::Status register_global_shortcuts(const fw::App&) { return not_built("global shortcuts"); }
Body popout_window_ready(const fw::App&, fw::Window&) { return not_built("popout_window_ready"); }
Body open_item_window(const fw::App&, const std::string&, const std::string&, const std::optional<std::string>&) {
    return not_built("open_item_window");
}
Body open_product_window(const fw::App&, const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&, const std::optional<std::string>&) {
    return not_built("open_product_window");
}

}  // namespace ivlo
