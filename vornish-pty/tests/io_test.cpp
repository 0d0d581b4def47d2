// Output, input, resizing, ending and reaping a child on a real terminal.

#include "support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace vornish::pty::test {
namespace {

using Clock = std::chrono::steady_clock;

bool still_running(pid_t pid) {
    // WNOWAIT leaves an ended child waitable, so the handle can still collect its status. With
    // WNOHANG the call also returns 0 when nothing has ended, and then si_pid stays 0.
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == 0;
}

// The end of the output is told by the absence of a chunk, so an empty chunk would be ambiguous.
void expect_chunk_bounds(const std::vector<Chunk>& chunks) {
    for (const auto& c : chunks) {
        EXPECT_GE(c.size(), 1u);
        EXPECT_LE(c.size(), kChunkMax);
    }
}

// An exit status comes through unchanged up to 255, while death by a signal gives 1, not the
// shell's 128 plus the signal number. The core limit of 0 keeps the SIGSEGV case from leaving a
// core file.
TEST(Exit, CodesOfExitsAndSignals) {
    struct Case {
        const char* script;
        std::int32_t code;
    } cases[] = {
        {"exit 0", 0},        {"exit 3", 3},        {"exit 255", 255},
        {"kill -TERM $$", 1}, {"kill -KILL $$", 1}, {"ulimit -c 0; kill -SEGV $$", 1},
        {"kill -HUP $$", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = run_to_end(sh(c.script));
        EXPECT_EQ(out.code, c.code);
        EXPECT_TRUE(out.chunks.empty()) << "a silent child gives no chunk: " << out.text;
    }
}

TEST(Output, LargeWriteArrivesInBoundedChunksInOrder) {
    TempDir dir;
    std::string pattern(20000, '\0');
    // The fixed seed gives the same text on each run, and the irregular sequence makes a lost or
    // swapped piece show up.
    std::uint32_t x = 12345;
    for (auto& c : pattern) {
        x = x * 1103515245u + 12345u;
        // Letters only: the terminal would turn a newline into CR LF and change the text. The
        // higher bits are used because the low bits of such a generator repeat after a few steps.
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    std::ofstream(dir.str("pattern"), std::ios::binary) << pattern;

    // One write(2) of all 20,000 bytes.
    auto out = run_to_end(SpawnSpec{
        "dd", {"if=" + dir.str("pattern"), "bs=20000", "count=1", "status=none"}, "/", {}});
    EXPECT_EQ(out.code, 0);
    expect_chunk_bounds(out.chunks);
    EXPECT_GE(out.chunks.size(), 3u);
    EXPECT_EQ(out.text, pattern);
}

TEST(Output, UnreadOutputHoldsTheChildBackAndIsNotLost) {
    std::string expect;
    // The numbers take 1,088,895 digits and 200,000 newlines, 1,288,895 bytes in all.
    for (int i = 1; i <= 200000; ++i) expect += std::to_string(i) + "\n";

    const SpawnSpec spec{"seq", {"1", "200000"}, "/", {}};
    auto out = run(
        [&]() -> asio::awaitable<Outcome> {
            auto h = spawn_here(co_await asio::this_coro::executor, spec);
            if (!h) co_return Outcome{};
            co_await sleep_for(300ms);
            // Far more than the terminal buffers: the child waits for the owner to read.
            EXPECT_TRUE(still_running(h->pid()));
            co_return co_await collect(*h);
        },
        4);
    EXPECT_EQ(out.code, 0);
    expect_chunk_bounds(out.chunks);
    // The terminal puts a carriage return before each newline, which the expected text lacks.
    std::string text;
    for (char c : out.text)
        if (c != '\r') text.push_back(c);
    EXPECT_EQ(text.size(), expect.size());
    // Compared as a bool so that a failure does not print two texts of over a megabyte.
    EXPECT_TRUE(text == expect) << "output lost or reordered";
}

TEST(Input, QueuedWithoutBlockingAndDeliveredInOrder) {
    std::string data(1 << 20, '\0');
    // The characters run from 'A' to 'z'. The i / 4096 term shifts the sequence between blocks:
    // byte 0 is 'A' and byte 4096 is 'V', so exchanged blocks would not look alike.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 58);
    const std::string ready = "ready\n";

    run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto h = spawn_here(
                ex, sh("stty raw -echo && echo ready && head -c " + std::to_string(data.size())));
            if (!h) co_return;
            std::string text;
            // "ready" comes after stty, so the input meets a raw terminal without echo. Raw mode
            // also leaves the newline bare, which is why exactly 6 bytes are cut off the front
            // later.
            EXPECT_TRUE(co_await read_until(*h, text, ready));

            h->write_input(data);
            // The terminal takes a few KiB at a time; the rest waits in the queue.
            EXPECT_GT(h->pending_input(), 0u);
            // The whole megabyte may still be queued at this point; more than that would mean
            // bytes counted twice.
            EXPECT_LT(h->pending_input(), data.size() + 1);

            // Output is read while the writer drains in the background.
            auto out = co_await collect(*h);
            EXPECT_EQ(out.code, 0);
            EXPECT_EQ(h->pending_input(), 0u);
            // A false error code means success: an empty queue drains without error even after the
            // child has ended.
            EXPECT_FALSE(co_await h->drain_input());
            // read_until may already have taken bytes past "ready", so both parts are joined
            // before the comparison.
            const std::string echoed = (text + out.text).substr(ready.size());
            EXPECT_EQ(echoed.size(), data.size());
            EXPECT_TRUE(echoed == data) << "input lost or reordered";
        },
        4);
}

TEST(Input, DrainWaitsAndKillDiscards) {
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("stty raw -echo; echo ready; sleep 30"));
        if (!h) co_return;
        std::string text;
        EXPECT_TRUE(co_await read_until(*h, text, "ready"));

        // Nobody reads: the terminal's buffer fills and the rest stays queued.
        h->write_input(std::string(256 * 1024, 'x'));
        co_await sleep_for(50ms);
        const std::size_t stuck = h->pending_input();
        // The terminal took less than 192 KiB of the 256 KiB, so the queue is really stuck and not
        // just slow.
        EXPECT_GT(stuck, 64u * 1024);
        // The argument is the number of bytes that may stay queued. With `stuck` bytes pending and
        // `stuck` allowed, there is nothing to wait for.
        EXPECT_FALSE(co_await h->drain_input(stuck)) << "already at the limit: at once";

        co_await h->kill();
        EXPECT_EQ(h->pending_input(), 0u);
        EXPECT_EQ(co_await h->wait(), 1);
        // Reading has to come to an end after the kill as well; a hang here would fail the test.
        while (co_await h->read_chunk()) {
        }
    });
}

// stty prints rows before columns, while Case and Size hold columns first: 80 by 24 shows as "24
// 80". The child's `read` holds back the second stty until the test sends a newline.
TEST(Resize, ChildSeesTheClampedSize) {
    struct Case {
        std::uint16_t cols, rows;
        const char* first;
        std::uint16_t new_cols, new_rows;
        const char* second;
        Size clamped;
    } cases[] = {
        {80, 24, "24 80", 132, 43, "43 132", {132, 43}},
        {0, 0, "1 1", 5000, 9000, "500 1000", {1000, 500}},
        {1000, 500, "500 1000", 1, 0, "1 1", {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        run([&]() -> asio::awaitable<void> {
            SpawnSpec spec = sh("stty size; read line; stty size");
            spec.cols = c.cols;
            spec.rows = c.rows;
            auto h = spawn_here(co_await asio::this_coro::executor, spec);
            if (!h) co_return;
            std::string text;
            // The first size has to arrive before the resize, or the child might print the new
            // size both times.
            EXPECT_TRUE(co_await read_until(*h, text, "\n")) << text;
            EXPECT_EQ(lines(text).front(), c.first);

            EXPECT_FALSE(h->resize(c.new_cols, c.new_rows));
            // The handle reports the size after clamping: 5000 by 9000 becomes 1000 by 500, which
            // the child prints as "500 1000".
            EXPECT_EQ(h->size(), c.clamped);
            // Sent after the resize, so the second stty cannot run too early.
            h->write_input("\n");
            auto out = co_await collect(*h);
            EXPECT_EQ(out.code, 0);
            EXPECT_EQ(lines(text + out.text).back(), c.second);
        });
    }
}

TEST(Kill, HangsUpFirstThenKills) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The trap handles the hang-up and the loop goes on, so this child ends only by the kill.
        // The short sleeps matter because a shell runs a trap once its current command is done.
        auto h = spawn_here(ex, sh("trap 'echo got-hup' HUP; echo ready; "
                                   "while :; do sleep 0.01; done"));
        if (!h) co_return;
        std::string text;
        // Once "ready" is out the trap is in place; a hang-up before that would end the shell at
        // once.
        EXPECT_TRUE(co_await read_until(*h, text, "ready"));
        const auto start = Clock::now();
        co_await h->kill();
        // Four 50 ms pauses between the five polls came before the kill.
        EXPECT_GE(Clock::now() - start, 195ms);
        auto out = co_await collect(*h);
        EXPECT_NE((text + out.text).find("got-hup"), std::string::npos) << text + out.text;
        // The trap survived the hang-up, so this is the code for death by a signal.
        EXPECT_EQ(out.code, 1);
    });
}

TEST(Kill, ChildMayExitOnTheHangUpWithItsOwnStatus) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("trap 'exit 7' HUP; echo ready; while :; do sleep 0.01; done"));
        if (!h) co_return;
        std::string text;
        EXPECT_TRUE(co_await read_until(*h, text, "ready"));
        co_await h->kill();
        auto out = co_await collect(*h);
        // The shell left on the hang-up by its own exit, so its status 7 is kept and not replaced
        // by the 1 of a killed child.
        EXPECT_EQ(out.code, 7);
    });
}

TEST(Kill, AfterTheChildEndedChangesNothing) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("exit 5"));
        if (!h) co_return;
        // Reads to the end of the output first, so the kill below comes after the child has closed
        // its terminal.
        while (co_await h->read_chunk()) {
        }
        co_await h->kill();
        EXPECT_EQ(co_await h->wait(), 5);
        co_await h->kill();
        EXPECT_EQ(co_await h->wait(), 5) << "the code is kept";
    });
}

TEST(Lifetime, DestroyingTheHandleEndsWhatIsOutstanding) {
    // Kept outside the coroutine because the child is reaped after the handle is gone.
    pid_t pid = -1;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("stty raw -echo; echo ready; sleep 30"));
        if (!h) co_return;
        pid = h->pid();
        std::string text;
        EXPECT_TRUE(co_await read_until(*h, text, "ready"));
        // The outer optional tells whether the coroutine finished, the inner one whether it
        // brought a chunk. Without the two levels, a read that hangs would look like one that
        // ended empty.
        std::optional<std::optional<Chunk>> read;
        std::optional<std::int32_t> waited;
        std::optional<std::error_code> drained;
        // The child does not read, so a part of this stays queued and keeps the drain below
        // waiting.
        h->write_input(std::string(256 * 1024, 'x'));
        asio::co_spawn(ex, h->read_chunk(),
                       [&](std::exception_ptr, std::optional<Chunk> c) { read = std::move(c); });
        asio::co_spawn(ex, h->wait(),
                       [&](std::exception_ptr, std::int32_t code) { waited = code; });
        asio::co_spawn(ex, h->drain_input(),
                       [&](std::exception_ptr, std::error_code ec) { drained = ec; });
        // Gives the three coroutines time to start and suspend, so that the reset finds them
        // pending. The second pause lets their completions run.
        co_await sleep_for(50ms);
        h.reset();
        co_await sleep_for(50ms);
        EXPECT_TRUE(read && !*read) << "a pending read ends with no chunk";
        // The handle went before the child's status was known, which the wait reports as -1.
        EXPECT_EQ(waited, -1);
        // Here the drain must give an error, since the queued bytes were not delivered.
        EXPECT_TRUE(drained && *drained);
    });
    // The child is left to the terminal's hang-up; reap it here.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(Lifetime, CancelledReadLeavesTheOutputFlowing) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h = spawn_here(ex, sh("read line; echo \"got $line\""));
        if (!h) co_return;
        asio::cancellation_signal cancel;
        std::optional<std::optional<Chunk>> first;
        asio::co_spawn(ex, h->read_chunk(),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr, std::optional<Chunk> c) {
                               first = std::move(c);
                           }));
        // The child prints nothing until it gets a line, so the read is still pending when the
        // cancellation comes.
        co_await sleep_for(20ms);
        cancel.emit(asio::cancellation_type::terminal);
        co_await sleep_for(20ms);
        EXPECT_TRUE(first && !*first);

        h->write_input("abc\n");
        auto out = co_await collect(*h);
        // The terminal still echoes, so the output also holds the typed "abc"; hence a search and
        // not a comparison of the whole text.
        EXPECT_NE(out.text.find("got abc"), std::string::npos) << out.text;
        EXPECT_EQ(out.code, 0);
    });
}

// The reader and the handle take turns on one terminal: a read bounded by a
// quiet spell gives up without taking anything, and what comes after it is
// read by the handle, whole and in order.
TEST(Output, AReaderThatGoesQuietLeavesTheRestToTheHandle) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto h =
            spawn_here(ex, sh("printf first; sleep 0.3; printf second; sleep 0.3; printf third"));
        if (!h) co_return;
        std::error_code ec;
        auto reader = h->open_reader(ex, ec);
        if (!reader) {
            ADD_FAILURE() << ec.message();
            co_return;
        }
        std::string text;
        // printf writes no newline, so the terminal adds no carriage return and the text compares
        // exactly.
        auto first = co_await reader->read_chunk(1s);
        if (first.chunk) text.append(first.chunk->begin(), first.chunk->end());
        EXPECT_EQ(text, "first");
        // These 50 ms fall within the 300 ms pause after "first", so the read times out. `quiet`
        // sets that apart from the end of the output, which also brings no chunk.
        auto quiet = co_await reader->read_chunk(50ms);
        EXPECT_TRUE(quiet.quiet);
        EXPECT_FALSE(quiet.chunk);

        const bool found = co_await read_until(*h, text, "second");
        EXPECT_TRUE(found) << text;
        // Two seconds outlast the pause before "third", so this read gets the text and does not go
        // quiet.
        auto more = co_await reader->read_chunk(2s);
        EXPECT_FALSE(more.quiet);
        if (more.chunk) text.append(more.chunk->begin(), more.chunk->end());
        EXPECT_EQ(text, "firstsecondthird");
        reader->close();
        EXPECT_EQ(co_await h->wait(), 0);
    });
}

}  // namespace
}  // namespace vornish::pty::test
