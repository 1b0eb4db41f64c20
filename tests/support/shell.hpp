// A shell command run for what it prints, shared by every kind of test.
#pragma once

#include <string>

namespace support {

// What `cmd`, run by /bin/sh, prints on its standard output.
std::string run(const std::string& cmd);

}  // namespace support
