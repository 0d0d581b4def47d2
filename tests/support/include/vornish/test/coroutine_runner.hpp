#pragma once
// Running a test's coroutine to its end on a real io_context, with a
// watchdog for tests that hang.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace vornish::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine `make` returns on a strand of an io_context served by
// `threads` threads until it and everything it started have finished, and
// returns its result. `make` is handed the io_context's executor when it
// takes one. A test that hangs aborts after 60 s instead of stalling the run.
template <typename F>
auto run(F&& make, int threads = 1) {
    asio::io_context io(threads);
    auto start = [&] {
        if constexpr (std::is_invocable_v<F&, asio::any_io_executor>)
            return make(asio::any_io_executor(io.get_executor()));
        else
            return make();
    };
    using T = typename decltype(start())::value_type;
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
        asio::co_spawn(strand, start(), [&](std::exception_ptr e) {
            error = e;
            watchdog.cancel();
        });
    } else {
        asio::co_spawn(strand, start(), [&](std::exception_ptr e, T value) {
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

// Waits `d` on the calling coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vornish::test
