// Serving app:// requests from the asset table: a whole answer (lookup, the
// decoded bytes, policy header for pages, the body wrapped for the engine as
// the scheme handler does) beside brotli decompression alone, and lookups per
// second. Repeated requests are answered from the server's cache; the
// "FirstRequest" and "FirstTime" cases decode every stream they serve. The
// embedded table is the real web build; a generated script of the size of a
// large product chunk stands in for the biggest files the full client ships.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "assetgen.hpp"
#include "context/asset_table.hpp"
#include "context/serve.hpp"

namespace {

using ivlo::AssetEntry;
using ivlo::AssetTable;

// Script-like text that compresses about as well as bundled code.
std::string synthetic_script(size_t size) {
    static const char* words[] = {"const ",  "function ", "return ",    "this.",   "props", "state", "=>",
                                  "{",       "}",         "(",          ")",       ";",     "\n",    "await ",
                                  "import(", "export ",   "default ",   "if(",     "else ", "null",  "undefined",
                                  "true",    "false",     "className:", "\"div\"", ",",     "."};
    // The fixed seed gives the same text on every run, so the compressed size and the timings can
    // be compared between runs.
    std::mt19937 rng(7);
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
        // About one token in five is a numbered name from v0 to v4095. These break up the repeats
        // of the small word list, which would otherwise compress far better than real code.
        if (rng() % 5 == 0) {
            int id = static_cast<int>(rng() % 4096);
            out += "v" + std::to_string(id);
        } else {
            out += words[rng() % (sizeof words / sizeof *words)];
        }
    }
    // The loop ends only once the size is reached, so the last token can overshoot. The longest is
    // ten characters, which leaves at most nine to cut and stays within the 32 spare bytes
    // reserved above.
    out.resize(size);
    return out;
}

// Owns everything its table points to: the entries and hashes hold views into text, and the table
// holds spans over the vectors. Text is a deque because adding at its end leaves earlier strings
// where they are; a growing vector would move them and break the views of short ones. A copy would
// still point into the original, so the object has to stay in place.
struct BigTable {
    std::deque<std::string> text;
    std::vector<ivlo::phf::Displacement> disps;
    std::vector<AssetEntry> entries;
    std::vector<ivlo::ScriptHash> hashes;
    AssetTable table;
    std::string plain;
    BigTable() {
        plain = synthetic_script(3 << 20);
        std::vector<ivlo::assetgen::File> files = {{"/index.html", "<!doctype html><p>main</p>"},
                                                   {"/assets/vendor-big.js", plain}};
        std::vector<std::string> paths = {files[0].path, files[1].path};
        auto layout = ivlo::assetgen::build_layout(paths);
        disps = layout.disps;
        // Entries are pushed in slot order, not file order, because find uses the hashed index
        // directly as a position in entries. If slots were {1, 0}, the script would come first and
        // the page second.
        for (size_t slot : layout.slots)
            entries.push_back({text.emplace_back(files[slot].path),
                               text.emplace_back(ivlo::assetgen::brotli_compress(files[slot].bytes)),
                               files[slot].bytes.size()});
        // As many global hashes as the full client lists on every page.
        for (int i = 0; i < 1341; ++i)
            hashes.push_back({ivlo::ScriptHash::Kind::Script,
                              text.emplace_back(ivlo::assetgen::sha256_source(std::to_string(i), false))});
        // Set last, since another push_back could reallocate a vector and leave the spans
        // dangling. The page map stays empty, so the policy hashes for /index.html are just the
        // 1341 global ones.
        table = AssetTable{{layout.key, disps, entries}, hashes, {}};
    }
};

// Built on the first call and shared by the benchmarks that use it. They call it while preparing
// arguments, before the timed loop, so generating and compressing the script is not measured.
const BigTable& big() {
    static BigTable t;
    return t;
}

// The embedded assets that are not pages, by stored size: the largest and the median.
std::vector<const AssetEntry*> by_size() {
    std::vector<const AssetEntry*> v;
    for (const auto& e : ivlo::embedded_assets().assets.entries)
        if (!e.path.ends_with(".html")) v.push_back(&e);
    // Ascending order by compressed size puts the smallest at the front, the largest at the back
    // and the median at size / 2, which for four entries is index 2, the upper of the middle two.
    // The callers index without checking, so the embedded table needs at least one asset that is
    // not a page.
    std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->stored.size() < b->stored.size(); });
    return v;
}

void serve(benchmark::State& state, const AssetTable& table, std::string path,
           size_t cache_bytes = ivlo::AssetServer::kDefaultCacheBytes) {
    // One server lives through the whole loop, so its construction is not timed and whatever it
    // caches carries over from one iteration to the next.
    ivlo::AssetServer server(table, ivlo::content_security_policy(), ivlo::os_random_nonce, cache_bytes);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = server.serve_shared(path);
        GBytes* body;
        if (r.shared_body) {
            using Shared = std::shared_ptr<const std::string>;
            // The bytes object points into the shared string without copying it. The
            // heap-allocated pointer holds a share of the ownership until the free function
            // deletes it, so the text stays alive even if the server lets go of its own share.
            auto* held = new Shared(std::move(r.shared_body));
            body = g_bytes_new_with_free_func((*held)->data(), (*held)->size(),
                                              [](gpointer p) { delete static_cast<Shared*>(p); }, held);
        } else {
            // The string is moved to the heap before its data pointer is taken, because a short
            // string keeps its characters inside the object and a pointer from before the move
            // would be wrong.
            auto* own = new std::string(std::move(r.body));
            body = g_bytes_new_with_free_func(
                own->data(), own->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, own);
        }
        bytes += g_bytes_get_size(body);
        benchmark::DoNotOptimize(g_bytes_get_data(body, nullptr));
        // This drops the only reference, so the free function runs here and the cost of releasing
        // the body is part of each iteration.
        g_bytes_unref(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(path);
}

void decompress_only(benchmark::State& state, std::string_view stream, size_t plain_size) {
    std::string out(plain_size, '\0');
    for (auto _ : state) {
        // The decoder reads this as the room available and overwrites it with the count written,
        // so it is set again on every pass.
        size_t size = out.size();
        auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                                         reinterpret_cast<uint8_t*>(out.data()));
        if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("brotli failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, as serve does with its bodies, so the two throughput figures can be
    // set side by side.
    state.SetBytesProcessed(static_cast<int64_t>(plain_size * state.iterations()));
}

const AssetEntry* largest() { return by_size().back(); }
const AssetEntry* typical() {
    auto v = by_size();
    return v[v.size() / 2];
}
const AssetEntry* smallest() { return by_size().front(); }

void decompress_embedded(benchmark::State& s, const AssetEntry* e) {
    // Decodes the asset once, outside the timed loop, to learn its exact size, because the size
    // recorded in the entry may be 0 for unknown.
    decompress_only(s, e->stored, ivlo::embedded_assets().get(e->path).value().size());
    s.SetLabel(std::string(e->path));
}

void BM_ServeLargestEmbedded(benchmark::State& s) { serve(s, ivlo::embedded_assets(), std::string(largest()->path)); }
void BM_DecompressOnlyLargestEmbedded(benchmark::State& s) { decompress_embedded(s, largest()); }
void BM_ServeTypicalEmbedded(benchmark::State& s) { serve(s, ivlo::embedded_assets(), std::string(typical()->path)); }
void BM_DecompressOnlyTypicalEmbedded(benchmark::State& s) { decompress_embedded(s, typical()); }
void BM_ServeSmallestEmbedded(benchmark::State& s) { serve(s, ivlo::embedded_assets(), std::string(smallest()->path)); }
void BM_DecompressOnlySmallestEmbedded(benchmark::State& s) { decompress_embedded(s, smallest()); }
void BM_ServeMainPage(benchmark::State& s) { serve(s, ivlo::embedded_assets(), "/index.html"); }
void BM_ServePageWith1341Hashes(benchmark::State& s) { serve(s, big().table, "/index.html"); }
void BM_ServeLargeChunk(benchmark::State& s) { serve(s, big().table, "/assets/vendor-big.js"); }
void BM_ServeLargeChunkFirstRequest(benchmark::State& s) { serve(s, big().table, "/assets/vendor-big.js", 0); }
void BM_DecompressOnlyLargeChunk(benchmark::State& s) {
    // The result of find is used unchecked; this path is one of the two the BigTable constructor
    // puts in.
    decompress_only(s, big().table.assets.find("/assets/vendor-big.js")->stored, big().plain.size());
}

// A first load: every embedded asset asked once of a fresh server, beside
// decoding every stream alone into buffers made beforehand.
void BM_ServeEveryAssetFirstTime(benchmark::State& state) {
    const AssetTable& t = ivlo::embedded_assets();
    std::vector<std::string> paths;
    for (auto p : t.paths()) paths.emplace_back(p);
    for (auto _ : state) {
        // A fresh server per iteration starts with nothing decoded. Making it is timed along with
        // the requests, while its destruction falls in the paused stretch below.
        auto server = std::make_unique<ivlo::AssetServer>(t);
        for (const auto& p : paths) benchmark::DoNotOptimize(server->serve_shared(p).bytes().data());
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(paths.size() * state.iterations()));
}
void BM_DecompressOnlyEveryAsset(benchmark::State& state) {
    const AssetTable& t = ivlo::embedded_assets();
    std::vector<std::string> out;
    // Decoding through get gives each buffer its exact size, and out[i] belongs to entry i, which
    // the loop below relies on.
    for (const auto& e : t.assets.entries) out.push_back(t.get(e.path).value());
    for (auto _ : state) {
        for (size_t i = 0; i < t.assets.entries.size(); ++i) {
            std::string_view stream = t.assets.entries[i].stored;
            size_t size = out[i].size();
            BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                                    reinterpret_cast<uint8_t*>(out[i].data()));
            benchmark::DoNotOptimize(out[i].data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(out.size() * state.iterations()));
}

// One hash and one comparison per lookup, over every path of the table.
void BM_Lookup(benchmark::State& state) {
    const AssetTable& t = ivlo::embedded_assets();
    std::vector<std::string> paths;
    for (auto p : t.paths()) paths.emplace_back(p);
    paths.push_back("/workspace/some/deep/route");  // a miss
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.assets.find(paths[i]));
        // Wraps by comparison rather than by a division, which would weigh on so short a
        // measurement. One lookup in each round is the miss.
        if (++i == paths.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The table's own size, and what touching every stream adds to the resident set.
void BM_TableMemory(benchmark::State& state) {
    const AssetTable& t = ivlo::embedded_assets();
    auto resident_kib = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        // Skips the six characters of the label; stod then passes over the blanks and stops at the
        // unit, so "VmRSS:  20480 kB" gives 20480. The result is 0 when the line or the file
        // cannot be read.
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
        return 0.0;
    };
    double before = resident_kib();
    size_t stored = 0, plain = 0;
    unsigned sum = 0;
    for (const auto& e : t.assets.entries) {
        stored += e.stored.size();
        // Reading each byte brings the pages of the stream into memory. The sum is handed to
        // DoNotOptimize later so that the reads cannot be dropped as unused.
        for (char c : e.stored) sum += static_cast<unsigned char>(c);
        plain += t.get(e.path).value().size();
    }
    double after = resident_kib();
    for (auto _ : state) benchmark::DoNotOptimize(sum);
    state.counters["files"] = double(t.assets.entries.size());
    state.counters["stored_bytes"] = double(stored);
    state.counters["plain_bytes"] = double(plain);
    // Counts the index structures alone, without the paths, streams and hash texts they point to
    // or the per-page hash map.
    state.counters["index_bytes"] =
        double(t.assets.entries.size() * sizeof(AssetEntry) + t.assets.disps.size() * sizeof(ivlo::phf::Displacement) +
               t.global_hashes.size() * sizeof(ivlo::ScriptHash));
    state.counters["rss_growth_kib"] = after - before;
}

BENCHMARK(BM_ServeLargestEmbedded);
BENCHMARK(BM_DecompressOnlyLargestEmbedded);
BENCHMARK(BM_ServeTypicalEmbedded);
BENCHMARK(BM_DecompressOnlyTypicalEmbedded);
BENCHMARK(BM_ServeSmallestEmbedded);
BENCHMARK(BM_DecompressOnlySmallestEmbedded);
BENCHMARK(BM_ServeMainPage);
BENCHMARK(BM_ServePageWith1341Hashes);
BENCHMARK(BM_ServeLargeChunk);
BENCHMARK(BM_ServeLargeChunkFirstRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressOnlyLargeChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeEveryAssetFirstTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressOnlyEveryAsset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lookup);
// The work is done before the loop, so one iteration is enough. Without a fixed count the function
// could be run again with more iterations, and by then the streams would already be resident and
// the growth would come out near zero.
BENCHMARK(BM_TableMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
