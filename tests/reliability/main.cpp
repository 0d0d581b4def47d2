// The reliability suite: a real vornishd under load, crashes, a full disk and
// hostile clients. `--short` (the default) fits a test run; `--minutes=N`
// spreads N minutes over the scenarios; `--seed=N` repeats a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reliability.hpp"

namespace vornish::reliability {
Budget& budget() {
    static Budget b;
    return b;
}
}  // namespace vornish::reliability

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using vornish::reliability::budget;
    auto& b = budget();
    b.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    double minutes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            minutes = 0;
        } else if (a.rfind("--minutes=", 0) == 0) {
            minutes = std::atof(a.c_str() + 10);
        } else if (a.rfind("--seed=", 0) == 0) {
            b.seed = std::strtoull(a.c_str() + 7, nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--short | --minutes=N] [--seed=N] [gtest flags]\n",
                         argv[0]);
            return 2;
        }
    }
    // The inner half of the full-disk scenario runs with its parent's seed.
    if (const char* s = std::getenv("VORNISH_RELIABILITY_SEED"))
        b.seed = std::strtoull(s, nullptr, 10);
    if (minutes > 0) {
        // Most of the time goes to the soak; the rest scales with it.
        b.long_form = true;
        b.soak = std::chrono::seconds(static_cast<long>(minutes * 60 * 0.5));
        b.crash_rounds = std::max(8, static_cast<int>(minutes * 6));
        b.disk_rounds = std::max(10, static_cast<int>(minutes * 8));
        b.slow_reader = std::chrono::seconds(10);
    }
    std::printf("reliability: %s form, seed %llu (repeat with --seed=%llu)\n",
                b.long_form ? "long" : "short", static_cast<unsigned long long>(b.seed),
                static_cast<unsigned long long>(b.seed));
    std::fflush(stdout);
    return RUN_ALL_TESTS();
}
