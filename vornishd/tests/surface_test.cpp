// The surface task on real shells and real pseudo-terminals: when and at what
// size the process starts, what happens before that, exit codes, output
// batching, attach ordering, query answers and prompt states.
//
// co_await stays out of assertion macros: their temporaries and a co_await in
// one expression are a known way to miscompile coroutines with this compiler.
#include <boost/asio/detached.hpp>
#include <fstream>

#include <atomic>
#include <regex>

#include "surface_support.hpp"
#include "vornish/core/snapshot.hpp"

namespace vornish::daemon::test {
namespace {

using proto::SurfaceState;

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                              \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

// A loop for surfaces and one for reading their terminals, each on its own
// thread, as in the daemon; they run until the end of the scope.
struct DaemonLoops {
    asio::io_context surfaces{1}, readers{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_surfaces =
        asio::make_work_guard(surfaces);
    asio::executor_work_guard<asio::io_context::executor_type> keep_readers =
        asio::make_work_guard(readers);
    std::thread surface_thread{[this] { surfaces.run(); }};
    std::thread reader_thread{[this] { readers.run(); }};
    ~DaemonLoops() {
        keep_surfaces.reset();
        keep_readers.reset();
        surface_thread.join();
        reader_thread.join();
    }
};

TEST(SurfaceStart, FirstResizeGivesTheStartSize) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("stty size", 80, 24));
        auto& rx = s.handle.output;
        co_await resize(s, 120, 40);
        std::string text;
        co_await read_until(rx, text, "40 120");
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

TEST(SurfaceStart, WithoutResizeStartsAtTheSpecSizeAfterTheDelay) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        const auto created = Clock::now();
        auto s = start_surface(ex, shell_spec("stty size; read line; stty size", 100, 30));
        auto& rx = s.handle.output;
        std::string text;
        co_await read_until(rx, text, "30 100");
        EXPECT_GE(Clock::now() - created, kStartDelay);

        // From now on a Resize resizes the running terminal.
        co_await resize(s, 90, 20);
        co_await input(s, "\n");
        co_await read_until(rx, text, "20 90");
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

TEST(SurfaceStart, InputBeforeTheStartReachesTheChildInOrder) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec(R"(read a; read b; echo "got:$a,$b")"));
        auto& rx = s.handle.output;
        co_await input(s, "one\n");
        co_await input(s, "two\n");
        co_await resize(s, 80, 24);
        std::string text;
        co_await read_until(rx, text, "got:one,two");
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

TEST(SurfaceStart, BeforeTheStartAttachShowsABlankScreenAndKillStartsNothing) {
    TempDir dir;
    const std::string marker = dir.str("started");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("touch '" + marker + "'", 30, 5));
        co_await input(s, "dropped\n");
        auto a = co_await attach(s);
        CO_ASSERT(a);
        const core::GridSurface blank(30, 5);
        EXPECT_EQ(a->text, core::snapshot_ansi(blank).text);
        EXPECT_EQ(a->cols, 30);
        EXPECT_EQ(a->rows, 5);
        EXPECT_EQ(a->cursor_row, 1);
        EXPECT_EQ(a->cursor_col, 1);

        co_await kill(s);
        // An attach behind the kill, when it still gets in, is answered
        // without a screen.
        SurfaceMsg late = attach_msg();
        const bool queued = co_await try_send(s, std::move(late));
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, kExitKilledBeforeStart);
        if (queued) {
            auto refused = co_await next_item(s.handle.output);
            CO_ASSERT(refused);
            auto* answer = std::get_if<server_msg::Attached>(&*refused);
            CO_ASSERT(answer);
            EXPECT_FALSE(answer->snapshot);
        }
        const Batch none = co_await next_batch(s.handle.output);
        EXPECT_EQ(none, nullptr) << "the stream ends without output";
        const bool sent = co_await try_send(s, input_msg("late\n"));
        EXPECT_FALSE(sent) << "the queue is closed";

        co_await sleep_for(2 * kStartDelay);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "no process may have run";
    });
}

TEST(SurfaceExit, ProcessesThatCannotStartEndWith127) {
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"missing command", "/nonexistent/vornish-no-such-program"},
        {"NUL in the command", std::string("sh\0-c", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto spec = shell_spec("exit 0");
            spec.command = c.command;
            auto s = start_surface(ex, spec);
            auto& rx = s.handle.output;
            co_await resize(s, 80, 24);
            const auto code = co_await exit_code(s);
            EXPECT_EQ(code, kExitSpawnFailed);
            const Batch none = co_await next_batch(rx);
            EXPECT_EQ(none, nullptr);
        });
    }
}

TEST(SurfaceExit, RemainingOutputIsPublishedBeforeTheChildsOwnCode) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("printf 'last words'; exit 3"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 3);

        // Taken without waiting: all of it was published before the exit.
        std::string text;
        bool closed = false;
        while (auto item = rx.try_recv(closed)) append(text, std::get<Batch>(*item));
        EXPECT_EQ(text, "last words");
    });
}

TEST(SurfaceExit, KillEndsARunningShellAndClosesEverything) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        proto::SurfaceSpec spec = shell_spec("");
        spec.args.clear();  // an interactive shell
        auto s = start_surface(ex, spec);
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        co_await input(s, "echo ready-$((40+2))\n");
        std::string text;
        co_await read_until(rx, text, "ready-42");

        co_await kill(s);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 1) << "ended by a signal";
        const auto rest = co_await all_batches(rx);  // ends: the stream is closed
        (void)rest;
        const bool sent = co_await try_send(s, input_msg("echo late\n"));
        EXPECT_FALSE(sent) << "the queue is closed";
    });
}

TEST(SurfaceOutput, ATrickleIsFlushedOnItsOwnAfterTheDelay) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("printf 0123456789; sleep 0.5; printf later"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        const auto batches = co_await all_batches(rx);
        CO_ASSERT(batches.size() == 2);
        EXPECT_EQ(std::string(batches[0]->begin(), batches[0]->end()), "0123456789");
        EXPECT_EQ(std::string(batches[1]->begin(), batches[1]->end()), "later");
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

// A byte at a time from a shell loop, each its own write: however it is
// scheduled, batches are at least the delay apart, so their number is
// bounded by the time the whole output took (and one more at its end).
TEST(SurfaceOutput, ATrickleIsFlushedAtMostOncePerDelay) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("i=0; while [ $i -lt 2000 ]; do printf x; j=0; "
                                              "while [ $j -lt 20 ]; do j=$((j+1)); done; "
                                              "i=$((i+1)); done"));
        auto& rx = s.handle.output;
        const auto t0 = Clock::now();
        co_await resize(s, 80, 24);
        const auto batches = co_await all_batches(rx);
        const auto took = Clock::now() - t0;
        EXPECT_EQ(joined(batches), std::string(2000, 'x'));
        EXPECT_LE(batches.size(), static_cast<std::size_t>(took / kFlushDelay) + 2)
            << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

TEST(SurfaceOutput, ABurstIsFlushedAtTheSizeThreshold) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("head -c 400000 /dev/zero | tr '\\0' x"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        const auto batches = co_await all_batches(rx);
        std::size_t largest = 0;
        for (const auto& b : batches) {
            EXPECT_GE(b->size(), 1u);
            // The threshold is tested after each chunk of at most 8192 bytes.
            EXPECT_LE(b->size(), kFlushBytes - 1 + 8192);
            largest = std::max(largest, b->size());
        }
        EXPECT_GE(largest, kFlushBytes) << "chunks are gathered, not published one by one";
        EXPECT_EQ(joined(batches), std::string(400000, 'x'));
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

// Two surfaces share one loop, their terminals read on another, as in the
// daemon. One floods output that is slow to draw: filling the 80x24 screen
// costs the grid far more than reading the seven bytes, so its chunk queue
// never runs dry. The other must still start, take input and publish.
TEST(SurfaceOutput, AFloodLeavesTheOtherSurfacesOfItsLoopRunning) {
    DaemonLoops loops;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        (void)ex;
        auto flood =
            start_surface(loops.surfaces.get_executor(), shell_spec("yes \"$(printf '\\033#8')\""),
                          false, {}, loops.readers.get_executor());
        auto& flood_rx = flood.handle.output;
        co_await resize(flood, 80, 24);
        auto first = co_await next_batch(flood_rx);
        CO_ASSERT(first);  // the flood is under way

        auto quiet =
            start_surface(loops.surfaces.get_executor(), shell_spec("read x; echo pong-$x"), false,
                          {}, loops.readers.get_executor());
        auto& rx = quiet.handle.output;
        co_await resize(quiet, 80, 24);
        co_await input(quiet, "7\n");
        std::string text;
        co_await read_until(rx, text, "pong-7");
        const auto quiet_code = co_await exit_code(quiet);
        EXPECT_EQ(quiet_code, 0);

        co_await kill(flood);
        const auto code = co_await exit_code(flood);
        EXPECT_NE(code, -1000) << "the flood did not end";
    });
}

// Reading moves to the reader's loop for a burst and back after a quiet
// spell; across every move the output arrives whole and in order.
TEST(SurfaceOutput, BurstsAndQuietSpellsArriveWholeAndInOrder) {
    DaemonLoops loops;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        (void)ex;
        // Each round: a burst of numbered lines well past the size that moves
        // reading, a quiet spell, then a lone line read on the task's loop.
        auto s = start_surface(loops.surfaces.get_executor(),
                               shell_spec("for r in 1 2 3 4 5 6; do seq -f \"$r:%g\" 1 6000; "
                                          "sleep 0.05; echo \"lone $r\"; sleep 0.03; done"),
                               false, {}, loops.readers.get_executor());
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        const auto batches = co_await all_batches(rx);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
        std::string expect;
        for (int r = 1; r <= 6; ++r) {
            for (int i = 1; i <= 6000; ++i)
                expect += std::to_string(r) + ":" + std::to_string(i) + "\n";
            expect += "lone " + std::to_string(r) + "\n";
        }
        EXPECT_EQ(without_cr(joined(batches)), expect);
    });
}

// The screen's text up to the cursor, from a snapshot of a screen that has
// not scrolled.
std::string text_before_cursor(const core::Snapshot& snap) {
    static const std::regex csi("\x1b\\[[0-9;?]*[A-Za-z]");
    const std::string plain = std::regex_replace(snap.text, csi, "");
    std::vector<std::string> rows;
    for (std::size_t at = 0;;) {
        auto end = plain.find("\r\n", at);
        if (end == std::string::npos) break;
        rows.push_back(plain.substr(at, end - at));
        at = end + 2;
    }
    std::string out;
    for (std::size_t r = 0; r + 1 < snap.cursor_row && r < rows.size(); ++r) {
        std::string row = rows[r];
        row.erase(row.find_last_not_of(' ') + 1);
        out += row + "\n";
    }
    // The cursor's own line keeps its blanks: they may be written output.
    if (snap.cursor_row <= rows.size())
        out += rows[snap.cursor_row - 1].substr(0, snap.cursor_col - 1);
    return out;
}

TEST(SurfaceAttach, SnapshotAndLaterBatchesHoldEveryLineExactlyOnce) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Lines in small groups, so the attach lands while output flows.
        auto s = start_surface(
            ex, shell_spec("i=1; while [ $i -le 300 ]; do echo \"line $i\"; i=$((i+1)); "
                           "[ $((i % 10)) = 0 ] && sleep 0.01; done; true",
                           40, 500));
        auto& rx = s.handle.output;
        co_await resize(s, 40, 500);
        std::string seen;
        co_await read_until(rx, seen, "line 50\r\n");

        auto a = co_await attach(s);
        CO_ASSERT(a);
        const auto batches = co_await all_batches(rx);
        const std::string later = joined(batches);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);

        std::string expect;
        for (int i = 1; i <= 300; ++i) expect += "line " + std::to_string(i) + "\n";
        EXPECT_EQ(text_before_cursor(*a) + without_cr(later), expect);
        EXPECT_NE(later.find("line 300"), std::string::npos) << "attached in the middle";
    });
}

TEST(SurfaceQueries, ACursorPositionQueryIsAnsweredOnTheTerminal) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s =
            start_surface(ex, shell_spec(R"(stty -icanon -echo min 1; printf '\033[6n'; )"
                                         R"(r=$(head -c 6); printf 'got=%s\n' "$r" | cat -v)"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        std::string text;
        co_await read_until(rx, text, "got=^[[1;1R");
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

TEST(SurfaceStates, PromptMarksAndTheFallbackScanner) {
    const std::string A = R"(\033]133;A\007)", C = R"(\033]133;C\007)", D = R"(\033]133;D\007)";
    struct Case {
        const char* name;
        std::string script;
        bool agent_hooks;
        std::vector<SurfaceState> expect;
    } cases[] = {
        {"A then C", "printf '" + A + C + C + "'", false, {SurfaceState::Work}},
        {"C, D, A",
         "printf '" + C + D + A + "'",
         false,
         {SurfaceState::Work, SurfaceState::Done, SurfaceState::Idle}},
        {"a question without marks", "printf 'Continue? (y/n)'", false, {SurfaceState::Wait}},
        {"a question after a mark in an earlier batch",
         "printf '" + C + "'; sleep 0.3; printf 'Continue? (y/n)'",
         false,
         {SurfaceState::Work}},
        {"a question on an agent with hooks", "printf 'Continue? (y/n)'", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto s = start_surface(ex, shell_spec(c.script), c.agent_hooks);
            // The fallback scanner reads the bottom lines: keep the text there.
            co_await resize(s, 80, 5);
            const auto code = co_await exit_code(s);
            EXPECT_EQ(code, 0);
            // Every state was sent before the exit.
            std::vector<SurfaceState> got;
            bool closed = false;
            while (auto st = s.states.try_recv(closed)) {
                EXPECT_EQ(st->surface_id, "s_1");
                got.push_back(st->state);
            }
            EXPECT_EQ(got, c.expect);
        });
    }
}

// A child that does not read its input holds no message back: the attach is
// answered while the input waits, and the backlog the router refuses more
// by stays over the limit until the child reads.
TEST(SurfaceInput, AHugeInputBacklogHoldsNoMessage) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("stty raw -echo; echo ready; sleep 1; echo more; "
                                              "sleep 1; cat >/dev/null"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        std::string text;
        co_await read_until(rx, text, "ready");

        // More than the backlog limit, for a child that does not read yet.
        const std::size_t flood_size = kInputBacklog + (1u << 20);
        auto& backlog = *s.handle.backlog;
        SurfaceMsg flood = surface_msg::Input{Bytes(flood_size, 'a')};
        co_await send(s, std::move(flood));
        SurfaceMsg msg = attach_msg();
        co_await send(s, std::move(msg));

        int answers = 0;
        co_await read_until(rx, text, "more", &answers);  // output goes on
        EXPECT_EQ(answers, 1) << "the attach is answered while the input waits";
        EXPECT_GT(backlog.total(), kInputBacklog) << "the child has not read yet";
        EXPECT_EQ(backlog.queued.load(), 0u) << "the message itself was taken";

        const auto until = Clock::now() + kPatience;
        while (backlog.total() > 0 && Clock::now() < until) co_await sleep_for(5ms);
        EXPECT_EQ(backlog.total(), 0u) << "reported drained once the child has read it";

        co_await kill(s);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 1);
    });
}

// A kill reaches a child that never reads, however much input waits for it.
TEST(SurfaceInput, KillEndsAChildThatNeverReads) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("stty raw -echo; echo ready; exec sleep 1000"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        std::string text;
        co_await read_until(rx, text, "ready");
        for (int i = 0; i < 3; ++i) {
            SurfaceMsg flood = surface_msg::Input{Bytes(kInputBacklog, 'a')};
            co_await send(s, std::move(flood));
        }
        co_await kill(s);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 1);
    });
}

// Keys written straight to the terminal and pastes that fill it up and go
// through the task mix, with a child that reads slowly: it gets every byte
// in the order sent.
TEST(SurfaceInput, KeysAndPastesReachTheChildInTheOrderSent) {
    TempDir dir;
    const std::string got = dir.str("got");
    std::string sent;
    for (int i = 0; i < 300; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        sent.append(i % 25 == 0 ? 20000 : 1 + i % 3, c);
    }
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(
            ex, shell_spec("stty raw -echo; echo ready; head -c " + std::to_string(sent.size()) +
                           " | dd bs=512 " + "2>/dev/null > '" + got + "'; echo done"));
        auto& rx = s.handle.output;
        co_await resize(s, 80, 24);
        std::string text;
        co_await read_until(rx, text, "ready");
        std::size_t at = 0;
        for (int i = 0; i < 300; ++i) {
            const std::size_t n = i % 25 == 0 ? 20000 : 1 + i % 3;
            co_await input(s, sent.substr(at, n));
            at += n;
            if (i % 7 == 0) co_await sleep_for(1ms);  // now and then the child catches up
        }
        co_await read_until(rx, text, "done");
        std::ifstream in(got, std::ios::binary);
        const std::string received((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent) << "the bytes came in another order";
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0);
    });
}

// The flush on its own: what it publishes and what it hands back to write.
TEST(Flush, PublishesTheBatchAndReturnsTheAnswersToQueries) {
    asio::io_context io;
    auto [output, rx] = async::make_lagging<SurfaceOutput>(io.get_executor(), kOutputBacklog);
    auto [state_tx, state_rx] = make_queue<server_msg::State>(io.get_executor(), kUnbounded);
    OutputState s("s_1", 80, 24, false, output, std::move(state_tx));
    bool closed = false;

    EXPECT_TRUE(flush(s).empty());
    EXPECT_FALSE(rx.try_recv(closed)) << "nothing pending publishes nothing";

    const std::string batch = "ab\x1b[6n";
    s.pending.assign(batch.begin(), batch.end());
    const Bytes replies = flush(s);
    EXPECT_EQ(std::string(replies.begin(), replies.end()), "\x1b[1;3R");
    EXPECT_TRUE(s.pending.empty());
    auto item = rx.try_recv(closed);
    ASSERT_TRUE(item);
    const Batch published = std::get<Batch>(*item);
    EXPECT_EQ(std::string(published->begin(), published->end()), batch);
    EXPECT_EQ(state_rx.try_recv(closed), std::nullopt);
}

}  // namespace
}  // namespace vornish::daemon::test
