#include "assetgen.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ivlo::assetgen {

namespace fs = std::filesystem;

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// SplitMix64: a fixed, well-spread sequence of candidate keys.
uint64_t next_key(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

bool try_layout(const std::vector<std::string>& keys, uint64_t key, Layout& out) {
    const size_t n = keys.size();
    const size_t buckets = (n + 4) / 5;
    std::vector<phf::Parts> parts(n);
    std::vector<std::vector<size_t>> members(buckets);
    for (size_t i = 0; i < n; ++i) {
        parts[i] = phf::split(phf::hash(key, keys[i]));
        members[parts[i].g % buckets].push_back(i);
    }
    std::vector<size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });

    std::vector<size_t> slot_of(n, SIZE_MAX);  // entry index -> key index
    std::vector<uint64_t> stamp(n, 0);         // marks slots taken by the bucket being tried
    uint64_t generation = 0;
    std::vector<phf::Displacement> disps(buckets);
    for (size_t b : order) {
        const auto& m = members[b];
        if (m.empty()) continue;
        bool placed = false;
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                bool fits = true;
                for (size_t i : m) {
                    size_t at = phf::place(parts[i], {d1, d2}, n);
                    if (slot_of[at] != SIZE_MAX || stamp[at] == generation) {
                        fits = false;
                        break;
                    }
                    stamp[at] = generation;
                }
                if (!fits) continue;
                for (size_t i : m) slot_of[phf::place(parts[i], {d1, d2}, n)] = i;
                disps[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return false;
    }
    out.key = key;
    out.disps = std::move(disps);
    out.slots = std::move(slot_of);
    return true;
}

std::string base64(const unsigned char* data, size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminator
    return out;
}

// The source text as one C++ string literal (adjacent pieces, one per line).
void literal(std::ostream& os, std::string_view bytes) {
    static const char* digits = "01234567";
    os << '"';
    size_t col = 0;
    for (unsigned char c : bytes) {
        if (col >= 96) {
            os << "\"\n    \"";
            col = 0;
        }
        if (c == '"' || c == '\\') {
            os << '\\' << c;
            col += 2;
        } else if (c >= 0x20 && c < 0x7f) {
            os << c;
            ++col;
        } else {
            // Three-digit octal escapes never swallow a following digit.
            os << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
            col += 4;
        }
    }
    os << '"';
}

// "namespace a::b { const ivlo::AssetTable& f(); }" for "a::b::f".
std::string declaration(const std::string& function) {
    size_t cut = function.rfind("::");
    if (cut == std::string::npos) return "const ivlo::AssetTable& " + function + "();\n\n";
    return "namespace " + function.substr(0, cut) + " {\nconst ivlo::AssetTable& " + function.substr(cut + 2) +
           "();\n}\n\n";
}

void view(std::ostream& os, std::string_view bytes) {
    os << "std::string_view{";
    literal(os, bytes);
    os << ", " << bytes.size() << "}";
}

}  // namespace

std::vector<File> read_dist(const fs::path& dist) {
    if (!fs::is_directory(dist)) throw std::runtime_error("not a folder: " + dist.string());
    std::vector<File> files;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dist).generic_string();
        files.push_back(File{"/" + rel, read_file(e.path())});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    std::map<std::string, std::string> folded;
    for (const auto& f : files) {
        std::string k = f.path;
        std::transform(k.begin(), k.end(), k.begin(), lower);
        auto [it, fresh] = folded.emplace(k, f.path);
        if (!fresh) throw std::runtime_error("paths differ only in letter case: " + it->second + " and " + f.path);
    }
    return files;
}

Layout build_layout(const std::vector<std::string>& keys) {
    std::set<std::string_view> unique(keys.begin(), keys.end());
    if (unique.size() != keys.size()) throw std::runtime_error("duplicate key in a perfect-hash table");
    Layout out;
    if (keys.empty()) return out;
    uint64_t state = 0;
    for (int attempt = 0; attempt < 10000; ++attempt)
        if (try_layout(keys, next_key(state), out)) return out;
    throw std::runtime_error("no collision-free perfect-hash layout found");
}

std::string sha256_source(std::string_view text, bool crlf_as_lf) {
    std::string normalised;
    if (crlf_as_lf) {
        normalised.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            normalised += text[i];
        }
        text = normalised;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
    auto lower_at = [&](size_t at, std::string_view word) {
        if (at + word.size() > html.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (lower(html[at + i]) != word[i]) return false;
        return true;
    };
    auto tag_end = [&](size_t at) {  // a tag name ends at blank, "/" or ">"
        return at >= html.size() || html[at] == '>' || html[at] == '/' || html[at] == ' ' || html[at] == '\t' ||
               html[at] == '\n' || html[at] == '\r' || html[at] == '\f';
    };
    std::vector<std::string> out;
    size_t i = 0;
    while (i < html.size()) {
        if (html.compare(i, 4, "<!--") == 0) {
            size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (!(html[i] == '<' && lower_at(i + 1, "script") && tag_end(i + 7))) {
            ++i;
            continue;
        }
        // Attributes up to the ">" that closes the start tag; quoted values may hold ">".
        size_t p = i + 7;
        bool has_src = false;
        auto space = [&](size_t at) {
            char c = html[at];
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        };
        while (p < html.size() && html[p] != '>') {
            if (space(p) || html[p] == '/') {
                ++p;
                continue;
            }
            size_t name = p;
            while (p < html.size() && !space(p) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
            if (p - name == 3 && lower_at(name, "src")) has_src = true;
            while (p < html.size() && space(p)) ++p;
            if (p >= html.size() || html[p] != '=') continue;
            ++p;
            while (p < html.size() && space(p)) ++p;
            if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
                size_t q = html.find(html[p], p + 1);
                p = q == std::string_view::npos ? html.size() : q + 1;
            } else {
                while (p < html.size() && !space(p) && html[p] != '>') ++p;
            }
        }
        size_t body = p + 1;
        size_t close = body;
        while (close < html.size() && !(html[close] == '<' && html.compare(close + 1, 1, "/") == 0 &&
                                        lower_at(close + 2, "script") && tag_end(close + 8)))
            ++close;
        if (!has_src && body <= html.size()) {
            std::string text;
            std::string_view raw = html.substr(std::min(body, html.size()), close - std::min(body, html.size()));
            for (size_t k = 0; k < raw.size(); ++k) {
                if (raw[k] == '\r') {
                    text += '\n';
                    if (k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
                } else {
                    text += raw[k];
                }
            }
            out.push_back(std::move(text));
        }
        size_t gt = html.find('>', close);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
    }
    return out;
}

bool path_less_ignoring_case(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = upper(a[i]), y = upper(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

Hashes script_hashes(const std::vector<File>& files) {
    Hashes h;
    std::vector<const File*> scripts;
    for (const auto& f : files) {
        if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) scripts.push_back(&f);
        if (ends_with(f.path, ".html")) {
            std::vector<std::string> own;
            for (const auto& s : inline_scripts(f.bytes)) own.push_back(sha256_source(s, false));
            h.pages.emplace_back(f.path, std::move(own));
        }
    }
    std::sort(scripts.begin(), scripts.end(),
              [](const File* a, const File* b) { return path_less_ignoring_case(a->path, b->path); });
    for (const File* f : scripts) h.global.push_back(sha256_source(f->bytes, true));
    return h;
}

std::string brotli_compress(std::string_view bytes) {
    size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
    if (cap == 0) cap = bytes.size() + 1024;
    std::string out(cap, '\0');
    size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string emit_cpp(const std::vector<File>& files, const std::string& function) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    Layout assets = build_layout(paths);
    Hashes hashes = script_hashes(files);
    std::vector<std::string> pages;
    for (const auto& [p, _] : hashes.pages) pages.push_back(p);
    Layout page_layout = build_layout(pages);

    std::ostringstream os;
    os << "// Generated by assetgen from the built web application. Do not edit.\n"
          "#include \"context/asset_table.hpp\"\n\n"
       << declaration(function)
       << "namespace {\n\n"
          "using ivlo::AssetEntry;\nusing ivlo::PageHashes;\nusing ivlo::ScriptHash;\n"
          "using ivlo::phf::Displacement;\n\n";
    auto disps = [&](const char* name, const Layout& l) {
        if (l.disps.empty()) return;
        os << "constexpr Displacement " << name << "[] = {\n";
        for (const auto& d : l.disps) os << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        os << "};\n\n";
    };
    disps("kAssetDisps", assets);
    disps("kPageDisps", page_layout);
    if (!files.empty()) {
        os << "constexpr AssetEntry kAssets[] = {\n";
        for (size_t slot : assets.slots) {
            const File& f = files[slot];
            os << "    {";
            view(os, f.path);
            os << ",\n     ";
            view(os, brotli_compress(f.bytes));
            os << ",\n     " << f.bytes.size() << "u},\n";
        }
        os << "};\n\n";
    }
    if (!hashes.global.empty()) {
        os << "constexpr ScriptHash kGlobalHashes[] = {\n";
        for (const auto& s : hashes.global) os << "    {ScriptHash::Kind::Script, \"" << s << "\"},\n";
        os << "};\n\n";
    }
    for (size_t i = 0; i < hashes.pages.size(); ++i) {
        const auto& own = hashes.pages[i].second;
        if (own.empty()) continue;
        os << "constexpr std::string_view kPageHashes" << i << "[] = {";
        for (const auto& s : own) os << "\"" << s << "\", ";
        os << "};\n";
    }
    if (!hashes.pages.empty()) {
        os << "\nconstexpr PageHashes kPages[] = {\n";
        for (size_t slot : page_layout.slots) {
            os << "    {\"" << hashes.pages[slot].first << "\", ";
            if (hashes.pages[slot].second.empty()) os << "{}";
            else os << "kPageHashes" << slot;
            os << "},\n";
        }
        os << "};\n";
    }
    auto span_or_empty = [](bool has, const char* name) { return has ? std::string(name) : std::string("{}"); };
    os << "\nconstexpr ivlo::AssetTable kTable{\n"
       << "    {" << assets.key << "ull, " << span_or_empty(!assets.disps.empty(), "kAssetDisps") << ", "
       << span_or_empty(!files.empty(), "kAssets") << "},\n"
       << "    " << span_or_empty(!hashes.global.empty(), "kGlobalHashes") << ",\n"
       << "    {" << page_layout.key << "ull, " << span_or_empty(!page_layout.disps.empty(), "kPageDisps") << ", "
       << span_or_empty(!hashes.pages.empty(), "kPages") << "},\n"
       << "};\n\n"
       << "}  // namespace\n\n"
       << "const ivlo::AssetTable& " << function << "() { return kTable; }\n";
    return os.str();
}

}  // namespace ivlo::assetgen
