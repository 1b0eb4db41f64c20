// Text helpers shared by the host: code points of UTF-8 sequences, Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ivlo {

// The code point of the valid sequence of `len` bytes at `i` (as fw::utf8_at measured it).
uint32_t utf8_decode(std::string_view s, size_t i, size_t len);

// White space as Unicode defines it, at both ends.
std::string_view trim_space(std::string_view s);

}  // namespace ivlo
