// GLib's case mapping applies the full Unicode mappings, special casing included.
#include <glib.h>

#include "fw/text.hpp"

namespace fw {
namespace {

template <class F>
std::string mapped(std::string_view s, F f) {
    char* out = f(s.data(), static_cast<gssize>(s.size()));
    std::string r = out ? out : "";
    g_free(out);
    return r;
}

}  // namespace

std::string utf8_lower(std::string_view s) { return mapped(s, g_utf8_strdown); }
std::string utf8_upper(std::string_view s) { return mapped(s, g_utf8_strup); }

}  // namespace fw
