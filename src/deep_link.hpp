// A second start's hand-over and the "ivlo://" links it brings.
#pragma once

#include <string>
#include <vector>

#include "fw/app.hpp"

namespace ivlo {

void on_second_instance(fw::App& app, std::vector<std::string> args, std::string cwd);
void on_deep_link(const fw::App& app, const std::string& payload_json);

}  // namespace ivlo
