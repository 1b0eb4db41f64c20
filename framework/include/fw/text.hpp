// Unicode case mapping of UTF-8 text (full mappings: "ß" upper-cases to "SS").
#pragma once

#include <string>
#include <string_view>

namespace fw {

std::string utf8_lower(std::string_view s);
std::string utf8_upper(std::string_view s);

}  // namespace fw
