/*
 * Finds files in the table of brotli streams and decodes them. A path is looked up first, then the
 * entry's stream and recorded size go to the decoder, which returns either the whole content or an
 * error naming what was wrong with the stream. The lists of paths and hash sources are views into
 * the table's data and stay valid only as long as that data does.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace ivlo {

fw::Result<std::string> brotli_decompress(std::string_view stream, size_t size_hint) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return fw::Error("brotli decoder could not be created");
    // Decoded straight into the answer: with the right size, one buffer and
    // one pass; otherwise the buffer doubles until the stream ends.
    std::string out(size_hint > 0 ? size_hint : std::max<size_t>(stream.size() * 4, 4096), '\0');
    const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t avail_in = stream.size();
    size_t produced = 0;
    for (;;) {
        size_t avail_out = out.size() - produced;
        // Worked out anew each round, because growing the buffer may have moved it; decoding
        // resumes right after the bytes already produced.
        auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return fw::Error("brotli stream has trailing bytes");
                out.resize(produced);
                return out;
            // The whole stream was handed over at the start, so a request for more input can only
            // mean that its end is missing.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return fw::Error("brotli stream is truncated");
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: out.resize(out.size() * 2); break;
            case BROTLI_DECODER_RESULT_ERROR:
                return fw::Error(fmt::format("brotli stream is damaged: {}",
                                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get()))));
        }
    }
}

fw::Result<std::string> AssetTable::get(std::string_view path) const {
    const AssetEntry* e = assets.find(path);
    if (!e) return fw::Error(fmt::format("asset not found: {}", path));
    auto bytes = brotli_decompress(e->stored, e->size);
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
    // A page with no entry of its own gives a null pointer here and gets just the global hashes.
    out.reserve(global_hashes.size() + (own ? own->hashes.size() : 0));
    for (const auto& h : global_hashes) out.push_back(h.source);
    if (own) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
    return out;
}

}  // namespace ivlo
