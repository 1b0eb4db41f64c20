// The WHATWG URL Standard's basic URL parser and URL serializer for absolute URLs.
// The input is walked as UTF-8 bytes: every code point the state machine branches on is ASCII,
// and percent-encoding a code point's UTF-8 bytes one by one gives the URL Standard's output.
#include "fw/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "fw/codec.hpp"
#include "fw/result.hpp"

namespace fw {

namespace {

// Lies outside 0 to 255, so it equals no input byte as long as bytes are widened through unsigned
// char.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return hex_digit(static_cast<char>(c)) >= 0; }
// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte characters
// as they are.
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c > 0x7F) return false;
    return true;
}

// strchr also finds the terminating null, so without the first test a null character would count
// as a member of each set.
bool has(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool forbidden_host(char c) { return c == '\0' || has("\t\n\r #/:<>?@[\\]^|", c); }
bool forbidden_domain(char c) {
    return forbidden_host(c) || static_cast<unsigned char>(c) <= 0x1F || c == '%' || c == 0x7F;
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
    // Control characters, DEL and all bytes of non-ASCII characters end here, so the sets below
    // list printable ASCII only.
    if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set, in all sets
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return has(" \"<>`", c);
        case Set::Query: return has(" \"#<>", c);
        case Set::SpecialQuery: return has(" \"#<>'", c);
        case Set::Path: return has(" \"#<>?^`{}", c);
        case Set::Userinfo: return has(" \"#<>?^`{}/:;=@[\\]|", c);
    }
    return true;
}

// "é" arrives as the bytes C3 and A9 in two calls and becomes "%C3%A9". '%' is in none of the
// sets, so an escape already in the input, such as "%20", passes through and is not encoded twice.
void percent_encode(std::string& out, int c, Set set) {
    const auto b = static_cast<unsigned char>(c);
    if (!in_set(b, set)) {
        out += static_cast<char>(b);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// ---- Hosts ----------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); values saturate
// above 2^40, which every caller rejects anyway.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x" with nothing after it leaves an empty rest and counts as 0. A lone "0" stays decimal,
    // and "08" fails because 8 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) radix = 16, s.remove_prefix(2);
    else if (s.size() >= 2 && s[0] == '0') radix = 8, s.remove_prefix(1);
    uint64_t v = 0;
    for (char c : s) {
        // 99 is above every radix, so a character that is no digit at all fails the same test as
        // one too large for the radix.
        const int d = is_hex(c) ? hex_digit(c) : 99;
        if (d >= radix) return std::nullopt;
        // Capped at 2^40 after each digit, so the next multiplication by at most 16 cannot
        // overflow, however long the input is.
        v = std::min<uint64_t>(v * radix + d, uint64_t{1} << 40);
    }
    return v;
}

// Decides whether a host has to be an IPv4 address. Once this is true there is no way back to a
// domain: "foo.0x1f" and "a.09" both end in a number, and parse_ipv4() then rejects them.
bool ends_in_a_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    const auto last = s.substr(s.rfind('.') + 1);  // npos + 1 == 0
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Drops the one empty part left by a trailing dot, so "1.2.3.4." is accepted; an empty part
    // elsewhere fails in ipv4_number().
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    uint64_t ipv4 = numbers.back();
    if (ipv4 >= uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
        // Each earlier number is one byte, the first in the highest position: 1 is shifted by 24
        // bits, 2 by 16.
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", unsigned(ipv4 >> 24), unsigned(ipv4 >> 16 & 255),
                  unsigned(ipv4 >> 8 & 255), unsigned(ipv4 & 255));
    return out;
}

// Parses the text inside the brackets; returns the serialized "[...]".
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<unsigned, 8> a{};
    // compress is the index of the first piece after "::", or -1 while none was seen. The "::"
    // itself uses up one zero piece, which is why piece is incremented along with it.
    int piece = 0, compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress >= 0) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        // Reads at most four hex digits; a fifth is then neither ':' nor the end, and the address
        // is refused below.
        size_t length = 0;
        while (length < 4 && is_hex(at(p))) value = value * 16 + hex_digit(static_cast<char>(at(p))), ++p, ++length;
        if (at(p) == '.') {  // an embedded IPv4 address fills the last two pieces
            if (length == 0 || piece > 6) return std::nullopt;
            // The digits just read as hex are the first decimal number of the IPv4 part, so they
            // are read again.
            p -= length;
            int seen = 0;
            while (at(p) != kEof) {
                if (seen > 0) {
                    if (at(p) != '.' || seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                int part = -1;
                while (is_digit(at(p))) {
                    // A zero followed by another digit is refused, while a plain 0 is fine.
                    if (part == 0) return std::nullopt;  // no leading zeros
                    part = (part < 0 ? 0 : part * 10) + (at(p) - '0');
                    if (part > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: 192.168 gives 192 * 256 + 168, which is c0a8.
                // The index moves on after the second and the fourth.
                a[piece] = a[piece] * 0x100 + part;
                if (++seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            // A single colon at the end is an error. In "1::" the second colon is still there, so
            // the loop goes on and handles it as a compression.
            if (at(++p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        a[piece++] = value;
    }
    if (compress >= 0) {
        // Moves the pieces after "::" to the end. "1::2" is read as a[0] = 1 and a[2] = 2 with
        // compress 2 and piece 3, so one swap puts the 2 in a[7] and leaves zeros between.
        for (int swaps = piece - compress, i = 7; i != 0 && swaps > 0; --i, --swaps)
            std::swap(a[i], a[compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // best_len starts at 1, so a lone zero piece is not compressed, and the strict comparison
        // keeps the first of two equally long runs.
        if (j - i > best_len) best = i, best_len = j - i;
        i = j > i ? j : i + 1;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written its colon, so one more completes the
            // "::"; at the start both are needed.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", a[i]);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// UTS46 as the URL Standard sets it up: CheckHyphens, UseSTD3ASCIIRules, Transitional_Processing
// and VerifyDnsLength false; CheckBidi and CheckJoiners true.
const UIDNA* uts46() {
    // Opened once, on first use, and kept until the process ends. Initialising a local static is
    // thread-safe, so callers need no lock.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        if (U_FAILURE(status)) fatal(std::string("uidna_openUTS46: ") + u_errorName(status));
        return p;
    }();
    return idna;
}

// ICU always reports these; they are the CheckHyphens and VerifyDnsLength checks, both off here.
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS46 ToASCII or ToUnicode; nullopt when a check that is on fails.
std::optional<std::string> uts46_convert(std::string_view in, bool to_ascii) {
    // ICU takes lengths as int32_t, so a longer input has to be refused before the casts below.
    if (in.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    const auto fn = to_ascii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
    std::string out(in.size() + 32, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = fn(uts46(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so the second attempt has enough room.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n));
            continue;
        }
        // ICU reports trouble in two places: status for the call itself, info.errors for what is
        // wrong with the name. Both have to be checked.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return std::nullopt;
}

// Whether a label of the "."-separated domain begins with "xn--", in any case.
bool has_ace_label(std::string_view domain) {
    for (size_t start = 0; start <= domain.size();) {
        const size_t dot = std::min(domain.find('.', start), domain.size());
        // Looks at no more than the first four bytes of a label; shorter and empty labels simply
        // do not match.
        if (lowercase(domain.substr(start, std::min<size_t>(dot - start, 4))) == "xn--") return true;
        start = dot + 1;
    }
    return false;
}

// Domain to ASCII with beStrict false. A domain that is ASCII with no "xn--" label is only
// lower-cased, as the URL Standard says for web compatibility; any other goes through UTS46,
// so every "xn--" label must be Punycode that decodes to a label passing the checks above.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    if (is_ascii(domain) && !has_ace_label(domain)) return lowercase(domain);
    auto out = uts46_convert(domain, true);
    if (!out) return std::nullopt;
    // With CheckHyphens false a label must still not decode to one that begins with "xn--"
    // ("xn--xn---3ra" is "xn--ü"); ICU reports that only as the hyphen error ignored above.
    // Punycode keeps the ASCII of a label in front, so only such an output can hold one.
    if (out->find("xn--xn--") != std::string::npos) {
        auto unicode = uts46_convert(*out, false);
        if (!unicode || has_ace_label(*unicode)) return std::nullopt;
    }
    return out;
}

// The host parser; returns the serialized host. Special schemes get domains and IP addresses,
// the others opaque hosts (kept as written, C0-control percent-encoded) or IPv6.
std::optional<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return std::nullopt;
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        std::string out;
        // Characters are tested before encoding: a forbidden one fails the whole host instead of
        // being escaped.
        for (char c : in) {
            if (forbidden_host(c)) return std::nullopt;
            percent_encode(out, c, Set::C0);
        }
        return out;
    }
    // Escapes are decoded before the checks, so "a%2Fb" becomes "a/b" and is refused for its
    // slash. Testing the raw text instead would let the hidden delimiter through.
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths ----------------------------------------------------------------------------------

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// The path state keeps escapes as written, so the escaped dot has to be recognised here, in either
// case.
bool is_single_dot(std::string_view s) { return s == "." || lowercase(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const auto l = lowercase(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// -1 means no default port, and is_special() reads it as "not special". "file" is special without
// having a port, which is why it is named there separately.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

}  // namespace

bool Url::is_special() const { return scheme_ == "file" || default_port(scheme_) != -1; }

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (!is_special() || scheme_ == "file") return "null";  // file: left opaque, as advised
    // parse() refuses an empty host for special schemes other than file, so host_ is set here.
    std::string out = scheme_ + "://" + *host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

std::optional<Url> Url::parse(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    bool clean = true;
    std::string input;
    for (char c : to_utf8_lossy(raw, Utf8Repair::Subpart, &clean))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // After the scheme the input takes one of four ways: file URLs, the other special schemes, a
    // path or authority after a slash, or an opaque path. All but the last meet again in the path
    // states, and the query and fragment come at the end for all four.
    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };
    Url url;
    std::vector<std::string> path;
    // Collects the scheme, the credentials or host, the port or one path segment, depending on the
    // state. A state that uses it up empties it for the next; the one exception is a drive letter,
    // which FileHost leaves in it for Path.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    State state = State::SchemeStart;
    const size_t n = input.size();
    auto next_is = [&](size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

    // Makes a final pass with c equal to kEof, so that the state reached last can finish its
    // buffer. States that step back with --p do so only after a scheme letter and the colon were
    // read, so p does not fall below zero.
    for (size_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
        const bool special = url.is_special();
        // Ends the authority, host or port; a backslash does so only in special URLs.
        const bool end_of_host = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        // Leaves this character for `next` to read again.
        auto reread_in = [&](State next) {
            state = next;
            --p;
        };
        auto start_fragment = [&] {
            // Set to empty rather than left unset, so "x:a#" keeps its '#' when written out and
            // "x:a" gets none.
            url.fragment_ = "";
            state = State::Fragment;
        };
        auto start_query_or_fragment = [&] {
            if (c == '?') {
                url.query_ = "";
                state = State::Query;
            } else if (c == '#') {
                start_fragment();
            }
            return c == '?' || c == '#';
        };
        switch (state) {
            case State::SchemeStart:
                // Without a base URL the "no scheme" state can only fail.
                if (!is_alpha(c)) return std::nullopt;
                buffer += to_lower(static_cast<char>(c));
                state = State::Scheme;
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(static_cast<char>(c));
                    break;
                }
                if (c != ':') return std::nullopt;
                url.scheme_ = std::move(buffer);
                // A moved-from string has no defined content, so it is cleared before it is used
                // again.
                buffer.clear();
                if (url.scheme_ == "file") {
                    state = State::File;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (next_is(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path_ = true;
                    state = State::OpaquePath;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && next_is(p, '/')) ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') reread_in(State::Authority);
                break;
            case State::PathOrAuthority:
                if (c == '/') state = State::Authority;
                else reread_in(State::Path);
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first colon separates username from password; later ones are
                        // encoded as part of the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password_ : url.username_, b, Set::Userinfo);
                    }
                    buffer.clear();
                } else if (end_of_host) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= buffer.size() + 1;  // read the text after the credentials again as the host
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if ((c == ':' && !inside_brackets) || end_of_host) {
                    if (special && buffer.empty()) return std::nullopt;
                    if (c == ':' && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special);
                    if (!host) return std::nullopt;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    if (c == ':') state = State::Port;
                    else reread_in(State::PathStart);
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                    break;
                }
                if (!end_of_host) return std::nullopt;
                if (!buffer.empty()) {
                    int port = 0;
                    // Tested after each digit, so the value cannot overflow an int however many
                    // digits follow.
                    for (char d : buffer)
                        if ((port = port * 10 + (d - '0')) > 65535) return std::nullopt;
                    if (port != default_port(url.scheme_)) url.port_ = static_cast<uint16_t>(port);
                    buffer.clear();
                }
                reread_in(State::PathStart);
                break;
            case State::File:
                url.scheme_ = "file";
                url.host_ = "";
                if (c == '/' || c == '\\') state = State::FileSlash;
                else reread_in(State::Path);
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') state = State::FileHost;
                else reread_in(State::Path);
                break;
            case State::FileHost:
                if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
                    buffer += static_cast<char>(c);
                    break;
                }
                // Whatever the buffer turns out to be, the delimiter is read again by the next
                // state.
                --p;
                if (is_drive_letter(buffer)) {
                    state = State::Path;  // "file://C:/" names a drive, not a host: buffer is the first segment
                    break;
                }
                if (!buffer.empty()) {
                    auto host = parse_host(buffer, true);
                    if (!host) return std::nullopt;
                    url.host_ = *host == "localhost" ? "" : std::move(*host);
                    buffer.clear();
                }
                state = State::PathStart;
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!start_query_or_fragment() && c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // In "/a/b/../c" the ".." removes "b" and leaves "/a/c". When no slash
                    // follows, an empty segment is added so the trailing slash remains: "/a/b/.."
                    // becomes "/a/".
                    if (is_double_dot(buffer)) {
                        // Shorten the path, but never past a file URL's drive letter.
                        if (!path.empty() && !(url.scheme_ == "file" && path.size() == 1 && is_drive_letter(path[0]) &&
                                               path[0][1] == ':'))
                            path.pop_back();
                        if (!slash) path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) path.emplace_back();
                    } else {
                        // Only the first segment can be a drive, and "C|" is stored as "C:"; the
                        // check that protects the drive from ".." relies on that colon.
                        if (url.scheme_ == "file" && path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                        path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    start_query_or_fragment();
                } else {
                    percent_encode(buffer, c, Set::Path);
                }
                break;
            case State::OpaquePath:
                if (start_query_or_fragment()) {
                } else if (c == ' ') {
                    // A space just before the query or fragment is encoded so the path cannot end
                    // in a space that would be lost when they are removed.
                    url.path_ += next_is(p, '?') || next_is(p, '#') ? "%20" : " ";
                } else if (c != kEof) {
                    percent_encode(url.path_, c, Set::C0);
                }
                break;
            case State::Query:
                // With UTF-8 output, encoding each byte as it comes equals encoding the buffer.
                if (c == '#') {
                    start_fragment();
                } else if (c != kEof) {
                    percent_encode(*url.query_, c, special ? Set::SpecialQuery : Set::Query);
                }
                break;
            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment_, c, Set::Fragment);
                break;
        }
        // A state that stepped back at the end of the input leaves p below n, so the loop makes
        // another pass with kEof for the new state. Only when the end itself was consumed does
        // parsing stop.
        if (p >= n) break;
    }

    // The URL serializer.
    std::string& out = url.href_;
    out = url.scheme_ + ":";
    // Tests whether a host is present, not whether it is empty, since an empty host still needs
    // its "//".
    if (url.host_) {
        out += "//";
        if (!url.username_.empty() || !url.password_.empty()) {
            out += url.username_;
            if (!url.password_.empty()) out += ":" + url.password_;
            out += "@";
        }
        out += *url.host_;
        if (url.port_) out += ":" + std::to_string(*url.port_);
    }
    if (!url.opaque_path_) {
        // Without "/." a path starting with an empty segment would read back as a host.
        if (!url.host_ && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) url.path_ += "/" + segment;
    }
    out += url.path_;
    if (url.query_) out += "?" + *url.query_;
    if (url.fragment_) out += "#" + *url.fragment_;
    return url;
}

}  // namespace fw
