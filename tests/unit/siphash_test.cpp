// SipHash, 128-bit output, with the rounds as a parameter: the 2-4 form against
// the published test vectors, the 1-3 form (the asset tables' hash) against
// Debian's packaged siphasher crate, built and run as a separate program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "context/phf.hpp"

namespace {

using ivlo::phf::Hash128;
using ivlo::phf::siphash128;

// The 64 published SipHash-2-4 128-bit tags: key 00..0f, message 00..(i-1),
// output bytes h1 then h2, little-endian.
const char* const kVectors24[64] = {
    "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45", "8177228da4a45dc7fca38bdef60affe4",
    "9c70b60c5267a94e5f33b6b02985ed51", "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
    "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239", "3b62a9ba6258f5610f83e264f31497b4",
    "264499060ad9baabc47f8b02bb6d71ed", "00110dc378146956c95447d3f3d0fbba", "0151c568386b6677a2b4dc6f81e5dc18",
    "d626b266905ef35882634df68532c125", "9869e247e9c08b10d029934fc4b952f7", "31fcefac66d7de9c7ec7485fe4494902",
    "5493e99933b0a8117e08ec0f97cfc3d9", "6ee2a4ca67b054bbfd3315bf85230577", "473d06e8738db89854c066c47ae47740",
    "a426e5e423bf4885294da481feaef723", "78017731cf65fab074d5208952512eb1", "9e25fc833f2290733e9344a5e83839eb",
    "568e495abe525a218a2214cd3e071d12", "4a29b54552d16b9a469c10528eff0aae", "c9d184ddd5a9f5e0cf8ce29a9abf691c",
    "2db479ae78bd50d8882a8a178a6132ad", "8ece5f042d5e447b5051b9eacb8d8f6f", "9c0b53b4b3c307e87eaee08678141f66",
    "abf248af69a6eae4bfd3eb2f129eeb94", "0664da1668574b88b935f3027358aef4", "aa4b9dc4bf337de90cd4fd3c467c6ab7",
    "ea5c7f471faf6bde2b1ad7d4686d2287", "2939b0183223fafc1723de4f52c43d35", "7c3956ca5eeafc3e363e9d556546eb68",
    "77c6077146f01c32b6b69d5f4ea9ffcf", "37a6986cb8847edf0925f0f1309b54de", "a705f0e69da9a8f907241a2e923c8cc8",
    "3dc47d1f29c448461e9e76ed904f6711", "0d62bf01e6fc0e1a0d3c4751c5d3692b", "8c03468bca7c669ee4fd5e084bbee7b5",
    "528a5bb93baf2c9c4473cce5d0d22bd9", "df6a301e95c95dad97ae0cc8c6913bd8", "801189902c857f39e73591285e70b6db",
    "e617346ac9c231bb3650ae34ccca0c5b", "27d93437efb721aa401821dcec5adf89", "89237d9ded9c5e78d8b1c9b166cc7342",
    "4a6d8091bf5e7d651189fa94a250b14c", "0e33f96055e7ae893ffc0e3dcf492902", "e61c432b720b19d18ec8d84bdc63151b",
    "f7e5aef549f782cf379055a608269b16", "438d030fd0b7a54fa837f2ad201a6403", "a590d3ee4fbf04e3247e0d27f286423f",
    "5fe2c1a172fe93c4b15cd37caef9f538", "2c97325cbd06b36eb2133dd08b3a017c", "92c814227a6bca949ff0659f002ad39e",
    "dce850110bd8328cfbd50841d6911d87", "67f14984c7da791248e32bb5922583da", "1938f2cf72d54ee97e94166fa91d2a36",
    "74481e9646ed49fe0f6224301604698e", "57fca5de98a9d6d8006438d0583d8a1d", "9fecde1cefdc1cbed4763674d9575359",
    "e3040c00eb28f15366ca73cbd872e740", "7697009a6a831dfecca91c5993670f7a", "5853542321f567a005d547a4f04759bd",
    "5150d1772f50834a503e069a973fbd7c",
};

// Writes h1 before h2, each from its lowest byte up, to match the layout of the vectors. The first
// vector starts with `a3817f04ba25a8e6`, which is an h1 of 0xe6a825ba047f81a3.
std::string hex_le(Hash128 h) {
    std::string out;
    char buf[3];
    for (uint64_t w : {h.h1, h.h2})
        for (int b = 0; b < 8; ++b) {
            std::snprintf(buf, sizeof buf, "%02x", unsigned((w >> (8 * b)) & 0xff));
            out += buf;
        }
    return out;
}

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
    // The key bytes 00 to 0f read as two little-endian words: byte 00 is the lowest of k0 and byte
    // 0f the highest of k1.
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    // Each message is a prefix of the same buffer, from the empty one up to 63 bytes, so the
    // length doubles as the index into the vectors.
    for (int len = 0; len < 64; ++len)
        EXPECT_EQ(hex_le(siphash128<2, 4>(k0, k1, msg, len)), kVectors24[len]) << "message length " << len;
}

// One input for both implementations. The same fields are written to the reference program's input
// and later hashed here.
struct Case {
    int rounds;  // 13 or 24
    uint64_t k0, k1;
    std::string msg;
};

std::string hex(const std::string& s) {
    std::string out;
    char buf[3];
    // The bytes must be taken as unsigned. Where char is signed, 0xc3 would widen to ffffffc3, and
    // the three-byte buffer would cut that down to `ff`.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

TEST(SipHash, OneThreeMatchesAnIndependentImplementation) {
    // Supplied by the build. An empty value fails the test instead of skipping it, so a missing
    // reference cannot pass unnoticed.
    const std::string ref = IVLO_SIPHASH_REFERENCE;
    ASSERT_FALSE(ref.empty()) << "the reference program was not built (rustc or the siphasher source missing)";

    // Every length across the 8-byte block edges, random keys, and asset-like paths
    // with the asset tables' own key form (k0 = 0).
    std::mt19937_64 rng(20240501);
    // The generator has a fixed seed, so every run produces the same cases and a failure can be
    // repeated.
    std::vector<Case> cases;
    // Two forms with 71 lengths each give 142 cases; the six paths below bring the total to 148.
    for (int rounds : {13, 24}) {
        for (size_t len = 0; len <= 70; ++len) {
            std::string msg;
            for (size_t i = 0; i < len; ++i) msg += static_cast<char>(rng() & 0xff);
            // Braced initializers are evaluated from left to right, so k0 is drawn before k1 and
            // the sequence stays reproducible.
            cases.push_back({rounds, rng(), rng(), msg});
        }
    }
    for (const char* path : {"/index.html", "/assets/main-CsrM7l5H.js", "/.well-known/assetlinks.json", "/",
                             "/dictionaries/README.md", "/sounds/\xc3\xa9t\xc3\xa9.wav"})
        cases.push_back({13, 0, rng(), path});

    // popen connects one direction only. The cases therefore go in through a file, and the pipe
    // carries the answers back.
    std::string input = testing::TempDir() + "siphash_cases.txt";
    {
        // The stream's block ends before the program starts, which flushes and closes the file;
        // otherwise the last cases could be missing.
        std::ofstream f(input);
        for (const auto& c : cases) {
            char keys[64];
            std::snprintf(keys, sizeof keys, "%016llx %016llx", (unsigned long long)c.k0, (unsigned long long)c.k1);
            // One case per line: rounds, two zero-padded 16-digit keys, then the message in hex.
            // For the empty message the line ends after the blank.
            f << c.rounds << ' ' << keys << ' ' << hex(c.msg) << '\n';
        }
    }
    FILE* p = popen((ref + " < " + input).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    // An answer is two 16-digit words, a blank and a newline, 34 characters, so it fits in one
    // read. The newline is cut off before the line is stored.
    char line[128];
    while (std::fgets(line, sizeof line, p)) lines.emplace_back(line, std::strlen(line) - 1);
    // A non-zero status means the program failed, and its output is then not compared.
    ASSERT_EQ(pclose(p), 0);
    // Answers are matched to cases by position alone, so the counts must agree before any is
    // indexed.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto* in = reinterpret_cast<const unsigned char*>(c.msg.data());
        // The rounds are template arguments, so the choice is made between two separate
        // instantiations.
        Hash128 h = c.rounds == 13 ? siphash128<1, 3>(c.k0, c.k1, in, c.msg.size())
                                   : siphash128<2, 4>(c.k0, c.k1, in, c.msg.size());
        char mine[40];
        std::snprintf(mine, sizeof mine, "%016llx %016llx", (unsigned long long)h.h1, (unsigned long long)h.h2);
        EXPECT_EQ(mine, lines[i]) << "rounds " << c.rounds << ", message " << hex(c.msg);
    }
}

}  // namespace
