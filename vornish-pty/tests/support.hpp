#pragma once

// Helpers shared by the pseudo-terminal tests: every test runs real children on real
// terminals.

#include "vornish/pty/pty.hpp"
#include "vornish/test/coroutine_runner.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornish::pty::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using vornish::test::run;
using vornish::test::sleep_for;
using vornish::test::TempDir;
using vornish::test::write_file;

struct Outcome {
    std::vector<Chunk> chunks;
    std::string text;
    std::int32_t code = -100;
};

// Reads until the output ends, then waits for the child.
inline asio::awaitable<Outcome> collect(PtyHandle& h) {
    Outcome out;
    while (auto chunk = co_await h.read_chunk()) {
        out.text.append(chunk->begin(), chunk->end());
        out.chunks.push_back(std::move(*chunk));
    }
    out.code = co_await h.wait();
    co_return out;
}

// Reads until `text` holds `needle`; false when the output ended first.
inline asio::awaitable<bool> read_until(PtyHandle& h, std::string& text, std::string_view needle) {
    while (text.find(needle) == std::string::npos) {
        auto chunk = co_await h.read_chunk();
        if (!chunk) co_return false;
        text.append(chunk->begin(), chunk->end());
    }
    co_return true;
}

inline std::unique_ptr<PtyHandle> spawn_here(const asio::any_io_executor& ex,
                                             const SpawnSpec& spec) {
    std::error_code ec;
    auto h = PtyHandle::spawn(ex, spec, ec);
    EXPECT_TRUE(h) << spec.command << ": " << ec.message();
    return h;
}

// Starts `spec`, reads all of its output and waits for it.
inline Outcome run_to_end(const SpawnSpec& spec, int threads = 1) {
    return run(
        [&]() -> asio::awaitable<Outcome> {
            auto h = spawn_here(co_await asio::this_coro::executor, spec);
            if (!h) co_return Outcome{};
            co_return co_await collect(*h);
        },
        threads);
}

inline SpawnSpec sh(std::string script) {
    return SpawnSpec{"sh", {"-c", std::move(script)}, "/", {}, 80, 24};
}

// Lines of terminal output, without the carriage returns the terminal adds.
inline std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace vornish::pty::test
