// A page command's round trip through the app's bridge to a real vornishd:
// `health` dispatched as the page would, timed from the call to its answer.
// A plain program (arguments are ignored); prints median and 99th percentile.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "harness.hpp"
#include "test_host.hpp"

namespace fs = std::filesystem;
using namespace vornish::test;

int main() {
    TempHome home{"vornish-bridge-bench"};
    set_env(home.env());
    ::setenv("VORNISH_SHELL", "/bin/sh", 1);
    ::setenv("VORNISHD_BIN", daemon_binary().c_str(), 1);

    auto host = std::make_shared<TestHost>();
    vornish::app::backend_setup(host);
    if (!host->state().get()) return 1;
    Page page(host);

    auto first = page.run("health");
    if (!first.value) {
        std::fprintf(stderr, "health failed: %s\n", first.error.value_or("?").c_str());
        return 1;
    }
    pid_t pid = (*first.value)["pid"].get<pid_t>();

    constexpr int kWarmup = 500, kRuns = 10000;
    std::vector<double> us;
    us.reserve(kRuns);
    for (int i = 0; i < kWarmup + kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = page.run("health");
        auto t1 = std::chrono::steady_clock::now();
        if (!r.value) return 1;
        if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    double median = us[us.size() / 2];
    double p99 = us[us.size() * 99 / 100];
    std::printf(
        "bridge health round trip  nproc=%ld  n=%d  median=%.1f us  p99=%.1f us  max=%.1f us"
        "  (target: median <= 1000 us)\n",
        ::sysconf(_SC_NPROCESSORS_ONLN), kRuns, median, p99, us.back());
    vornish::bench::metric("health_bridge_median_ms", median / 1000);
    vornish::bench::metric("health_bridge_p99_ms", p99 / 1000);

    ::kill(pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(home.path(), ec);  // std::_Exit skips the destructors
    std::fflush(stdout);
    std::_Exit(0);  // the host's runtime threads need no orderly end here
}
