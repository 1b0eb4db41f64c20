// Protection at rest for small secrets (the sign-in token), per user.
//
// A random key per user seals each value with a fresh nonce (authenticated
// encryption), so a sealed value opens only with that user's key and any
// change to it is detected. The key is kept by the Secret Service. When no
// Secret Service answers, it is kept in a 0600 file instead and a warning is
// logged once per process; a key left in that file is moved into the Secret
// Service once one answers.
//
// The keys are looked up once per process and per Options, on a worker, and
// kept in guarded memory; every later call uses that copy and makes no D-Bus
// call. A locked keyring is asked to unlock from that worker, so its prompt
// holds up nobody but the worker. A caller waits for the first lookup at most
// Options::wait; when the lookup has not answered by then, the Secret Service
// counts as absent for this start: protect seals with the key file (made when
// there is none), and unprotect tries the keys it has and otherwise answers
// ErrorKind::Unavailable, so the stored value must be kept as it is. A file key
// is never made just to try to open a value: a value sealed with the service's
// key would never open with it. A lookup that answers late is still taken:
// its key seals from then on, and a file key used meanwhile stays in the list
// so what it sealed keeps opening. The lookup is cancelled after a minute so a
// hung service does not hold a worker forever.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw::secret {

struct Options {
    std::string service;                    // names the key in the Secret Service, e.g. the app identifier
    std::string key_file;                   // absolute path of the fallback key file
    std::chrono::milliseconds wait{10000};  // how long a caller waits for the first lookup
};

// Starts the one lookup of the keys for `o` on a worker and returns at once;
// safe on the main thread. Later calls do nothing; protect and unprotect start
// it themselves when nobody did.
void prefetch(const Options& o);

// True once the lookup for `o` has finished (the keys were found in the Secret
// Service, or it failed and the fallback is decided). Never waits.
bool ready(const Options& o);

// Standard base64 (with padding) of nonce and sealed box. May wait up to
// o.wait for the lookup: never on the main thread.
Result<std::string> protect(const Options& o, std::string_view plain);
// Reverses protect. ErrorKind::Unavailable when no key that could open it is at
// hand this start (keep the value); a plain error when the text is not one of
// ours or does not open with any of the known keys. May wait up to o.wait for
// the lookup: never on the main thread.
Result<std::string> unprotect(const Options& o, std::string_view sealed);

}  // namespace fw::secret
