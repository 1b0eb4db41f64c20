// The item pop-out windows.
#pragma once

#include <optional>
#include <string>

#include "host.hpp"

namespace ivlo {

Body open_item_window(const fw::App& app, const std::string& kind, const std::string& id,
                      const std::optional<std::string>& title);

}  // namespace ivlo
