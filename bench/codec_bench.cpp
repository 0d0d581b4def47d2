// Encoding and decoding output events: the hot path of every attached client.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vornish/proto/codec.hpp"
#include "vornish/proto/wire.hpp"

using namespace vornish::proto;

namespace {

// Coloured terminal output: SGR runs, words, line ends and a little UTF-8.
std::vector<std::uint8_t> terminal_bytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so timings can be compared between builds.
    std::mt19937 rng(42);
    std::vector<std::uint8_t> out;
    const char* words[] = {"build",  "src/main.cpp", "warning:", "ok",
                           "[100%]", "Compiling",    "→",        "✓"};
    while (out.size() < n) {
        std::string piece;
        // Three of the six outcomes fall to default, so about half the pieces are words. The
        // colour codes run from 30 to 37.
        switch (rng() % 6) {
            case 0:
                piece = "\x1b[" + std::to_string(30 + rng() % 8) + "m";
                break;
            case 1:
                piece = "\x1b[0m";
                break;
            case 2:
                piece = "\r\n";
                break;
            default:
                piece = std::string(words[rng() % 8]) + " ";
                break;
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    // The last piece may overshoot: 8190 bytes plus "Compiling " makes 8200, cut back to 8192. The
    // cut can fall inside an escape sequence or a UTF-8 character.
    out.resize(n);
    return out;
}

Envelope output_event(std::size_t n) {
    return Evt{evt::Output{"s_1f", terminal_bytes(n)}};
}

void BM_EncodeOutput(benchmark::State& state) {
    Envelope env = output_event(static_cast<std::size_t>(state.range(0)));
    // Kept outside the loop so that later rounds can reuse its storage instead of timing a fresh
    // allocation.
    std::string body;
    for (auto _ : state) {
        body.clear();
        encode_envelope(body, env);
        benchmark::DoNotOptimize(body.data());
    }
    // Counts terminal bytes, not the longer encoded body, so encoding and decoding rates share one
    // scale.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeOutput)->Arg(8192)->Arg(16384);

void BM_DecodeOutput(benchmark::State& state) {
    std::string body = encode_envelope(output_event(static_cast<std::size_t>(state.range(0))));
    std::vector<char> padded(body.begin(), body.end());
    // simdjson may read past the end of its input, so the buffer carries spare bytes; the length
    // passed below stays that of the body alone.
    padded.resize(body.size() + simdjson::SIMDJSON_PADDING);
    json::Parser parser;
    for (auto _ : state) {
        auto r = decode_envelope_padded(parser, padded.data(), body.size());
        if (!r) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeOutput)->Arg(8192)->Arg(16384);

// For comparison: the same body through nlohmann's own parser.
void BM_DecodeOutputNlohmann(benchmark::State& state) {
    std::string body = encode_envelope(output_event(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        // Stops at a generic JSON value and builds no Envelope from it, so this does less work
        // than the decoder it is compared with.
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeOutputNlohmann)->Arg(8192);

// A small request there and back. Each round makes a new body string, so that cost is part of the
// figure.
void BM_EncodeDecodeRequest(benchmark::State& state) {
    Envelope env = Req{12345, cmd::Resize{"s_1", 200, 50}};
    for (auto _ : state) {
        auto r = decode_envelope(encode_envelope(env));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EncodeDecodeRequest);

}  // namespace

BENCHMARK_MAIN();
