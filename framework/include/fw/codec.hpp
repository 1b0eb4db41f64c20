// Byte-level decoders the framework and the host share: hex digits, percent-escapes,
// UTF-8 sequences and their lossy repair, and the escapes inside a JSON string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fw {

// The value of an ASCII hex digit, or -1.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" with two hex digits becomes its byte; any other '%' stays as written.
std::string percent_decode(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i], or 0. `matched` gets the length of
// its maximal subpart (1 for a byte that cannot begin one).
size_t utf8_at(std::string_view s, size_t i, size_t* matched = nullptr);
// A code point as UTF-8; a surrogate in its generalised three-byte form.
void append_utf8(std::string& out, uint32_t cp);

enum class Utf8Repair {
    // Each maximal ill-formed subpart becomes one U+FFFD (the Encoding Standard's decoder).
    Subpart,
    // A lead byte and the continuation bytes it announces become one U+FFFD together, even
    // when they spell an overlong form or a surrogate.
    Sequence,
};
// `bytes` with what is not UTF-8 replaced by U+FFFD; `clean` tells whether nothing was.
std::string to_utf8_lossy(std::string_view bytes, Utf8Repair how = Utf8Repair::Subpart, bool* clean = nullptr);

// What stopped a JSON string escape.
enum class EscapeFault {
    None,
    End,              // the text ended inside it
    BadEscape,        // no escape letter (p at it)
    BadHex,           // not four hex digits (p at the first that is not one)
    LoneTrailing,     // a low surrogate first (p after its digits)
    UnpairedLeading,  // a high surrogate with no "\u" after it (p where it should be)
    LoneLeading,      // a high surrogate and a second escape that is no low one (p after it)
};
enum class LoneSurrogates { Keep, Refuse };
// Decodes the escape whose letter is at p (the backslash just before it) onto `out` and
// moves p past it. A surrogate pair becomes one code point; a lone surrogate is kept in its
// generalised form or refused.
EscapeFault decode_json_escape(const char*& p, const char* end, std::string& out, LoneSurrogates lone);

}  // namespace fw
