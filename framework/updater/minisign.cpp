// Detached minisign signatures, checked with libsodium.
//
// Public key line: base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file: an untrusted comment line, base64 of algorithm (2) + key id
// (8) + signature (64), a "trusted comment: " line, and base64 of the global
// signature over the 64 signature bytes followed by the trusted comment.
#include <sodium.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "fw/updater.hpp"

namespace fw::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Each function here that calls libsodium comes through this first, directly or at the start of
// base64_decode. sodium_init returns 1 when already initialised, so only a negative result is a
// failure.
void sodium_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
    });
}

// Accepts both line endings. A newline at the end adds no empty last line: "a\r\nb\n" gives "a"
// and "b". The lines are views into text.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, bool ignore_space) {
    sodium_ready();
    // Room for the largest result, with up to three bytes to spare: 56 characters decode to at
    // most 42 bytes and get 45. The true length is set afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          ignore_space ? " \t\r\n" : nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The id is read as a little-endian number, hence the loop from the last byte down: CD AB followed
// by six zero bytes prints as "ABCD". Leading zeros are not printed.
std::string key_id_text(const std::array<uint8_t, 8>& id) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[static_cast<size_t>(i)];
    return fmt::format("{:X}", v);
}

// The configured value is base64 around the whole key text, whose key line is base64 again, so two
// decodings take place.
Result<PublicKey> parse_public_key(std::string_view config_base64) {
    auto text = base64_decode(config_base64);
    if (!text) return Error("the public key is not base64");
    return parse_public_key_text(*text);
}

// Takes the first line that is neither blank nor an untrusted comment, so a bare key line works as
// well as a complete key file. Without such a line the empty key_line decodes to nothing and fails
// the size check.
Result<PublicKey> parse_public_key_text(std::string_view text) {
    sodium_ready();
    auto lines = lines_of(text);
    std::string_view key_line;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].substr(0, kUntrusted.size()) == kUntrusted) continue;
        if (!lines[i].empty()) {
            key_line = lines[i];
            break;
        }
    }
    auto raw = base64_decode(key_line);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the copy offsets 2 and
    // 10 below.
    if (!raw || raw->size() != 42) return Error("the public key has no valid key line");
    if (raw->compare(0, 2, "Ed") != 0) return Error("the public key is not an Ed25519 minisign key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

// Returns the trusted comment only after both signatures verified, so callers may draw product,
// version and time from it. Lines after the fourth are ignored.
Result<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view minisig,
                                     Signed what) {
    sodium_ready();
    const bool pkg = what == Signed::Package;
    const std::string_view noun = pkg ? "update" : "release manifest";
    auto invalid = [&](std::string_view why) { return Error(fmt::format("invalid {} signature: {}", noun, why)); };
    auto lines = lines_of(minisig);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return invalid("not a minisign signature");
    auto sig = base64_decode(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed offsets below depend
    // on this check.
    if (!sig || sig->size() != 74) return invalid("bad signature line");
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) return invalid("no trusted comment");
    std::string_view trusted = lines[2].substr(kTrusted.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return invalid("bad global signature line");

    std::string_view alg(sig->data(), 2);
    // "ED" signs the BLAKE2b hash of the data, "Ed" the data itself. The letter case is the whole
    // difference, so it must not be folded.
    bool prehashed = alg == "ED";
    if (!prehashed && alg != "Ed") return invalid("unknown algorithm");
    std::array<uint8_t, 8> id{};
    std::memcpy(id.data(), sig->data() + 2, 8);
    // Compared before any signature is computed, so that a wrong key is reported with both ids and
    // not as damaged data.
    if (id != key.key_id)
        return Error(fmt::format("the {} was signed with another key (key id {}, expected {})", noun, key_id_text(id),
                                 key_id_text(key.key_id)));
    const auto* signature = bytes(*sig) + 10;

    int bad;
    if (prehashed) {
        // The full 64-byte hash is part of the format; a shorter one would make every "ED"
        // signature fail.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(signature, bytes(data), data.size(), key.key.data());
    }
    if (bad) return Error(fmt::format("the {} signature does not match the {}", noun, pkg ? "package" : "manifest"));

    // Rebuilds the globally signed message: the 64 signature bytes without algorithm and key id,
    // then the comment without its "trusted comment: " prefix. Any other byte, even a line ending,
    // would break verification.
    std::string covered(sig->data() + 10, crypto_sign_BYTES);
    covered.append(trusted);
    if (crypto_sign_verify_detached(bytes(*global), bytes(covered), covered.size(), key.key.data()) != 0)
        return Error(fmt::format("the trusted comment of the {} signature does not verify", noun));
    return std::string(trusted);
}

}  // namespace fw::updater
