// assetgen --dist DIR --out FILE.cpp --function NAME
// Writes the constant asset table of the web application built into DIR.
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "assetgen.hpp"

int main(int argc, char** argv) {
    std::string dist, out, function = "ivlo::embedded_assets";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--dist")) dist = argv[i + 1];
        else if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
        else if (!std::strcmp(argv[i], "--function")) function = argv[i + 1];
    }
    if (dist.empty() || out.empty()) {
        std::cerr << "usage: assetgen --dist DIR --out FILE.cpp [--function NAME]\n";
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "assetgen: libsodium could not be initialised\n";
        return 1;
    }
    try {
        auto files = ivlo::assetgen::read_dist(dist);
        if (files.empty()) throw std::runtime_error("no files in " + dist);
        std::string source = ivlo::assetgen::emit_cpp(files, function);
        // Written beside and renamed, so a failed run never leaves half a table.
        std::string tmp = out + ".tmp";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << source;
            if (!f.flush()) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), out.c_str()) != 0) throw std::runtime_error("cannot write " + out);
    } catch (const std::exception& e) {
        std::cerr << "assetgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
