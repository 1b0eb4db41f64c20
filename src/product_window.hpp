// The product pop-out windows.
#pragma once

#include <optional>
#include <string>

#include "host.hpp"

namespace ivlo {

// Opens the pop-out for an app path, or raises the one already open; answers null or an error.
Body open_product_window(const fw::App& app, const std::string& path, const std::optional<std::string>& title,
                         const std::optional<std::string>& kind, const std::optional<std::string>& background);

}  // namespace ivlo
