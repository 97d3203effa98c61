// Replays a corpus through a fuzz entry function so that the suite exercises the fuzz targets
// without a fuzzing compiler: seeds, and deterministic mutations of them (byte flips, cuts,
// overwrites with boundary values).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace zqztest {

inline void replay(const std::vector<std::vector<uint8_t>>& seeds, int mutations_per_seed,
                   const std::function<int(const uint8_t*, size_t)>& one) {
    std::mt19937 rng(12345);
    const uint8_t edges[] = {0x00, 0xFF, 0x80, 0x7F, 0x01, 0x40};
    for (const auto& s : seeds) {
        one(s.data(), s.size());
        for (int m = 0; m < mutations_per_seed; m++) {
            std::vector<uint8_t> v = s;
            int kind = static_cast<int>(rng() % 4);
            if (v.empty()) kind = 3;
            size_t at = v.empty() ? 0 : rng() % v.size();
            switch (kind) {
            case 0:  // flip a few bytes
                for (int i = 0; i < 1 + static_cast<int>(rng() % 4); i++) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // cut
                v.resize(at);
                break;
            case 2:  // a boundary value over four bytes
                for (size_t i = at; i < at + 4 && i < v.size(); i++) v[i] = edges[rng() % sizeof(edges)];
                break;
            default:  // grow with noise
                for (int i = 0; i < 1 + static_cast<int>(rng() % 16); i++) v.push_back(static_cast<uint8_t>(rng()));
                break;
            }
            one(v.data(), v.size());
        }
    }
}

}  // namespace zqztest
