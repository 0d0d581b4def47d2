#include "surface/surface.hpp"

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

void publish(OutputState& s) {
    if (s.pending.size() * 4 < s.pending.capacity()) {
        // A small batch gets a buffer of its own size, so the broadcast does
        // not keep 16 KiB per trickled keystroke echo; the pending buffer stays.
        s.output->send(Bytes(s.pending.begin(), s.pending.end()));
        s.pending.clear();
    } else {
        s.output->send(s.batches->share(s.batches, std::move(s.pending)));
        s.pending = s.batches->take(kBatchRoom);
    }
}

class SurfaceTask : public std::enable_shared_from_this<SurfaceTask> {
public:
    SurfaceTask(asio::any_io_executor ex, proto::SurfaceId id, StartData start,
                Receiver<SurfaceMsg> messages, Broadcast<Bytes> output, ExitSender exits,
                StateSender states, bool agent_hooks, asio::any_io_executor reader_ex,
                std::shared_ptr<InputBacklog> backlog)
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
          wake_(std::make_shared<Signal>(ex)) {
        messages_.observe(wake_);
    }

    // The whole life of the surface; sends its one exit message last.
    asio::awaitable<void> run() {
        std::int32_t code = -1;
        bool failed = false;
        try {
            code = co_await phases();
        } catch (...) {
            failed = true;  // never let it escape a detached task
        }
        if (failed && pty_) {
            try {
                co_await pty_->kill();
                code = co_await pty_->wait();
            } catch (...) {
                code = -1;
            }
        }
        (void)exits_.try_send(server_msg::Exit{id_, code});  // router gone: dropped
        release();
    }

private:
    enum class Phase1 { Start, Killed };

    asio::awaitable<std::int32_t> phases() {
        const Phase1 outcome = co_await wait_to_start();
        if (outcome == Phase1::Killed) co_return kExitKilledBeforeStart;
        if (!start_process()) co_return kExitSpawnFailed;
        const std::int32_t code = co_await run_process();
        co_return code;
    }

    // Waiting for the first size report or the start delay, whichever comes
    // first; the delay runs from the task's start and is never reset.
    asio::awaitable<Phase1> wait_to_start() {
        const auto start_at = Clock::now() + kStartDelay;
        for (;;) {
            // Every message is taken at once; the router bounds the input.
            for (;;) {
                bool closed = false;
                auto msg = messages_.try_recv(closed);
                if (!msg) {
                    if (closed) co_return Phase1::Killed;  // nobody can reach us any more
                    break;
                }
                if (std::holds_alternative<surface_msg::Kill>(*msg)) co_return Phase1::Killed;
                if (auto* r = std::get_if<surface_msg::Resize>(&*msg)) {
                    start_.cols = r->cols;
                    start_.rows = r->rows;
                    co_return Phase1::Start;
                }
                std::visit(Overloaded{
                               [&](surface_msg::Input& m) {
                                   input_.insert(input_.end(), m.bytes.begin(), m.bytes.end());
                                   took_input(m.bytes.size(), input_.size());
                               },
                               [&](surface_msg::Subscribe& m) {
                                   (void)m.reply.send(output_.subscribe(ex_));
                               },
                               [&](surface_msg::Attach& m) {
                                   auto rx = output_.subscribe(ex_);
                                   core::GridSurface blank(start_.cols, start_.rows);
                                   (void)m.reply.send({core::snapshot_ansi(blank), std::move(rx)});
                               },
                               [](auto&) {},
                           },
                           *msg);
            }
            const bool woken = co_await wake_->wait(start_at);
            if (!woken) co_return Phase1::Start;
        }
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

        if (!input_.empty()) pty_->write_input(input_);
        input_ = Bytes();
        out_.emplace(id_, start_.cols, start_.rows, agent_hooks_, output_, states_);

        auto [tx, rx] = make_queue<pty::Chunk>(ex_, kChunkQueue, kChunkQueue / 2);
        chunks_ = std::move(rx);
        chunks_.observe(wake_);
        // Reading runs on another thread where there is one, so the terminal
        // is emptied while this task feeds the grid.
        std::error_code reader_ec;
        reader_ = pty_->open_reader(reader_ex_, reader_ec);
        if (reader_)
            asio::co_spawn(reader_->executor(), read_apart(reader_, std::move(tx)),
                           [](std::exception_ptr) {});
        else  // out of descriptors: read here
            asio::co_spawn(ex_, read_output(shared_from_this(), std::move(tx)),
                           [](std::exception_ptr) {});
        return true;
    }

    // Moves the terminal's output into the chunk queue; its end closes the queue.
    static asio::awaitable<void> read_apart(std::shared_ptr<pty::OutputReader> reader,
                                            Sender<pty::Chunk> tx) {
        for (;;) {
            auto chunk = co_await reader->read_chunk();
            if (!chunk) break;
            const bool taken = co_await tx.send(std::move(*chunk));
            if (!taken) break;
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
        if (pending > 0 && !draining_) {
            draining_ = true;
            asio::co_spawn(ex_, watch_backlog(shared_from_this()), [](std::exception_ptr) {});
        }
    }

    static asio::awaitable<void> watch_backlog(std::shared_ptr<SurfaceTask> self) {
        while (self->pty_) {
            const std::size_t pending = self->pty_->pending_input();
            self->backlog_->pending.store(pending, std::memory_order_relaxed);
            if (pending == 0) break;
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

    asio::awaitable<std::int32_t> run_process() {
        for (;;) {
            bool busy = false;

            if (const auto due = schedule_.due(); due && Clock::now() >= *due) {
                flush_and_answer();
                busy = true;
            }

            bool output_over = false;
            bool flushed = false;
            if (auto chunk = chunks_.try_recv(output_over)) {
                auto& pending = out_->pending;
                pending.insert(pending.end(), chunk->begin(), chunk->end());
                if (reader_) reader_->recycle(std::move(*chunk));
                if (schedule_.output(Clock::now(), pending.size())) {
                    flush_and_answer();
                    flushed = true;
                }
                busy = true;
            } else if (output_over) {
                (void)flush(*out_);  // nobody is left to read answers
                const std::int32_t code = co_await pty_->wait();
                co_return code;
            }

            // Messages are taken however much input waits: a kill, a size
            // or an attach never queues behind a child that does not read.
            bool closed = false;
            auto msg = messages_.try_recv(closed);
            if (msg ? std::holds_alternative<surface_msg::Kill>(*msg) : closed) {
                // Pending output and input are dropped; the child is ended
                // before it is waited for.
                co_await pty_->kill();
                backlog_->pending.store(0, std::memory_order_relaxed);
                const std::int32_t code = co_await pty_->wait();
                co_return code;
            }
            if (msg) {
                handle_running(*msg);
                busy = true;
            }
            note_pending();

            if (!busy) {
                co_await wake_->wait(schedule_.due());
            } else if (flushed) {
                // A flood never suspends on its own: step aside after each
                // batch so the other surfaces sharing this loop keep running.
                co_await asio::post(ex_, asio::use_awaitable);
            }
        }
    }

    void flush_and_answer() {
        Bytes replies = flush(*out_);
        schedule_.flushed(Clock::now());
        if (!replies.empty()) pty_->write_input(replies);
    }

    void handle_running(SurfaceMsg& msg) {
        std::visit(
            Overloaded{
                [&](surface_msg::Input& m) {
                    pty_->write_input(m.bytes);
                    took_input(m.bytes.size(), pty_->pending_input());
                },
                [&](surface_msg::Resize& m) {
                    out_->grid.resize(m.cols, m.rows);
                    (void)pty_->resize(m.cols, m.rows);  // error dropped
                },
                [&](surface_msg::Subscribe& m) { (void)m.reply.send(output_.subscribe(ex_)); },
                [&](surface_msg::Attach& m) {
                    // Subscribed and rendered in one step: the receiver
                    // yields exactly the batches the snapshot lacks.
                    auto rx = output_.subscribe(ex_);
                    (void)m.reply.send({core::snapshot_ansi(out_->grid), std::move(rx)});
                },
                [](surface_msg::Kill&) {},
            },
            msg);
    }

    void release() {
        out_.reset();
        chunks_.close();
        exits_ = ExitSender();
        states_ = StateSender();
        messages_.close();  // queued requests are dropped: their repliers see no answer
        output_.close();    // ends every subscriber's stream
        if (reader_) reader_->close();
        reader_.reset();
        pty_.reset();  // closes the terminal; the reader then ends
    }

    asio::any_io_executor ex_;         // the surface's strand
    asio::any_io_executor reader_ex_;  // where the terminal is read
    proto::SurfaceId id_;
    StartData start_;
    Receiver<SurfaceMsg> messages_;
    Broadcast<Bytes> output_;
    ExitSender exits_;
    StateSender states_;
    bool agent_hooks_;
    std::shared_ptr<InputBacklog> backlog_;
    std::shared_ptr<Signal> wake_;  // messages, chunks and the deadline

    Bytes input_;  // keystrokes that arrived before the start

    std::unique_ptr<pty::PtyHandle> pty_;
    std::shared_ptr<pty::OutputReader> reader_;
    Receiver<pty::Chunk> chunks_;
    std::optional<OutputState> out_;
    FlushSchedule schedule_{kFlushDelay, kFlushBytes};
    bool draining_ = false;
};

}  // namespace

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

std::shared_ptr<const Bytes> BatchPool::share(const std::shared_ptr<BatchPool>& self,
                                              Bytes bytes) {
    return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), [pool = self](const Bytes* b) {
        std::unique_ptr<Bytes> owned(const_cast<Bytes*>(b));
        std::lock_guard lk(pool->m_);
        if (pool->spare_.size() < kKept) pool->spare_.push_back(std::move(*owned));
    });
}

OutputState::OutputState(proto::SurfaceId id, std::uint16_t cols, std::uint16_t rows,
                         bool marks_seen, Broadcast<Bytes>& out, StateSender state_tx)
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
                                             Receiver<SurfaceMsg> messages, Broadcast<Bytes> output,
                                             ExitSender exits, StateSender states, bool agent_hooks,
                                             asio::any_io_executor reader_ex,
                                             std::shared_ptr<InputBacklog> backlog) {
    auto ex = co_await asio::this_coro::executor;
    auto task = std::make_shared<SurfaceTask>(
        ex, std::move(surface_id), std::move(start), std::move(messages), std::move(output),
        std::move(exits), std::move(states), agent_hooks, std::move(reader_ex), std::move(backlog));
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
    auto backlog = std::make_shared<InputBacklog>();
    asio::co_spawn(
        strand,
        spawn_surface_deferred(surface_id, std::move(start), std::move(rx),
                               Broadcast<Bytes>(kOutputBroadcast), std::move(exits),
                               std::move(states), agent_hooks, std::move(reader_ex), backlog),
        [](std::exception_ptr) {});  // the task catches its own failures
    return SurfaceHandle{std::move(surface_id), std::move(workspace_id), std::move(tx),
                         std::move(backlog)};
}

}  // namespace vornish::daemon
