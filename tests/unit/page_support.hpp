// What the unit tests that play a page share.
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>

namespace ivlo::testing {

// What the page's encodeURIComponent makes of a text.
inline std::string encode_uri_component(std::string_view s) {
    static const std::string keep = "-_.!~*'()";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace ivlo::testing
