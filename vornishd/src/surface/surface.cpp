#include "surface/surface.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "direct_output.hpp"
#include "surface/flush_schedule.hpp"
#include "vornish/core/snapshot.hpp"
#include "vornish/pty/pty.hpp"

namespace vornish::daemon {

namespace {

// Chunks read ahead of the task; while it takes none, reading stops and the
// terminal's own buffer holds the child back. A terminal read brings at most
// 4 KiB, so this is about 256 KiB: enough that a flood keeps the grid busy
// while the reader waits to be woken.
constexpr std::size_t kChunkQueue = 64;
// A batch is flushed once it reaches the threshold, at most one chunk past
// it: reserving that much means it never moves while it fills.
constexpr std::size_t kBatchRoom = kFlushBytes + pty::kChunkMax;
// Lines the fallback scanner looks at.
constexpr std::size_t kFallbackLines = 6;
// Reading follows the output rate. A quiet terminal is read by the task
// itself, so an echo reaches the grid without waking another thread; once
// this much has come in one burst (chunks less than the flush delay apart),
// reading moves to the reader's own loop, so the terminal is emptied while
// the grid works; after a spell this long without output it comes back.
constexpr std::size_t kBurstApart = kFlushBytes;
constexpr auto kQuietBack = 2 * kFlushDelay;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void send_state(OutputState& s, proto::SurfaceState state) {
    if (state == s.last_state) return;
    s.last_state = state;
    (void)s.states.try_send(server_msg::State{s.surface_id, state});  // router gone: dropped
}

// Puts an item on the surface's output, counted while it is on its way to
// the router so that no direct write passes it.
void put_output(OutputWriter& output, DirectOutput* direct, SurfaceOutput item, bool lossy) {
    if (direct == nullptr) {
        (void)output.send(std::move(item), lossy);  // the bridge gone: dropped
        return;
    }
    {
        std::lock_guard lk(direct->m);
        ++direct->pending;
    }
    const std::size_t before = output.let_go();
    const bool sent = output.send(std::move(item), lossy);
    // Items the output let go of never reach the router.
    const std::size_t gone = output.let_go() - before + (sent ? 0 : 1);
    if (gone > 0) {
        std::lock_guard lk(direct->m);
        direct->pending -= std::min(gone, direct->pending);
    }
}

void publish(OutputState& s) {
    if (s.direct && write_direct(*s.direct, s.surface_id, s.pending)) {
        s.pending.clear();
        return;
    }
    Batch batch;
    if (s.pending.size() * 4 < s.pending.capacity()) {
        // A small batch gets a buffer of its own size, so a bridge that lags
        // is not held to 16 KiB per trickled keystroke echo; the pending
        // buffer stays.
        batch = std::make_shared<const Bytes>(s.pending.begin(), s.pending.end());
        s.pending.clear();
    } else {
        batch = s.batches->share(s.batches, std::move(s.pending));
        s.pending = s.batches->take(kBatchRoom);
    }
    put_output(*s.output, s.direct.get(), SurfaceOutput{std::move(batch)}, true);
}

// Answers an attach with `screen` (none: refused), after every batch the
// screen holds and before the rest. Never dropped for lagging.
void answer(OutputWriter& output, DirectOutput* direct, surface_msg::Attach& m,
            std::optional<core::Snapshot> screen) {
    m.request.snapshot = std::move(screen);
    put_output(output, direct, SurfaceOutput{std::move(m.request)}, false);
}

// The surface's lifecycle, one stage after the other.
enum class Stage {
    Waiting,  // for the first size report, the start delay or a kill: input is kept
    Running,  // the process runs: messages, output chunks and flush deadlines are taken
    Failed,   // the process could not be started
    Exited,   // its output has ended: the last flush, then the process's own code
    Closing,  // killed, or nobody can send any more: the process is ended, then waited for
    Ended,    // the exit is reported and everything is let go
};

// Three coroutines on the surface's strand share the task: one takes the
// messages all along, and while the process runs one takes its output and
// one flushes at the schedule's deadline. run() follows the stages.
class SurfaceTask : public std::enable_shared_from_this<SurfaceTask> {
public:
    SurfaceTask(asio::any_io_executor ex, proto::SurfaceId id, StartData start,
                Receiver<SurfaceMsg> messages, OutputWriter output, ExitSender exits,
                StateSender states, bool agent_hooks, asio::any_io_executor reader_ex,
                std::shared_ptr<InputBacklog> backlog, std::shared_ptr<DirectOutput> direct)
        : ex_(ex),
          reader_ex_(reader_ex ? reader_ex : ex),
          id_(std::move(id)),
          start_(std::move(start)),
          messages_(std::move(messages)),
          output_(std::move(output)),
          exits_(std::move(exits)),
          states_(std::move(states)),
          agent_hooks_(agent_hooks),
          backlog_(backlog ? std::move(backlog) : std::make_shared<InputBacklog>()),
          direct_(std::move(direct)),
          changed_(std::make_shared<Signal>(ex)),
          deadline_(std::make_shared<Signal>(ex)) {}

    // The whole life of the surface; sends its one exit message last.
    asio::awaitable<void> run() {
        spawn(take_messages(shared_from_this()));
        std::int32_t code = -1;
        bool failed = false;
        try {
            code = co_await live();
        } catch (...) {
            failed = true;  // never let it escape a detached task
        }
        if (failed && pty_) {
            enter(Stage::Closing);
            try {
                co_await pty_->kill();
                code = co_await pty_->wait();
            } catch (...) {
                code = -1;
            }
        }
        enter(Stage::Ended);
        (void)exits_.try_send(server_msg::Exit{id_, code});  // router gone: dropped
        release();
    }

private:
    // The stages up to the exit code.
    asio::awaitable<std::int32_t> live() {
        // Waiting: the first size report starts the process (take_messages
        // does), or the start delay does; it runs from the task's start and
        // is never reset.
        const auto start_at = Clock::now() + kStartDelay;
        while (stage_ == Stage::Waiting) {
            const bool woken = co_await changed_->wait(start_at);
            if (!woken && stage_ == Stage::Waiting) start();
        }
        if (stage_ == Stage::Failed) co_return kExitSpawnFailed;
        if (!pty_) co_return kExitKilledBeforeStart;

        while (stage_ == Stage::Running) co_await changed_->wait();

        if (stage_ == Stage::Exited) {
            (void)flush(*out_);  // nobody is left to read answers
            const std::int32_t code = co_await pty_->wait();
            co_return code;
        }
        // Closing: pending output and input are dropped; the child is ended
        // before it is waited for.
        co_await pty_->kill();
        backlog_->pending.store(0, std::memory_order_relaxed);
        const std::int32_t code = co_await pty_->wait();
        co_return code;
    }

    void enter(Stage stage) {
        if (stage != Stage::Waiting && stage != Stage::Running) close_input();
        stage_ = stage;
        changed_->notify();
        deadline_->notify();
    }

    bool taking_messages() const { return stage_ == Stage::Waiting || stage_ == Stage::Running; }

    // Starts one of the task's coroutines on its strand; one that fails (out
    // of memory) ends the surface as a kill does.
    void spawn(asio::awaitable<void> part) {
        asio::co_spawn(ex_, std::move(part), [self = shared_from_this()](std::exception_ptr e) {
            if (e && self->taking_messages()) self->enter(Stage::Closing);
        });
    }

    // Every message is taken at once, however much input waits: a kill, a
    // size or an attach never queues behind a child that does not read (the
    // router bounds the input). Ends with the stages that take none.
    static asio::awaitable<void> take_messages(std::shared_ptr<SurfaceTask> self) {
        for (;;) {
            std::optional<SurfaceMsg> msg = co_await self->messages_.recv();
            if (msg) self->took_message(*msg);
            if (!self->taking_messages()) {
                if (msg) self->refuse(*msg);
                co_return;
            }
            // A closed queue: nobody can reach the surface any more.
            if (!msg || std::holds_alternative<surface_msg::Kill>(*msg)) {
                self->enter(Stage::Closing);
                co_return;
            }
            if (self->stage_ == Stage::Waiting)
                self->handle_waiting(*msg);
            else
                self->handle_running(*msg);
        }
    }

    void handle_waiting(SurfaceMsg& msg) {
        std::visit(Overloaded{
                       [&](surface_msg::Input& m) {
                           input_.insert(input_.end(), m.bytes.begin(), m.bytes.end());
                           took_input(m.bytes.size(), input_.size());
                       },
                       [&](surface_msg::Resize& m) {
                           start_.cols = m.cols;
                           start_.rows = m.rows;
                           start();
                       },
                       [&](surface_msg::Attach& m) {
                           const core::GridSurface blank(start_.cols, start_.rows);
                           answer(output_, direct_.get(), m, core::snapshot_ansi(blank));
                       },
                       [](surface_msg::Kill&) {},
                   },
                   msg);
    }

    void handle_running(SurfaceMsg& msg) {
        std::visit(Overloaded{
                       [&](surface_msg::Input& m) {
                           pty_->write_input(m.bytes);
                           took_input(m.bytes.size(), pty_->pending_input());
                       },
                       [&](surface_msg::Resize& m) {
                           out_->grid.resize(m.cols, m.rows);
                           (void)pty_->resize(m.cols, m.rows);  // error dropped
                       },
                       // The screen holds every batch published so far and
                       // none of what is still pending.
                       [&](surface_msg::Attach& m) {
                           answer(output_, direct_.get(), m, core::snapshot_ansi(out_->grid));
                       },
                       [](surface_msg::Kill&) {},
                   },
                   msg);
        note_pending();
    }

    // A message the surface no longer acts on; an attach still gets its
    // answer, without a screen.
    void refuse(SurfaceMsg& msg) {
        if (auto* m = std::get_if<surface_msg::Attach>(&msg))
            answer(output_, direct_.get(), *m, std::nullopt);
    }

    // Starts the process: Running, or Failed.
    void start() {
        if (start_process()) {
            stage_ = Stage::Running;
            spawn(take_output(shared_from_this()));
            spawn(flush_when_due(shared_from_this()));
        } else {
            stage_ = Stage::Failed;
        }
        changed_->notify();
    }

    bool start_process() {
        pty::SpawnSpec spec;
        spec.command = start_.command;
        spec.args = start_.args;
        spec.cwd = start_.cwd;
        spec.env = std::move(start_.env);
        spec.cols = start_.cols;
        spec.rows = start_.rows;
        std::error_code ec;
        pty_ = pty::PtyHandle::spawn(ex_, spec, ec);
        if (!pty_) return false;  // the code says it all; the error itself is dropped

        {
            std::lock_guard lk(backlog_->m);
            backlog_->fd = pty_->input_descriptor();
            backlog_->task_writing = !input_.empty();
        }
        if (!input_.empty()) pty_->write_input(input_);
        input_ = Bytes();
        out_.emplace(id_, start_.cols, start_.rows, agent_hooks_, output_, states_);
        out_->direct = direct_;

        auto [tx, rx] = make_queue<pty::Chunk>(ex_, kChunkQueue, kChunkQueue / 2);
        chunks_ = std::move(rx);
        // A burst is read on another thread where there is one, so the
        // terminal is emptied while this task feeds the grid.
        std::error_code reader_ec;
        reader_ = pty_->open_reader(reader_ex_, reader_ec);
        if (reader_) {
            apart_turn_ = std::make_shared<Signal>(reader_->executor());
            asio::co_spawn(reader_->executor(), read_apart(reader_, std::move(tx), apart_turn_),
                           [](std::exception_ptr) {});
        } else {  // out of descriptors: read here, through the queue
            asio::co_spawn(ex_, read_output(shared_from_this(), std::move(tx)),
                           [](std::exception_ptr) {});
        }
        return true;
    }

    // Moves the terminal's output into the chunk queue from each turn it is
    // given until a quiet spell, which it ends with an empty chunk: the task
    // reads again once it has taken every chunk before it. The end of the
    // output closes the queue.
    static asio::awaitable<void> read_apart(std::shared_ptr<pty::OutputReader> reader,
                                            Sender<pty::Chunk> tx, std::shared_ptr<Signal> turn) {
        for (;;) {
            co_await turn->wait();
            for (;;) {
                auto read = co_await reader->read_chunk(kQuietBack);
                if (read.quiet) break;
                if (!read.chunk || !co_await tx.send(std::move(*read.chunk))) {
                    reader->close();
                    co_return;
                }
            }
            if (!co_await tx.send(pty::Chunk{})) break;
        }
        reader->close();
    }

    // The same on the task's own strand, through the handle.
    static asio::awaitable<void> read_output(std::shared_ptr<SurfaceTask> self,
                                             Sender<pty::Chunk> tx) {
        while (self->pty_) {
            auto chunk = co_await self->pty_->read_chunk();
            if (!chunk) break;
            const bool taken = co_await tx.send(std::move(*chunk));
            if (!taken) break;
        }
    }

    // While Running: each chunk joins the pending output, which is flushed
    // when the schedule says so; the end of the output is the Exited stage.
    // Chunks are read here or come from the reader (see kBurstApart).
    static asio::awaitable<void> take_output(std::shared_ptr<SurfaceTask> self) {
        for (;;) {
            const bool here = self->reader_ && !self->reading_apart_;
            std::optional<pty::Chunk> chunk;
            if (here)
                chunk = co_await self->pty_->read_chunk();
            else
                chunk = co_await self->chunks_.recv();
            if (self->stage_ != Stage::Running) co_return;
            if (!chunk) {
                self->enter(Stage::Exited);
                co_return;
            }
            if (chunk->empty()) {  // the reader's turn has ended
                self->reading_apart_ = false;
                continue;
            }
            if (here && self->in_burst(chunk->size())) {
                self->reading_apart_ = true;
                self->pty_->read_elsewhere();
                self->apart_turn_->notify();
            }
            const bool flushed = self->took_chunk(*chunk);
            // A flood never suspends on its own: step aside after each batch
            // so the other surfaces sharing this loop keep running.
            if (flushed) co_await asio::post(self->ex_, asio::use_awaitable);
        }
    }

    // Counts a chunk read here into the burst it belongs to: true once the
    // burst is large enough to be read apart.
    bool in_burst(std::size_t bytes) {
        const auto now = Clock::now();
        if (now - last_read_ >= kFlushDelay) burst_ = 0;
        last_read_ = now;
        burst_ += bytes;
        return burst_ >= kBurstApart;
    }

    // True when the chunk made a batch due at once, which was flushed.
    bool took_chunk(pty::Chunk& chunk) {
        auto& pending = out_->pending;
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        if (reader_) reader_->recycle(std::move(chunk));
        const bool was_waiting = schedule_.due().has_value();
        if (schedule_.output(Clock::now(), pending.size())) {
            flush_and_answer();
            return true;
        }
        if (!was_waiting && schedule_.due()) deadline_->notify();  // a new deadline
        return false;
    }

    // While Running: flushes what waits once its deadline has come.
    static asio::awaitable<void> flush_when_due(std::shared_ptr<SurfaceTask> self) {
        for (;;) {
            const bool woken = co_await self->deadline_->wait(self->schedule_.due());
            (void)woken;  // a new deadline, a new stage, or this one's time
            if (self->stage_ != Stage::Running) co_return;
            if (const auto due = self->schedule_.due(); due && Clock::now() >= *due)
                self->flush_and_answer();
        }
    }

    void flush_and_answer() {
        Bytes replies = flush(*out_);
        schedule_.flushed(Clock::now());
        if (!replies.empty()) {
            std::lock_guard lk(backlog_->m);
            backlog_->task_writing = true;
            pty_->write_input(replies);
        }
        note_pending();
    }

    // An Input message of `bytes` was taken; `pending` now waits for the terminal.
    void took_input(std::size_t bytes, std::size_t pending) {
        backlog_->queued.fetch_sub(input_cost(bytes), std::memory_order_relaxed);
        backlog_->pending.store(pending, std::memory_order_relaxed);
    }

    // Tells the router how much input waits. The terminal drains it while the
    // task may be idle, so a watcher reports the drain, at least at every
    // halving and once it is empty.
    void note_pending() {
        const std::size_t pending = pty_->pending_input();
        backlog_->pending.store(pending, std::memory_order_relaxed);
        if (pending == 0) hand_input_back();
        if (pending > 0 && !draining_) {
            draining_ = true;
            asio::co_spawn(ex_, watch_backlog(shared_from_this()), [](std::exception_ptr) {});
        }
    }

    static asio::awaitable<void> watch_backlog(std::shared_ptr<SurfaceTask> self) {
        while (self->pty_) {
            const std::size_t pending = self->pty_->pending_input();
            self->backlog_->pending.store(pending, std::memory_order_relaxed);
            if (pending == 0) {
                self->hand_input_back();
                break;
            }
            const std::error_code ec =
                co_await self->pty_->drain_input(std::min(kInputBacklog, pending / 2));
            if (!ec) continue;
            // A write error leaves nothing pending; a closed terminal nobody asks about.
            if (self->pty_)
                self->backlog_->pending.store(self->pty_->pending_input(),
                                              std::memory_order_relaxed);
            break;
        }
        self->draining_ = false;
    }

    // A message was taken. After an Input the router writes nothing itself
    // until the task has written it (or has dropped it).
    void took_message(const SurfaceMsg& msg) {
        std::lock_guard lk(backlog_->m);
        if (backlog_->in_messages > 0) --backlog_->in_messages;
        if (std::holds_alternative<surface_msg::Input>(msg)) backlog_->task_writing = true;
    }

    // Nothing waits for the terminal here: the router may write to it again.
    void hand_input_back() {
        std::lock_guard lk(backlog_->m);
        if (backlog_->in_messages == 0 && pty_ && pty_->pending_input() == 0)
            backlog_->task_writing = false;
    }

    // The process is ending, or the task is: nobody writes to it directly
    // any more, and its descriptor is never written after it is closed.
    void close_input() {
        std::lock_guard lk(backlog_->m);
        backlog_->fd = -1;
    }

    void release() {
        close_input();
        out_.reset();
        chunks_.close();
        exits_ = ExitSender();
        states_ = StateSender();
        // Requests still queued are dropped; an attach among them is answered.
        for (auto& msg : messages_.close()) refuse(msg);
        output_.close();  // the bridge takes what is left, then ends
        if (reader_) reader_->close();
        // A reader waiting for its turn finds itself closed.
        if (apart_turn_) apart_turn_->notify();
        reader_.reset();
        pty_.reset();  // closes the terminal; the reader then ends
    }

    asio::any_io_executor ex_;         // the surface's strand
    asio::any_io_executor reader_ex_;  // where the terminal is read
    proto::SurfaceId id_;
    StartData start_;
    Receiver<SurfaceMsg> messages_;
    OutputWriter output_;
    ExitSender exits_;
    StateSender states_;
    bool agent_hooks_;
    std::shared_ptr<InputBacklog> backlog_;
    std::shared_ptr<DirectOutput> direct_;  // none: every batch goes on the output
    Stage stage_ = Stage::Waiting;
    std::shared_ptr<Signal> changed_;   // the stage changed: run() waits on it
    std::shared_ptr<Signal> deadline_;  // a new flush deadline or stage: flush_when_due waits

    Bytes input_;  // keystrokes that arrived before the start

    std::unique_ptr<pty::PtyHandle> pty_;
    std::shared_ptr<pty::OutputReader> reader_;
    Receiver<pty::Chunk> chunks_;
    std::shared_ptr<Signal> apart_turn_;  // notified: the reader reads from now on
    bool reading_apart_ = false;
    std::size_t burst_ = 0;  // read here in the current burst
    Clock::time_point last_read_{};
    std::optional<OutputState> out_;
    FlushSchedule schedule_{kFlushDelay, kFlushBytes};
    bool draining_ = false;
};

// Sends a message the task counts off when it takes it; the backlog's lock
// is held.
bool send_counted(SurfaceHandle& surface, SurfaceMsg msg) {
    ++surface.backlog->in_messages;
    if (surface.sender.try_send(std::move(msg)) == TrySend::Sent) return true;
    --surface.backlog->in_messages;
    return false;
}

}  // namespace

bool send_to_surface(SurfaceHandle& surface, SurfaceMsg msg) {
    if (!surface.backlog) return surface.sender.try_send(std::move(msg)) == TrySend::Sent;
    std::lock_guard lk(surface.backlog->m);
    return send_counted(surface, std::move(msg));
}

bool send_input(SurfaceHandle& surface, Bytes bytes) {
    if (!surface.backlog)
        return send_to_surface(surface, SurfaceMsg{surface_msg::Input{std::move(bytes)}});
    InputBacklog& b = *surface.backlog;
    std::lock_guard lk(b.m);
    if (b.fd >= 0 && !b.task_writing && b.in_messages == 0 && !bytes.empty()) {
        const ssize_t n = ::write(b.fd, bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        // A full terminal or an error: the task writes the rest, or meets the
        // error itself.
        if (n > 0) bytes.erase(bytes.begin(), bytes.begin() + n);
    }
    const std::size_t cost = input_cost(bytes.size());
    b.queued.fetch_add(cost, std::memory_order_relaxed);
    if (send_counted(surface, SurfaceMsg{surface_msg::Input{std::move(bytes)}})) return true;
    b.queued.fetch_sub(cost, std::memory_order_relaxed);
    return false;
}

Bytes BatchPool::take(std::size_t room) {
    Bytes b;
    {
        std::lock_guard lk(m_);
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    b.clear();
    b.reserve(room);
    return b;
}

std::shared_ptr<const Bytes> BatchPool::share(const std::shared_ptr<BatchPool>& self, Bytes bytes) {
    return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), [pool = self](const Bytes* b) {
        std::unique_ptr<Bytes> owned(const_cast<Bytes*>(b));
        std::lock_guard lk(pool->m_);
        if (pool->spare_.size() < kKept) pool->spare_.push_back(std::move(*owned));
    });
}

OutputState::OutputState(proto::SurfaceId id, std::uint16_t cols, std::uint16_t rows,
                         bool marks_seen, OutputWriter& out, StateSender state_tx)
    : grid(cols, rows),
      prompt_marks(marks_seen),
      surface_id(std::move(id)),
      output(&out),
      states(std::move(state_tx)) {
    pending.reserve(kBatchRoom);
}

Bytes flush(OutputState& s) {
    if (s.pending.empty()) return {};
    const std::span<const std::uint8_t> batch(s.pending);

    const auto marks = s.scanner.feed(batch);
    for (auto state : marks) {
        s.prompt_marks = true;
        send_state(s, state);
    }

    s.grid.feed(batch);
    Bytes replies = s.grid.take_replies();

    if (marks.empty() && !s.prompt_marks) {
        if (auto state = core::FallbackScanner::scan(s.grid.tail_text(kFallbackLines)))
            send_state(s, *state);
    }

    publish(s);
    return replies;
}

asio::awaitable<void> spawn_surface_deferred(proto::SurfaceId surface_id, StartData start,
                                             Receiver<SurfaceMsg> messages, OutputWriter output,
                                             ExitSender exits, StateSender states, bool agent_hooks,
                                             asio::any_io_executor reader_ex,
                                             std::shared_ptr<InputBacklog> backlog,
                                             std::shared_ptr<DirectOutput> direct) {
    auto ex = co_await asio::this_coro::executor;
    auto task = std::make_shared<SurfaceTask>(
        ex, std::move(surface_id), std::move(start), std::move(messages), std::move(output),
        std::move(exits), std::move(states), agent_hooks, std::move(reader_ex), std::move(backlog),
        std::move(direct));
    co_await task->run();
}

SurfaceHandle spawn_from_spec(proto::SurfaceId surface_id, proto::WorkspaceId workspace_id,
                              const proto::SurfaceSpec& spec, EnvPairs env, bool agent_hooks,
                              asio::any_io_executor ex, ExitSender exits, StateSender states,
                              asio::any_io_executor reader_ex) {
    StartData start;
    start.command = spec.command;
    start.args = spec.args;
    start.cwd = spec.cwd;
    start.env.reserve(env.size() + 1);
    start.env.emplace_back("VORNISH_SURFACE_ID", surface_id);
    for (auto& pair : env) start.env.push_back(std::move(pair));
    start.cols = spec.cols;
    start.rows = spec.rows;

    asio::any_io_executor strand = asio::make_strand(ex);
    auto [tx, rx] = make_queue<SurfaceMsg>(strand, kUnbounded);
    auto [output_tx, output_rx] = async::make_lagging<SurfaceOutput>(strand, kOutputBacklog);
    auto backlog = std::make_shared<InputBacklog>();
    auto direct = std::make_shared<DirectOutput>();
    asio::co_spawn(strand,
                   spawn_surface_deferred(surface_id, std::move(start), std::move(rx),
                                          std::move(output_tx), std::move(exits), std::move(states),
                                          agent_hooks, std::move(reader_ex), backlog, direct),
                   [](std::exception_ptr) {});  // the task catches its own failures
    return SurfaceHandle{std::move(surface_id), std::move(workspace_id), std::move(tx),
                         std::move(backlog),    std::move(output_rx),    std::move(direct)};
}

}  // namespace vornish::daemon
