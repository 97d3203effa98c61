// Replays crafted and mutated packed extent requests and replies through the fuzz entry, so
// every build exercises it (under ASan/UBSan in the sanitizer build) without a fuzzing toolchain.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/zqtest.h"

#include "fuzz/file_chain_fuzz.cpp"

namespace {

// Least significant byte first, whatever the host order: 0x7fffffff is stored as ff ff ff 7f.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The low half goes first, so the eight bytes are little-endian as a whole.
void put64(std::vector<uint8_t>& v, uint64_t x) {
    put32(v, static_cast<uint32_t>(x));
    put32(v, static_cast<uint32_t>(x >> 32));
}

// A seed starts with a byte that tells requests and replies apart: 0 for reads, 1 for writes, 2
// and 3 for client replies.
std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    // Read requests: in range, past the end, zero lengths, a reply that does not fit.
    for (uint64_t base : {0ull, 1000ull, 65500ull, 1ull << 40}) {
        std::vector<uint8_t> v{0};
        put64(v, base);
        for (auto [off, len] : {std::pair{0, 10}, std::pair{100, 0}, std::pair{60, 200}, std::pair{7, 4000}}) {
            put32(v, static_cast<uint32_t>(off));
            put32(v, static_cast<uint32_t>(len));
        }
        out.push_back(v);
    }
    // Write requests: whole entries, an entry without its data, many empty entries.
    {
        std::vector<uint8_t> v{1};
        put64(v, 300);
        for (int k = 0; k < 3; ++k) {
            put32(v, static_cast<uint32_t>(k * 50));
            put32(v, 20);
            v.insert(v.end(), 20, static_cast<uint8_t>(0x40 + k));
        }
        out.push_back(v);
        std::vector<uint8_t> w = v;
        // The last entry announces 20 bytes and keeps 15.
        w.resize(w.size() - 5);
        out.push_back(w);
        std::vector<uint8_t> e{1};
        put64(e, 65530);
        for (int k = 0; k < 30; ++k) {
            put32(e, static_cast<uint32_t>(k));
            // Even entries are empty and odd ones carry 9 bytes, so headers and data alternate
            // unevenly.
            put32(e, k % 2 == 0 ? 0u : 9u);
            if (k % 2 != 0) e.insert(e.end(), 9, 0x11);
        }
        out.push_back(e);
    }
    // Client replies: well formed for the first extents, then broken in known ways.
    for (uint8_t role : {2, 3}) {
        for (uint8_t count : {0, 2, 7}) {
            std::vector<uint8_t> v{role, count};
            // Two answers, of 1 and 38 bytes. The cut version below leaves 35 of the 38.
            put32(v, 1);
            v.push_back(0xaa);
            put32(v, 38);
            v.insert(v.end(), 38, 0xbb);
            out.push_back(v);
            std::vector<uint8_t> bad = v;
            bad.resize(bad.size() - 3);
            out.push_back(bad);
            std::vector<uint8_t> big{role, count};
            // The largest positive length with no data behind it; the next seed uses 0xfffffff0,
            // which is -16 when read as signed.
            put32(big, 0x7fffffff);
            out.push_back(big);
            std::vector<uint8_t> neg{role, count};
            put32(neg, 0xfffffff0u);
            out.push_back(neg);
        }
    }
    out.push_back({0});
    out.push_back({1, 1, 2, 3});
    out.push_back({2});
    return out;
}

// Works on a copy, in one to four steps. The first byte is never altered or dropped, so a mutant
// keeps the role of its seed and an input is never empty.
std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 4) {
        case 0:
            if (in.size() > 1) in[1 + rng() % (in.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (in.size() > 1) in.resize(1 + rng() % in.size());
            break;
        case 2: {
            static const uint32_t edge[] = {0, 1, 3, 4, 7, 8, 4091, 4092, 4096, 0x7fffffffu, 0x80000000u, 0xffffffffu};
            if (in.size() >= 5) {
                // The offset lies between 1 and size - 4, so the four bytes written stay inside
                // the input. With five bytes the one choice is 1.
                const size_t at = 1 + rng() % (in.size() - 4);
                const uint32_t v = edge[rng() % std::size(edge)];
                std::memcpy(in.data() + at, &v, 4);
            }
            break;
        }
        default:
            in.push_back(static_cast<uint8_t>(rng()));
            break;
        }
    }
    return in;
}

// The seeds run unchanged first, then 4000 mutants from a fixed generator seed, so a failing input
// comes back on the next run. No result is compared: a failure shows as a crash or a sanitizer
// report.
TEST(FileChainFuzzReplay, SeedsAndMutationsRunClean) {
    zqtest::LogCapture cap;
    const auto base = seeds();
    for (const auto& s : base) LLVMFuzzerTestOneInput(s.data(), s.size());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4000; ++i) {
        const auto& s = base[rng() % base.size()];
        const auto m = mutate(s, rng);
        LLVMFuzzerTestOneInput(m.data(), m.size());
    }
    SUCCEED();
}

}  // namespace
