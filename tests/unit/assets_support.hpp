// Asset tables built in memory by the generator's own steps, for tests that
// need tables of chosen sizes or contents.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "assetgen.hpp"
#include "context/asset_table.hpp"

namespace ivlo::testing {

const AssetTable& fixture_assets();  // generated from tests/support/fixture

// The table refers to the containers declared before it. The object must therefore outlive any
// server built on its table, and the containers must not grow once the table is set.
struct OwnedTable {
    std::deque<std::string> text;  // stable storage for the views
    std::vector<phf::Displacement> asset_disps, page_disps;
    std::vector<AssetEntry> entries;
    std::vector<ScriptHash> globals;
    std::vector<std::vector<std::string_view>> page_lists;
    std::vector<PageHashes> pages;
    AssetTable table;

    explicit OwnedTable(const std::vector<assetgen::File>& files) {
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(f.path);
        auto layout = assetgen::build_layout(paths);
        asset_disps = layout.disps;
        // Position i of the layout holds the index of the file that belongs there, so entries are
        // added in slot order, not file order.
        for (size_t slot : layout.slots)
            entries.push_back(
                {keep(files[slot].path), keep(assetgen::brotli_compress(files[slot].bytes)), files[slot].bytes.size()});
        auto hashes = assetgen::script_hashes(files);
        for (const auto& g : hashes.global) globals.push_back({ScriptHash::Kind::Script, keep(g)});
        std::vector<std::string> page_paths;
        for (const auto& [p, list] : hashes.pages) {
            page_paths.push_back(p);
            std::vector<std::string_view> views;
            for (const auto& h : list) views.push_back(keep(h));
            page_lists.push_back(std::move(views));
        }
        auto page_layout = assetgen::build_layout(page_paths);
        page_disps = page_layout.disps;
        // page_lists keeps the order of page_paths, so one slot number picks both the path and its
        // hashes.
        for (size_t slot : page_layout.slots) pages.push_back({keep(page_paths[slot]), page_lists[slot]});
        table = AssetTable{{layout.key, asset_disps, entries}, globals, {page_layout.key, page_disps, pages}};
    }
    // A copy's table would still refer to the containers of the original.
    OwnedTable(const OwnedTable&) = delete;

    // Replaces the stored stream of `path` (to damage it).
    void replace_stream(const std::string& path, std::string stored) {
        // Changes the entry in place, so the table sees it at once. The recorded size stays, and
        // an unknown path changes nothing.
        for (auto& e : entries)
            if (e.path == path) e.stored = keep(std::move(stored));
    }

  private:
    // Appending to a deque does not move its elements, so earlier views stay valid.
    std::string_view keep(std::string s) { return text.emplace_back(std::move(s)); }
};

}  // namespace ivlo::testing
