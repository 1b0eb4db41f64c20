// Perfect-hash lookup shared by the asset table generator and the host.
//
// A table of n entries with m displacement pairs: a key hashes with
// SipHash-1-3 (128-bit output, k0 = 0, k1 = the table's key) to h1, h2; the
// pair at (h1 >> 32) % m moves the entry to (d2 + f1 * d1 + f2) mod 2^32 mod n,
// where f1 = low 32 bits of h1 and f2 = low 32 bits of h2. The generator picks
// the key and the pairs so that every key lands on its own entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ivlo::phf {

struct Hash128 {
    uint64_t h1 = 0, h2 = 0;
    bool operator==(const Hash128&) const = default;
};

namespace detail {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace detail

// SipHash with C compression and D finalisation rounds, 128-bit output form.
template <int C, int D>
constexpr Hash128 siphash128(uint64_t k0, uint64_t k1, const unsigned char* in, size_t len) {
    detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f83ULL, k0 ^ 0x6c7967656e657261ULL,
                       k1 ^ 0x7465646279746573ULL};
    auto compress = [&s](uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < C; ++i) s.round();
        s.v0 ^= m;
    };
    size_t full = len - len % 8;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t(in[i + b]) << (8 * b);
        compress(m);
    }
    uint64_t last = uint64_t(len & 0xff) << 56;
    for (size_t b = 0; b < len % 8; ++b) last |= uint64_t(in[full + b]) << (8 * b);
    compress(last);
    s.v2 ^= 0xee;
    for (int i = 0; i < D; ++i) s.round();
    Hash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int i = 0; i < D; ++i) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

inline Hash128 hash(uint64_t key, std::string_view text) {
    return siphash128<1, 3>(0, key, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

struct Displacement {
    uint32_t d1 = 0, d2 = 0;
};

struct Parts {
    uint32_t g, f1, f2;
};

constexpr Parts split(Hash128 h) {
    return Parts{static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

constexpr size_t place(Parts p, Displacement d, size_t entries) {
    uint32_t mixed = d.d2 + p.f1 * d.d1 + p.f2;  // wraps mod 2^32
    return mixed % entries;
}

// The index `key_text` would occupy, or `entries` for an empty table.
inline size_t index_of(uint64_t key, std::span<const Displacement> disps, size_t entries, std::string_view key_text) {
    if (entries == 0 || disps.empty()) return entries;
    Parts p = split(hash(key, key_text));
    return place(p, disps[p.g % disps.size()], entries);
}

}  // namespace ivlo::phf
