// Unicode case mapping of UTF-8 text: the full mappings ("ß" upper-cases to "SS", "İ"
// lower-cases to "i" and U+0307) with no locale's tailoring, so the result does not depend on
// the process locale. Ill-formed bytes are copied through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace fw {

std::string utf8_lower(std::string_view s);
std::string utf8_upper(std::string_view s);

}  // namespace fw
