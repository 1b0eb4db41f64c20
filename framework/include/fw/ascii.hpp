// ASCII-only case folding for protocol words and names. std::tolower follows the
// process locale, which GTK sets from the environment: under a Turkish locale it
// leaves 'I' alone.
#pragma once

namespace fw {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace fw
