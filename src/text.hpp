// Text helpers shared by the host: UTF-8 sequences, Unicode white space, lossy repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ivlo {

// Length of the valid UTF-8 sequence at `i`, or 0; `matched` is how many bytes
// fit the sequence's pattern before it broke off (at least 1 when invalid).
size_t utf8_at(std::string_view s, size_t i, size_t* matched = nullptr);
// The code point of the valid sequence of `len` bytes at `i` (as utf8_at measured it).
uint32_t utf8_decode(std::string_view s, size_t i, size_t len);
// Appends the code point in UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// White space as Unicode defines it, at both ends.
std::string_view trim_space(std::string_view s);
// Valid UTF-8, each bad sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace ivlo
