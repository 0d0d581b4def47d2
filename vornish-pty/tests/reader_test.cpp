// Reading a terminal's output on another thread than its owner's.

#include "support.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

namespace vornish::pty::test {
namespace {

// A second event loop on a thread of its own, like the daemon's reader loops.
struct OtherLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~OtherLoop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

// Reads with `reader` on its own executor until the output ends. With
// `recycle`, each chunk is scribbled over and handed back once read, as the
// surface task does, so stale bytes in a reused buffer would show.
std::future<std::string> read_all(std::shared_ptr<OutputReader> reader,
                                  std::atomic<std::size_t>& largest, bool recycle = false) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::co_spawn(
        reader->executor(),
        [reader, &largest, recycle]() -> asio::awaitable<std::string> {
            std::string text;
            while (auto chunk = co_await reader->read_chunk()) {
                if (chunk->size() > largest) largest = chunk->size();
                text.append(chunk->begin(), chunk->end());
                if (recycle) {
                    chunk->assign(kChunkMax, '#');
                    reader->recycle(std::move(*chunk));
                }
            }
            co_return text;
        },
        [done](std::exception_ptr, std::string text) { done->set_value(std::move(text)); });
    return result;
}

TEST(Reader, ReadsEverythingInOrderOnAnotherThreadWhileTheOwnerWrites) {
    for (const bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "buffers handed back" : "buffers kept");
        OtherLoop other;
        std::atomic<std::size_t> largest{0};
        const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string got;
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto h = spawn_here(ex, sh("read go; i=0; while [ $i -lt 4000 ]; do echo " + line +
                                       "; i=$((i+1)); done"));
            if (!h) co_return;
            std::error_code ec;
            auto reader = h->open_reader(other.io.get_executor(), ec);
            EXPECT_TRUE(reader) << ec.message();
            if (!reader) co_return;
            auto text = read_all(reader, largest, recycle);
            reader.reset();  // the reading coroutine keeps its own reference
            h->write_input("go\n");
            const std::int32_t code = co_await h->wait();
            EXPECT_EQ(code, 0);
            got = text.get();  // the output ends once the child has gone
        });
        auto got_lines = lines(got);
        ASSERT_EQ(got_lines.size(), 4001u);  // the echoed "go", then the lines
        EXPECT_EQ(got_lines.front(), "go");
        for (std::size_t i = 1; i < got_lines.size(); ++i) ASSERT_EQ(got_lines[i], line) << i;
        EXPECT_LE(largest.load(), kChunkMax);
    }
}

// Reads with `reader` until a quiet spell of `quiet`.
std::future<std::string> read_until_quiet(std::shared_ptr<OutputReader> reader,
                                          std::chrono::steady_clock::duration quiet) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::co_spawn(
        reader->executor(),
        [reader, quiet]() -> asio::awaitable<std::string> {
            std::string text;
            for (;;) {
                auto read = co_await reader->read_chunk(quiet);
                if (!read.chunk) break;
                text.append(read.chunk->begin(), read.chunk->end());
            }
            co_return text;
        },
        [done](std::exception_ptr, std::string text) { done->set_value(std::move(text)); });
    return result;
}

// While the reader has the output, the owner still writes, also more than the
// terminal takes at once; once the reader goes quiet the owner reads again.
TEST(Reader, TheOwnerWritesWhileTheReaderReadsAndReadsAgainAfter) {
    OtherLoop other;
    std::string seen, after;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("stty raw -echo; echo ready; sleep 0.3; head -c 200000 | wc -c; "
                                   "read x; echo got $x"));
        if (!h) co_return;
        EXPECT_TRUE(co_await read_until(*h, seen, "ready"));
        std::error_code ec;
        auto reader = h->open_reader(other.io.get_executor(), ec);
        EXPECT_TRUE(reader) << ec.message();
        if (!reader) co_return;
        auto text = read_until_quiet(reader, 500ms);
        h->read_elsewhere();
        h->write_input(std::string(200000, 'x'));
        EXPECT_FALSE(co_await h->drain_input());
        seen = text.get();  // what the child printed once it had it all
        h->write_input("end\n");
        EXPECT_TRUE(co_await read_until(*h, after, "got end"));
        reader->close();
        EXPECT_EQ(co_await h->wait(), 0);
    });
    EXPECT_NE(seen.find("200000"), std::string::npos) << seen;
    EXPECT_NE(after.find("got end"), std::string::npos) << after;
}

TEST(Reader, CloseEndsAnOutstandingReadAndReleasesTheTerminal) {
    OtherLoop other;
    std::atomic<std::size_t> largest{0};
    pid_t pid = -1;
    std::future<std::string> text;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("stty -echo; echo ready; exec sleep 30"));
        if (!h) co_return;
        pid = h->pid();
        std::string seen;
        EXPECT_TRUE(co_await read_until(*h, seen, "ready"));
        std::error_code ec;
        auto reader = h->open_reader(other.io.get_executor(), ec);
        EXPECT_TRUE(reader) << ec.message();
        if (!reader) co_return;
        text = read_all(reader, largest);  // waits: the child is silent now
        reader->close();
        reader.reset();
        h.reset();
    });
    ASSERT_TRUE(text.valid());
    EXPECT_EQ(text.get(), "");
    // With the owner's master and the reader's duplicate both closed, the
    // child's terminal hangs up, which ends it.
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

}  // namespace
}  // namespace vornish::pty::test
