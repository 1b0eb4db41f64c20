// Protection at rest for small secrets (the sign-in token), per user.
//
// A random key per user seals each value with a fresh nonce (authenticated
// encryption), so a sealed value opens only with that user's key and any
// change to it is detected. The key is kept by the Secret Service. When no
// Secret Service answers, it is kept in a 0600 file instead and a warning is
// logged once per process; a key left in that file is moved into the Secret
// Service once one answers. Keys are looked up on every call, never cached.
#pragma once

#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw::secret {

struct Options {
    std::string service;   // names the key in the Secret Service, e.g. the app identifier
    std::string key_file;  // absolute path of the fallback key file
};

// Standard base64 (with padding) of nonce and sealed box.
Result<std::string> protect(const Options& o, std::string_view plain);
// Reverses protect; an error when the text is not one of ours or the key differs.
Result<std::string> unprotect(const Options& o, std::string_view sealed);

}  // namespace fw::secret
