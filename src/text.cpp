/*
 * Trims white space from both ends of a UTF-8 view by whole code points, each measured by
 * fw::utf8_at and decoded here; the result is a view into the caller's bytes, and a malformed byte
 * ends the trim on its side.
 */
#include "text.hpp"

#include "fw/codec.hpp"

namespace ivlo {
namespace {

bool is_space_cp(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

uint32_t utf8_decode(std::string_view s, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string_view trim_space(std::string_view s) {
    size_t a = 0;
    while (a < s.size()) {
        size_t n = fw::utf8_at(s, a);
        if (n == 0 || !is_space_cp(utf8_decode(s, a, n))) break;
        a += n;
    }
    size_t e = s.size();
    while (e > a) {
        size_t start = e - 1;
        while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        // The step back must match one whole sequence: for "a" followed by C2 A0, start moves back
        // two bytes, both lengths are 2, and U+00A0 is cut.
        size_t n = fw::utf8_at(s, start);
        if (n != e - start || !is_space_cp(utf8_decode(s, start, n))) break;
        e = start;
    }
    return s.substr(a, e - a);
}

}  // namespace ivlo
