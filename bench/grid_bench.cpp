// The terminal grid: feeding output, rendering a snapshot, and what a grid
// costs in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "output_input.hpp"
#include "vornish/core/grid.hpp"
#include "vornish/core/snapshot.hpp"

namespace {

using vornish::core::GridSurface;

// Coloured output of the kind a build log, `ls --color` or a test runner
// prints: lines of varying length with colour changes (16, 256 and RGB), some
// bold text, box drawing and a few wide characters.
std::string mixed_output(std::size_t bytes) {
    std::mt19937 rng(42);
    const char* words[] = {"compile",   "src/grid.cpp", "ok",     "warning:", "PASS",
                           "test_case", "0.42s",        "->",     "│",        "├──",
                           "中文",      "done",         "[100%]", "error"};
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        const int n = 3 + static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) {
            switch (rng() % 8) {
                case 0:
                    out += "\x1b[" + std::to_string(31 + rng() % 7) + "m";
                    break;
                case 1:
                    out += "\x1b[1;" + std::to_string(90 + rng() % 8) + "m";
                    break;
                case 2:
                    out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
                    break;
                case 3:
                    out += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" +
                           std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + "m";
                    break;
                case 4:
                    out += "\x1b[0m";
                    break;
                default:
                    break;
            }
            out += words[rng() % std::size(words)];
            out += ' ';
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

void BM_FeedMixed200x50(benchmark::State& state) {
    const std::string data = mixed_output(4 << 20);
    GridSurface grid(200, 50);
    // Batches as the surface task hands them over.
    constexpr std::size_t kBatch = 16384;
    for (auto _ : state) {
        for (std::size_t off = 0; off < data.size(); off += kBatch)
            grid.feed(std::string_view(data).substr(off, kBatch));
        benchmark::DoNotOptimize(grid.take_replies());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FeedMixed200x50)->Unit(benchmark::kMillisecond);

// The end-to-end benchmark's input as the terminal passes it on (LF as CR LF).
void BM_FeedEndToEndInput200x50(benchmark::State& state) {
    const std::string file = vornish::bench::make_output(8 << 20);
    std::string data;
    data.reserve(file.size() + file.size() / 16);
    for (char c : file) {
        if (c == '\n') data += '\r';
        data += c;
    }
    GridSurface grid(200, 50);
    constexpr std::size_t kBatch = 16384;
    for (auto _ : state) {
        for (std::size_t off = 0; off < data.size(); off += kBatch)
            grid.feed(std::string_view(data).substr(off, kBatch));
        benchmark::DoNotOptimize(grid.take_replies());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FeedEndToEndInput200x50)->Unit(benchmark::kMillisecond);

void BM_SnapshotFull200x50(benchmark::State& state) {
    GridSurface grid(200, 50);
    // Fill every cell, with a style change every few cells.
    std::string screen = mixed_output(256 << 10);
    grid.feed(screen);
    std::string fill = "\x1b[H";
    for (int r = 0; r < 50; ++r) {
        for (int c = 0; c < 200; c += 8)
            fill += "\x1b[" + std::to_string(31 + (r + c) % 7) + "m" + "abcdefgh";
        if (r + 1 < 50) fill += "\r\n";
    }
    grid.feed(fill);
    std::size_t size = 0;
    for (auto _ : state) {
        auto snap = vornish::core::snapshot_ansi(grid);
        size = snap.text.size();
        benchmark::DoNotOptimize(snap);
    }
    state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SnapshotFull200x50)->Unit(benchmark::kMicrosecond);

void BM_SnapshotPlain200x50(benchmark::State& state) {
    GridSurface grid(200, 50);
    std::string fill;
    for (int r = 0; r < 50; ++r) fill += std::string(200, 'x');
    grid.feed(fill);
    for (auto _ : state) benchmark::DoNotOptimize(vornish::core::snapshot_ansi(grid));
}
BENCHMARK(BM_SnapshotPlain200x50)->Unit(benchmark::kMicrosecond);

std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Heap taken by a grid (ours and the terminal core's), measured as the
// difference in allocated bytes around its creation.
void BM_MemoryIdle80x24(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto grid = std::make_unique<GridSurface>(80, 24);
        grid->feed("user@host:~/project$ ");
        bytes = heap_in_use() - before;
        benchmark::DoNotOptimize(grid);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_MemoryIdle80x24)->Iterations(20);

// The other end: a grid whose scrollback is full of coloured 80-column lines.
void BM_MemoryFullScrollback80x24(benchmark::State& state) {
    std::string lines;
    for (int i = 0; i < 10'100; ++i)
        lines += "\x1b[32m" + std::to_string(i) + "\x1b[0m " + std::string(70, 'y') + "\r\n";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto grid = std::make_unique<GridSurface>(80, 24);
        grid->feed(lines);
        bytes = heap_in_use() - before;
        benchmark::DoNotOptimize(grid);
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemoryFullScrollback80x24)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
