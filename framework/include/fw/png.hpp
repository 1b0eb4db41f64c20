// Images as PNG bytes, the form desktop entries and tray hosts take them in.
#pragma once

#include <string>

#include "fw/result.hpp"
#include "fw/types.hpp"

namespace fw {

Result<std::string> encode_png(const Image& img);

}  // namespace fw
