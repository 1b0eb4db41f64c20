#include "context/asset_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace ivlo {

fw::Result<std::string> brotli_decompress(std::string_view stream) {
    constexpr size_t kStep = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return fw::Error("brotli decoder could not be created");
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t left = stream.size();
    uint8_t buf[kStep];
    for (;;) {
        size_t avail_in = std::min(left, kStep);
        const uint8_t* in = next_in;
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(dec.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
        size_t used = static_cast<size_t>(in - next_in);
        next_in = in;
        left -= used;
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (left != 0) return fw::Error("brotli stream has trailing bytes");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (left == 0) return fw::Error("brotli stream is truncated");
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return fw::Error(fmt::format("brotli stream is damaged: {}",
                                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get()))));
        }
    }
}

fw::Result<std::string> AssetTable::get(std::string_view path) const {
    const AssetEntry* e = assets.find(path);
    if (!e) return fw::Error(fmt::format("asset not found: {}", path));
    auto bytes = brotli_decompress(e->stored);
    if (!bytes.ok()) return fw::Error(fmt::format("asset {} could not be read: {}", path, bytes.error().text));
    return bytes;
}

std::vector<std::string_view> AssetTable::paths() const {
    std::vector<std::string_view> out;
    out.reserve(assets.entries.size());
    for (const auto& e : assets.entries) out.push_back(e.path);
    return out;
}

std::vector<std::string_view> AssetTable::hash_sources(std::string_view page) const {
    std::vector<std::string_view> out;
    const PageHashes* own = pages.find(page);
    out.reserve(global_hashes.size() + (own ? own->hashes.size() : 0));
    for (const auto& h : global_hashes) out.push_back(h.source);
    if (own) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
    return out;
}

}  // namespace ivlo
