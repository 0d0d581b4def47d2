// The input of the output benchmarks, shared so the grid and the end-to-end
// figures are measured on the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vornish::bench {

// Busy coloured output: SGR runs (8, 256 and true colour, bold, reset), words,
// some UTF-8 (accents, CJK), lines of varying length. Deterministic. No tabs
// and no queries, so the terminal only turns each line end into CR LF.
inline std::string make_output(std::size_t bytes) {
    static const char* words[] = {"build",  "error",  "warning", "vornish", "surface", "linking",
                                  "grid",   "cursor", "scroll",  "déjà",    "über",    "naïve",
                                  "日本語", "端末",   "→",       "✓",       "0x7f3a",  "[100%]"};
    std::string out;
    out.reserve(bytes + 512);
    std::uint64_t x = 88172645463325252ull;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    while (out.size() < bytes) {
        std::size_t width = 0, target = 20 + rnd() % 180;
        while (width < target) {
            switch (rnd() % 6) {
                case 0:
                    out += "\x1b[3" + std::to_string(rnd() % 8) + "m";
                    break;
                case 1:
                    out += "\x1b[38;5;" + std::to_string(rnd() % 256) + "m";
                    break;
                case 2:
                    out += "\x1b[1;38;2;" + std::to_string(rnd() % 256) + ";" +
                           std::to_string(rnd() % 256) + ";" + std::to_string(rnd() % 256) + "m";
                    break;
                case 3:
                    out += "\x1b[0m";
                    break;
                default:
                    break;
            }
            const char* w = words[rnd() % (sizeof(words) / sizeof(words[0]))];
            out += w;
            out += ' ';
            width += std::strlen(w) + 1;
        }
        out += "\x1b[0m\n";
    }
    return out;
}

}  // namespace vornish::bench
