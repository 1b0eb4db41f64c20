// The commands the pages invoke: their table and the dispatcher.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fw/app.hpp"

namespace ivlo {

// Names of the 34 commands with whether each runs on a worker.
std::vector<std::pair<std::string, bool>> command_table();
bool invoke_dispatcher(fw::Invoke& inv);

}  // namespace ivlo
