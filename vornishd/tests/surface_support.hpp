#pragma once
// Helpers for the surface and output bridge tests: real children on real
// pseudo-terminals, driven from a coroutine on a small multi-threaded
// io_context.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"
#include "surface/surface.hpp"
#include "vornish/test/coroutine_runner.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon::test {

using namespace std::chrono_literals;

// Generous: only a broken surface takes this long.
inline constexpr auto kPatience = 20s;

using vornish::test::sleep_for;
using vornish::test::TempDir;

// Runs `make(ex)` on three threads, as the daemon's surfaces run, until it
// and everything it started have finished.
template <typename F>
void run(F&& make) {
    vornish::test::run(std::forward<F>(make), 3);
}

// A surface started from a spec, with its own exit and state channels; its
// output is read from `handle.output`.
struct TestSurface {
    SurfaceHandle handle;
    Receiver<server_msg::Exit> exits;
    Receiver<server_msg::State> states;
};

inline proto::SurfaceSpec shell_spec(std::string script, std::uint16_t cols = 80,
                                     std::uint16_t rows = 24) {
    proto::SurfaceSpec spec;
    spec.command = "sh";
    spec.args = {"-c", std::move(script)};
    spec.cwd = "/";
    spec.cols = cols;
    spec.rows = rows;
    return spec;
}

inline TestSurface start_surface(asio::any_io_executor ex, const proto::SurfaceSpec& spec,
                                 bool agent_hooks = false, EnvPairs env = {},
                                 asio::any_io_executor reader_ex = {}) {
    auto [exit_tx, exit_rx] = make_queue<server_msg::Exit>(ex, kUnbounded);
    auto [state_tx, state_rx] = make_queue<server_msg::State>(ex, kUnbounded);
    auto handle = spawn_from_spec("s_1", "w_1", spec, std::move(env), agent_hooks, ex,
                                  std::move(exit_tx), std::move(state_tx), std::move(reader_ex));
    return TestSurface{std::move(handle), std::move(exit_rx), std::move(state_rx)};
}

// Polls `try_recv` until an item comes, the queue closes or the patience ends.
template <class T>
asio::awaitable<std::optional<T>> recv_within(Receiver<T>& rx,
                                              std::chrono::milliseconds limit = kPatience) {
    const auto until = Clock::now() + limit;
    for (;;) {
        bool closed = false;
        auto v = rx.try_recv(closed);
        if (v || closed || Clock::now() >= until) co_return v;
        co_await sleep_for(2ms);
    }
}

// The exit code, or a value no surface sends when none came in time.
inline asio::awaitable<std::int32_t> exit_code(TestSurface& s) {
    auto exit = co_await recv_within(s.exits);
    if (!exit) co_return -1000;
    EXPECT_EQ(exit->surface_id, "s_1");
    co_return exit->code;
}

// The next item of the surface's output; none when it ended or nothing came
// in time.
inline asio::awaitable<std::optional<SurfaceOutput>> next_item(
    OutputReader& rx, std::chrono::milliseconds limit = kPatience) {
    const auto until = Clock::now() + limit;
    for (;;) {
        bool closed = false;
        if (auto item = rx.try_recv(closed)) co_return item;
        if (closed || Clock::now() >= until) co_return std::nullopt;
        co_await sleep_for(2ms);
    }
}

// The next batch; null when the stream ended or nothing came in time. An
// attach answer on the way is a failure unless `answers` counts it.
inline asio::awaitable<Batch> next_batch(OutputReader& rx, int* answers = nullptr,
                                         std::chrono::milliseconds limit = kPatience) {
    for (;;) {
        auto item = co_await next_item(rx, limit);
        if (!item) co_return nullptr;
        if (auto* b = std::get_if<Batch>(&*item)) co_return std::move(*b);
        if (answers)
            ++*answers;
        else
            ADD_FAILURE() << "an attach answer nobody asked for";
    }
}

inline void append(std::string& text, const Batch& b) {
    text.append(b->begin(), b->end());
}

// Reads batches until `text` holds `needle`; a failure when the stream ended
// or nothing came in time.
inline asio::awaitable<void> read_until(OutputReader& rx, std::string& text,
                                        const std::string& needle, int* answers = nullptr) {
    while (text.find(needle) == std::string::npos) {
        auto b = co_await next_batch(rx, answers);
        if (!b) {
            ADD_FAILURE() << "no \"" << needle << "\" in: " << text;
            co_return;
        }
        append(text, b);
    }
}

// Every batch until the stream ends.
inline asio::awaitable<std::vector<Batch>> all_batches(OutputReader& rx) {
    std::vector<Batch> out;
    for (;;) {
        Batch b = co_await next_batch(rx);
        if (!b) co_return out;
        out.push_back(std::move(b));
    }
}

inline std::string joined(const std::vector<Batch>& batches) {
    std::string text;
    for (const auto& b : batches) append(text, b);
    return text;
}

// False when the surface's queue is closed. Input goes the router's way.
inline asio::awaitable<bool> try_send(TestSurface& s, SurfaceMsg msg) {
    if (auto* in = std::get_if<surface_msg::Input>(&msg))
        co_return send_input(s.handle, std::move(in->bytes));
    co_return send_to_surface(s.handle, std::move(msg));
}

// A failure when the surface's queue is closed.
inline asio::awaitable<void> send(TestSurface& s, SurfaceMsg msg) {
    const bool sent = co_await try_send(s, std::move(msg));
    if (!sent) ADD_FAILURE() << "the surface's queue is closed";
}

inline SurfaceMsg attach_msg() {
    surface_msg::Attach m;
    m.request.id = 1;
    m.request.surface_id = "s_1";
    return m;
}

// Reads the output up to the answer to an attach, dropping the batches
// before it: the answer's screen, or none when there was none or the output
// ended first.
inline asio::awaitable<std::optional<core::Snapshot>> attach_answer(TestSurface& s) {
    for (;;) {
        auto item = co_await next_item(s.handle.output);
        if (!item) {
            ADD_FAILURE() << "the output ended without an answer";
            co_return std::nullopt;
        }
        if (auto* a = std::get_if<server_msg::Attached>(&*item)) {
            EXPECT_EQ(a->id, 1u);
            EXPECT_EQ(a->surface_id, "s_1");
            co_return std::move(a->snapshot);
        }
    }
}

// Attaches: the screen, after which the output holds what it lacks.
inline asio::awaitable<std::optional<core::Snapshot>> attach(TestSurface& s) {
    SurfaceMsg msg = attach_msg();
    co_await send(s, std::move(msg));
    auto a = co_await attach_answer(s);
    co_return a;
}

inline SurfaceMsg input_msg(const std::string& text) {
    return surface_msg::Input{Bytes(text.begin(), text.end())};
}

inline asio::awaitable<void> input(TestSurface& s, const std::string& text) {
    SurfaceMsg msg = input_msg(text);
    co_await send(s, std::move(msg));
}

inline asio::awaitable<void> resize(TestSurface& s, std::uint16_t cols, std::uint16_t rows) {
    SurfaceMsg msg = surface_msg::Resize{cols, rows};
    co_await send(s, std::move(msg));
}

inline asio::awaitable<void> kill(TestSurface& s) {
    SurfaceMsg msg = surface_msg::Kill{};
    co_await send(s, std::move(msg));
}

// Terminal output without the carriage returns the terminal adds.
inline std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

}  // namespace vornish::daemon::test
