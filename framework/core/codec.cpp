/*
 * Decodes percent escapes and JSON string escapes, and checks and repairs UTF-8, all on raw bytes
 * and without state between calls. utf8_at is the strict judge of a single sequence: to_utf8_lossy
 * walks a string with it and writes a replacement wherever it refuses. append_utf8 goes the other
 * way and encodes the code points that decode_json_escape works out. That decoder handles one
 * escape per call and advances the caller's pointer, so the caller's loop resumes from where it
 * stopped.
 */
#include "fw/codec.hpp"

namespace fw {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a byte announces by its bits alone (0 for none).
size_t announced_length(unsigned char c) {
    // Looser than utf8_at on purpose of counting: 0xC0 announces 2 and 0xF5 announces 4, though
    // neither can start a valid sequence.
    return c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
}

// Four hex digits at p, or a fault with p at the first byte that is not one.
EscapeFault hex4(const char*& p, const char* end, uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k, ++p) {
        if (p >= end) return EscapeFault::End;
        int d = hex_digit(*p);
        if (d < 0) return EscapeFault::BadHex;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return EscapeFault::None;
}

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// Both halves must have passed is_high and is_low, or the subtractions wrap. For D83D and DE00:
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
uint32_t pair(uint32_t hi, uint32_t lo) { return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00); }

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits behind it is copied as it stands, and scanning resumes at
        // the next byte: "%%41" gives "%A". Decoded bytes are not scanned again, so "%2541" gives
        // "%41".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Needs i < s.size(), since the lead byte is read unchecked. Returns the sequence length, or 0 if
// invalid or cut short; matched, when given, gets the count of bytes that were acceptable, at
// least 1, so a caller can always advance by it.
size_t utf8_at(std::string_view s, size_t i, size_t* matched) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
    // (E0, F0), surrogates (ED) and values above 0x10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        if (matched) *matched = 1;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        if (matched) *matched = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
    }
    if (matched) *matched = k;
    return k == len ? len : 0;
}

// Surrogates are encoded like other three-byte values, D800 as ED A0 80, which
// LoneSurrogates::Keep depends on; utf8_at refuses such bytes.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8_lossy(std::string_view s, Utf8Repair how, bool* clean) {
    std::string out;
    out.reserve(s.size());
    if (clean) *clean = true;
    for (size_t i = 0; i < s.size();) {
        size_t matched = 0;
        size_t n = utf8_at(s, i, &matched);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        out += kReplacement;
        if (clean) *clean = false;
        // The modes differ in how many replacements one bad run yields. For E0 80 80, matched is 1
        // and each stray 80 then fails alone, giving three; the other mode skips all three bytes
        // for one.
        if (how == Utf8Repair::Subpart) {
            i += matched;
            continue;
        }
        // The lead byte and as many of the continuation bytes it announces as follow.
        size_t len = announced_length(static_cast<unsigned char>(s[i]));
        ++i;
        while (i < s.size() && len > 1 && is_cont(static_cast<unsigned char>(s[i]))) ++i, --len;
    }
    return out;
}

// On entry p is just past the backslash. On success it is just past the whole escape, including
// the second half of a pair; on a fault it stays where decoding stopped, and out has gained
// nothing.
EscapeFault decode_json_escape(const char*& p, const char* end, std::string& out, LoneSurrogates lone) {
    if (p >= end) return EscapeFault::End;
    switch (*p) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            ++p;
            uint32_t cp;
            if (auto f = hex4(p, end, cp); f != EscapeFault::None) return f;
            if (lone == LoneSurrogates::Keep) {
                // A second escape counts only as a whole low surrogate; else the first stands alone.
                const char* q = p;
                uint32_t low;
                // Six bytes are a backslash, 'u' and four digits, checked before q is read. Only q
                // moves during the attempt, so if it fails p still points at the second escape,
                // which the next call decodes by itself.
                if (is_high(cp) && end - q >= 6 && q[0] == '\\' && q[1] == 'u' &&
                    (q += 2, hex4(q, end, low) == EscapeFault::None) && is_low(low)) {
                    cp = pair(cp, low);
                    p = q;
                }
                append_utf8(out, cp);
                return EscapeFault::None;
            }
            if (is_low(cp)) return EscapeFault::LoneTrailing;
            if (is_high(cp)) {
                // Input that ends right after the high half is reported as End, apart from input
                // that goes on with something else.
                if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                    return p >= end ? EscapeFault::End : EscapeFault::UnpairedLeading;
                p += 2;
                uint32_t low;
                if (auto f = hex4(p, end, low); f != EscapeFault::None) return f;
                if (!is_low(low)) return EscapeFault::LoneLeading;
                cp = pair(cp, low);
            }
            append_utf8(out, cp);
            return EscapeFault::None;
        }
        default: return EscapeFault::BadEscape;
    }
    ++p;
    return EscapeFault::None;
}

}  // namespace fw
