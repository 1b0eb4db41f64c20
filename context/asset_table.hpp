// The embedded web application: every built file as one brotli stream in a
// perfect-hash table, the script hashes every page's policy lists, and each
// page's own inline-script hashes. The generated tables are constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/phf.hpp"
#include "fw/result.hpp"

namespace ivlo {

struct AssetEntry {
    std::string_view path;    // "/index.html"
    std::string_view stored;  // one brotli stream
    size_t size = 0;          // its decoded bytes; 0 when not known
};

struct ScriptHash {
    enum class Kind : uint8_t { Script, Style };
    Kind kind = Kind::Script;
    std::string_view source;  // "'sha256-…'"
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

template <class Entry>
struct PhfMap {
    uint64_t key = 0;
    std::span<const phf::Displacement> disps;
    std::span<const Entry> entries;

    // One hash and one comparison; no allocation.
    const Entry* find(std::string_view path) const {
        size_t i = phf::index_of(key, disps, entries.size(), path);
        if (i >= entries.size() || entries[i].path != path) return nullptr;
        return &entries[i];
    }
};

struct AssetTable {
    PhfMap<AssetEntry> assets;
    std::span<const ScriptHash> global_hashes;
    PhfMap<PageHashes> pages;

    // The file's bytes, decompressed into a fresh buffer on every call.
    fw::Result<std::string> get(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    // The global hashes in table order, then the page's own.
    std::vector<std::string_view> hash_sources(std::string_view page) const;
};

// Decompresses one whole brotli stream. `size_hint`, the decoded size when
// known, lets it decode into one buffer of the right size.
fw::Result<std::string> brotli_decompress(std::string_view stream, size_t size_hint = 0);

// The table built from the web application at build time.
const AssetTable& embedded_assets();

}  // namespace ivlo
