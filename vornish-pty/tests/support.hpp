#pragma once

// Helpers shared by the pseudo-terminal tests: every test runs real children on real
// terminals.

#include "vornish/pty/pty.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace vornish::pty::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine `make()` on a strand of an io_context served by `threads` threads and
// returns its result. A test that hangs aborts after 60 s instead of stalling the run.
template <typename F>
auto run(F&& make, int threads = 1) {
    using T = typename std::invoke_result_t<F&>::value_type;
    asio::io_context io(threads);
    auto strand = asio::make_strand(io);
    asio::steady_timer watchdog(strand, 60s);
    watchdog.async_wait([](const boost::system::error_code& ec) {
        if (ec) return;
        std::fprintf(stderr, "test coroutine did not finish within 60 s\n");
        std::abort();
    });
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(strand, make(), [&](std::exception_ptr e) {
            error = e;
            watchdog.cancel();
        });
    } else {
        asio::co_spawn(strand, make(), [&](std::exception_ptr e, T value) {
            error = e;
            result = std::move(value);
            watchdog.cancel();
        });
    }
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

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

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vornish-pty-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str(const std::string& rel = "") const {
        return rel.empty() ? path_.string() : (path_ / rel).string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace vornish::pty::test
