// Case mapping with ICU's root locale: the full Unicode mappings (special casing and the
// Final_Sigma context included) and never the Turkic or Lithuanian rules of the process locale,
// so "I" lower-cases to "i" whatever LC_CTYPE says. Ill-formed UTF-8 is copied unchanged.
#include "fw/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>
#include <limits>

#include "fw/result.hpp"

namespace fw {
namespace {

using MapFn = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

std::string mapped(std::string_view s, MapFn fn) {
    if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        fatal("case mapping of more than 2 GiB of text");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    UErrorCode status = U_ZERO_ERROR;
    fn("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
    if (U_FAILURE(status)) fatal(std::string("case mapping failed: ") + u_errorName(status));
    return out;
}

}  // namespace

std::string utf8_lower(std::string_view s) { return mapped(s, icu::CaseMap::utf8ToLower); }
std::string utf8_upper(std::string_view s) { return mapped(s, icu::CaseMap::utf8ToUpper); }

}  // namespace fw
