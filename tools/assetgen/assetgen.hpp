// Turns a built web application folder into the host's constant asset table:
// one brotli stream per file, perfect-hash tables, script hashes, C++ source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "context/phf.hpp"

namespace ivlo::assetgen {

struct File {
    std::string path;  // "/assets/main-x.js"
    std::string bytes;
};

// Every regular file under `dist`, keyed by its absolute path, in byte order.
// Fails on paths that differ only in letter case.
std::vector<File> read_dist(const std::filesystem::path& dist);

struct Layout {
    uint64_t key = 0;
    std::vector<phf::Displacement> disps;
    std::vector<size_t> slots;  // slots[i]: which input key sits at entry i
};

// Hash, displace and compress: about five keys per displacement pair. Keys are
// tried in a fixed sequence, so the same keys always give the same layout.
Layout build_layout(const std::vector<std::string>& keys);

// "'sha256-<base64>'" of `text`, with CR LF read as LF when `crlf_as_lf`.
std::string sha256_source(std::string_view text, bool crlf_as_lf);

// The text of each inline script (a script element without "src") in page order,
// with line ends as the HTML parser delivers them (CR LF and lone CR as LF).
std::vector<std::string> inline_scripts(std::string_view html);

struct Hashes {
    std::vector<std::string> global;                                      // scripts, by path ignoring case
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;  // every ".html", by path
};
Hashes script_hashes(const std::vector<File>& files);

// Orders paths as the global hash list does: compared with upper-case folding.
bool path_less_ignoring_case(std::string_view a, std::string_view b);

std::string brotli_compress(std::string_view bytes);

// C++ source defining `function` (a qualified name) returning the table.
std::string emit_cpp(const std::vector<File>& files, const std::string& function);

}  // namespace ivlo::assetgen
