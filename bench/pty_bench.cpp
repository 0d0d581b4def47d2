// Pseudo-terminal throughput and start cost: what a surface can get out of its child at
// most, and what starting one costs.

#include "vornish/pty/pty.hpp"
#include "vornish/test/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace asio = boost::asio;
using vornish::pty::PtyHandle;
using vornish::pty::SpawnSpec;

namespace {

// Coloured lines of varying length, like a busy build log.
const std::string& sample_file(std::size_t bytes) {
    static std::string path;
    // The first call fixes the file and its size; later calls return the same path whatever
    // `bytes` they pass. Both callers here ask for 64 MiB.
    if (!path.empty()) return path;
    static vornish::test::TempDir dir{"vornish-pty-bench"};
    path = dir.str("sample");
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    for (unsigned i = 0; written < bytes; ++i) {
        // For i = 95: colour 37 (95 % 8 = 7), the number 95, a reset, then 10 + 5 = 15 letters 'r'
        // (95 % 26 = 17).
        std::string line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m " +
                           std::string(10 + i % 90, static_cast<char>('a' + i % 26)) + "\n";
        out << line;
        written += line.size();
    }
    return path;
}

struct Result {
    std::size_t bytes = 0;
    // Stays -100 when the spawn fails, so a caller's `code != 0` check covers that as well as a
    // failing child.
    std::int32_t code = -100;
};

// Blocks until the coroutine ends, which is what lets it use `spec` and `r` by reference.
Result run_child(const SpawnSpec& spec) {
    asio::io_context io;
    Result r;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::error_code ec;
            auto h = PtyHandle::spawn(co_await asio::this_coro::executor, spec, ec);
            // Output is drained before the wait: a child whose output nobody reads can block in
            // its write and never exit.
            if (!h) co_return;
            while (auto chunk = co_await h->read_chunk()) r.bytes += chunk->size();
            r.code = co_await h->wait();
        },
        asio::detached);
    io.run();
    return r;
}

void BM_PtyReadThroughput(benchmark::State& state) {
    // The file is written before the timed loop, so its cost stays out of the figure.
    const std::size_t size = 64u << 20;
    SpawnSpec spec{"cat", {sample_file(size)}, "/", {}, 200, 50};
    std::size_t total = 0;
    for (auto _ : state) {
        Result r = run_child(spec);
        if (r.code != 0) state.SkipWithError("child failed");
        total += r.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["nproc"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}
// Wall-clock time, since `cat` works in another process whose CPU time this thread's clock would
// miss.
BENCHMARK(BM_PtyReadThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same child read by a plain blocking loop: the kernel's share of the figure above.
void BM_BareBlockingReadBaseline(benchmark::State& state) {
    const std::string& file = sample_file(64u << 20);
    std::size_t total = 0;
    for (auto _ : state) {
        int master = -1, slave = -1;
        // `winsize` takes rows first: 50 rows by 200 columns.
        winsize ws{50, 200, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            state.SkipWithError("openpty failed");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Only a session leader can take a controlling terminal, so `setsid` comes before
            // TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
            execlp("cat", "cat", file.c_str(), nullptr);
            // `_exit` keeps a failed exec from running the parent's exit handlers in the forked
            // copy.
            _exit(127);
        }
        // With this copy left open, the read below would block after `cat` exits instead of
        // failing and ending the loop.
        close(slave);
        char buf[8192];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            total += static_cast<std::size_t>(n);
        close(master);
        waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BareBlockingReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtySpawnAndReap(benchmark::State& state) {
    // `true` prints nothing and exits at once, which leaves the spawn, the end of output and the
    // reap to be timed.
    SpawnSpec spec{"true", {}, "/", {}, 80, 24};
    for (auto _ : state) {
        Result r = run_child(spec);
        if (r.code != 0) state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_PtySpawnAndReap)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
