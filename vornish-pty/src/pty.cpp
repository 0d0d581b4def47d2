#include "vornish/pty/pty.hpp"

#include "spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace vornish::pty {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How often `wait` looks at the child when no pidfd can be had.
constexpr auto kWaitPoll = 20ms;

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Whether the child has ended, without reaping it (the status stays for `wait`).
bool has_exited(pid_t pid) {
    for (;;) {
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
            return si.si_pid != 0;
        if (errno != EINTR) return true;  // not ours to wait for: nothing left to end
    }
}

}  // namespace

struct PtyHandle::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(const asio::any_io_executor& executor)
        : ex(executor), master(executor), drained(executor) {
        drained.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor ex;
    // The master is watched by the owner's loop while the handle reads it or
    // a write waits for room. While an OutputReader reads, it is not: a
    // terminal wakes every loop that watches it, and each such wake-up also
    // waits in the kernel for the terminal's pending output to be moved in.
    asio::posix::stream_descriptor master;
    int unwatched = -1;      // the master while the owner's loop does not watch it
    bool elsewhere = false;  // an OutputReader reads: watched only for a waiting write
    bool reading = false;    // a read of the handle's own is outstanding
    std::optional<asio::posix::stream_descriptor> pidfd;
    asio::steady_timer drained;  // cancelled whenever pending input shrinks: wakes drain_input
    pid_t pid = -1;
    Size size{};
    bool closed = false;

    std::array<std::uint8_t, kChunkMax> read_buf{};
    bool output_ended = false;

    // `out` is being written and is never touched while a write is in flight; new input
    // goes to `queued`.
    Chunk out;
    Chunk queued;
    std::size_t out_done = 0;
    bool writing = false;
    bool out_discarded = false;
    std::error_code write_err;

    std::optional<std::int32_t> exit_code;

    int fd() { return master.is_open() ? master.native_handle() : unwatched; }

    // Watches the master again; false when it cannot be.
    bool watch() {
        if (master.is_open()) return true;
        if (unwatched < 0) return false;
        boost::system::error_code ec;
        master.assign(unwatched, ec);
        if (ec) return false;
        unwatched = -1;
        return true;
    }

    // Stops watching once nothing waits on the master.
    void unwatch_if_idle() {
        if (elsewhere && !reading && !writing && master.is_open()) unwatched = master.release();
    }

    std::size_t pending() const {
        std::size_t in_flight = writing && !out_discarded ? out.size() - out_done : 0;
        return queued.size() + in_flight;
    }

    void start_write() {
        if (writing || closed || write_err || queued.empty()) return;
        out.swap(queued);
        queued.clear();
        out_done = 0;
        out_discarded = false;
        writing = true;
        write_more();
    }

    void write_more() {
        if (!watch()) {
            written(asio::error::bad_descriptor, 0);
            return;
        }
        master.async_write_some(
            asio::buffer(out.data() + out_done, out.size() - out_done),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                self->written(ec, n);
            });
    }

    void written(const boost::system::error_code& ec, std::size_t n) {
        out_done += n;
        if (ec) {
            write_err = ec;
            writing = false;
            out.clear();
            queued.clear();
        } else if (!out_discarded && out_done < out.size()) {
            write_more();
        } else {
            writing = false;
            out.clear();
            start_write();
        }
        unwatch_if_idle();
        drained.cancel();
    }

    void discard() {
        queued.clear();
        if (writing) out_discarded = true;
        drained.cancel();
    }

    void send_signal(int sig) {
        if (exit_code) return;  // reaped: the pid may belong to someone else by now
        if (pidfd && pidfd->is_open() &&
            syscall(SYS_pidfd_send_signal, pidfd->native_handle(), sig, nullptr, 0) == 0)
            return;
        ::kill(pid, sig);
    }

    void close() {
        closed = true;
        boost::system::error_code ignored;
        master.close(ignored);
        if (unwatched >= 0) ::close(std::exchange(unwatched, -1));
        if (pidfd) pidfd->close(ignored);
        queued.clear();
        drained.cancel();
    }
};

namespace {

using Impl = PtyHandle::Impl;

// The coroutines hold the shared state, so they stay sound when the handle goes away
// while they are suspended.

// Takes the result of `co_await asio::this_coro::cancellation_state`, which does not suspend
// and so, unlike any other co_await in a cancelled coroutine, never throws.
bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<std::optional<Chunk>> read_chunk_impl(std::shared_ptr<Impl> s) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (s->output_ended || s->closed || cancelled(cs)) co_return std::nullopt;
    s->elsewhere = false;
    if (!s->watch()) {
        s->output_ended = true;
        co_return std::nullopt;
    }
    s->reading = true;
    auto [ec, n] = co_await s->master.async_read_some(asio::buffer(s->read_buf), kTuple);
    s->reading = false;
    if (ec == asio::error::operation_aborted && !s->closed) co_return std::nullopt;
    if (ec || n == 0) {
        s->output_ended = true;
        co_return std::nullopt;
    }
    co_return Chunk(s->read_buf.begin(), s->read_buf.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<std::error_code> drain_impl(std::shared_ptr<Impl> s, std::size_t limit) {
    for (;;) {
        if (s->write_err) co_return s->write_err;
        if (s->pending() <= limit) co_return std::error_code{};
        auto cs = co_await asio::this_coro::cancellation_state;
        if (s->closed || cancelled(cs)) co_return make_error_code(std::errc::operation_canceled);
        auto [ec] = co_await s->drained.async_wait(kTuple);
        (void)ec;
    }
}

asio::awaitable<void> kill_impl(std::shared_ptr<Impl> s) {
    s->discard();
    if (s->exit_code || s->closed) co_return;
    s->send_signal(SIGHUP);
    asio::steady_timer timer(s->ex);
    for (int poll = 0; poll < 5; ++poll) {
        if (poll > 0) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cancelled(cs)) break;
            timer.expires_after(50ms);
            auto [ec] = co_await timer.async_wait(kTuple);
            (void)ec;
        }
        if (s->closed) co_return;
        if (s->exit_code || has_exited(s->pid)) co_return;
    }
    s->send_signal(SIGKILL);
}

asio::awaitable<std::int32_t> wait_impl(std::shared_ptr<Impl> s) {
    std::optional<asio::steady_timer> poll;
    for (;;) {
        if (s->exit_code) co_return *s->exit_code;
        if (s->closed) co_return -1;
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(s->pid), &si, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            s->exit_code = -1;
            continue;
        }
        if (si.si_pid != 0) {
            s->exit_code = si.si_code == CLD_EXITED ? si.si_status : 1;
            continue;
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs)) co_return -1;
        if (s->pidfd && s->pidfd->is_open()) {
            auto [ec] =
                co_await s->pidfd->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
            if (ec && ec != asio::error::operation_aborted) {
                boost::system::error_code ignored;
                s->pidfd->close(ignored);  // unusable here: poll instead
            }
            continue;
        }
        if (!poll) poll.emplace(s->ex);
        poll->expires_after(kWaitPoll);
        auto [ec] = co_await poll->async_wait(kTuple);
        (void)ec;
    }
}

}  // namespace

PtyHandle::PtyHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PtyHandle::~PtyHandle() {
    impl_->close();
}

std::unique_ptr<PtyHandle> PtyHandle::spawn(const asio::any_io_executor& ex, const SpawnSpec& spec,
                                            std::error_code& ec) {
    ec.clear();
    const Size size = clamp_size(spec.cols, spec.rows);
    detail::Started child;
    if ((ec = detail::start_child(spec, size, child))) return nullptr;

    auto impl = std::make_shared<Impl>(ex);
    impl->pid = child.pid;
    impl->size = size;
    boost::system::error_code bec;
    impl->master.assign(child.master, bec);
    if (bec) {
        // The child never reaches an owner: end and reap it so nothing outlives the failure.
        ::close(child.master);
        ::kill(child.pid, SIGKILL);
        while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ec = bec;
        return nullptr;
    }
    if (int fd = open_pidfd(child.pid); fd >= 0) {
        impl->pidfd.emplace(ex);
        impl->pidfd->assign(fd, bec);
        if (bec) {
            ::close(fd);
            impl->pidfd.reset();
        }
    }
    return std::unique_ptr<PtyHandle>(new PtyHandle(std::move(impl)));
}

asio::awaitable<std::optional<Chunk>> PtyHandle::read_chunk() {
    return read_chunk_impl(impl_);
}

void PtyHandle::read_elsewhere() {
    impl_->elsewhere = true;
    impl_->unwatch_if_idle();
}

void PtyHandle::write_input(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || impl_->closed || impl_->write_err) return;
    impl_->queued.insert(impl_->queued.end(), bytes.begin(), bytes.end());
    impl_->start_write();
}

void PtyHandle::write_input(std::string_view bytes) {
    write_input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::size_t PtyHandle::pending_input() const {
    return impl_->pending();
}

int PtyHandle::input_descriptor() const {
    return impl_->closed ? -1 : impl_->fd();
}

asio::awaitable<std::error_code> PtyHandle::drain_input(std::size_t limit) {
    return drain_impl(impl_, limit);
}

void PtyHandle::discard_input() {
    impl_->discard();
}

std::error_code PtyHandle::write_error() const {
    return impl_->write_err;
}

std::error_code PtyHandle::resize(std::uint16_t cols, std::uint16_t rows) {
    const Size size = clamp_size(cols, rows);
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (ioctl(impl_->fd(), TIOCSWINSZ, &ws) != 0) return {errno, std::system_category()};
    impl_->size = size;
    return {};
}

Size PtyHandle::size() const {
    return impl_->size;
}

asio::awaitable<void> PtyHandle::kill() {
    return kill_impl(impl_);
}

asio::awaitable<std::int32_t> PtyHandle::wait() {
    return wait_impl(impl_);
}

pid_t PtyHandle::pid() const {
    return impl_->pid;
}

struct OutputReader::Impl : std::enable_shared_from_this<OutputReader::Impl> {
    explicit Impl(const asio::any_io_executor& executor) : ex(executor), fd(ex) {}

    // Buffers handed back and kept for later reads; a few cover an owner that
    // keeps up, and a flood's backlog is not kept after it.
    static constexpr std::size_t kSpareMax = 8;

    asio::any_io_executor ex;  // a strand: reads and the close never overlap
    // The duplicate is watched by this loop only while the reader reads: a
    // terminal wakes every loop that watches it, and a spare wake-up here
    // delayed the owner's own by up to a tenth of a millisecond.
    asio::posix::stream_descriptor fd;
    int dup = -1;  // the duplicate while it is not watched
    bool ended = false;

    // Watches the duplicate again; false when it cannot (the reader then ends).
    bool watch() {
        if (fd.is_open()) return true;
        if (dup < 0) return false;
        boost::system::error_code ec;
        fd.assign(std::exchange(dup, -1), ec);
        return !ec;
    }
    void unwatch() {
        if (fd.is_open()) dup = fd.release();
    }
    // A read bounded by a quiet spell: one timer serves every such read, so
    // a flood costs it a wake-up per spell, not a timer per read. It ends
    // the read waiting once the spell has passed since the last output.
    asio::steady_timer quiet_timer{ex};
    bool timer_armed = false;
    std::uint64_t timer_arming = 0;  // a wait that was replaced leaves the timer alone
    bool quiet_read = false;         // such a read is outstanding
    std::chrono::steady_clock::duration quiet{};
    std::chrono::steady_clock::time_point last_output{};  // or the start of the read

    void arm_quiet_timer() {
        timer_armed = true;
        const std::uint64_t arming = ++timer_arming;
        quiet_timer.expires_at(last_output + quiet);
        quiet_timer.async_wait(
            [s = shared_from_this(), arming](const boost::system::error_code& ec) {
                if (arming != s->timer_arming) return;
                s->timer_armed = false;
                if (ec || s->ended || !s->quiet_read) return;
                if (std::chrono::steady_clock::now() - s->last_output >= s->quiet)
                    s->fd.cancel();  // a read that has completed keeps its bytes
                else
                    s->arm_quiet_timer();
            });
    }
    std::mutex spare_m;
    std::vector<Chunk> spare;

    void end() {
        ended = true;
        boost::system::error_code ignored;
        fd.close(ignored);
        if (dup >= 0) ::close(std::exchange(dup, -1));
        quiet_timer.cancel();
    }

    Chunk buffer() {
        Chunk c;
        {
            std::lock_guard lk(spare_m);
            if (!spare.empty()) {
                c = std::move(spare.back());
                spare.pop_back();
            }
        }
        c.resize(kChunkMax);
        return c;
    }

    void give_back(Chunk c) {
        if (c.capacity() < kChunkMax) return;
        std::lock_guard lk(spare_m);
        if (spare.size() < kSpareMax) spare.push_back(std::move(c));
    }
};

namespace {

// Takes what else is ready at once after a read of `n` bytes: fewer, fuller
// chunks for the owner to pick up.
void fill_rest(OutputReader::Impl& s, Chunk& chunk, std::size_t n) {
    while (n < chunk.size()) {
        const ssize_t more = ::read(s.fd.native_handle(), chunk.data() + n, chunk.size() - n);
        if (more <= 0) break;  // nothing more now; an error shows on the next read
        n += static_cast<std::size_t>(more);
    }
    chunk.resize(n);
}

// A buffer for the next read, with the duplicate watched; none once the
// reader has ended.
std::optional<Chunk> begin_read(OutputReader::Impl& s) {
    if (s.ended) return std::nullopt;
    if (!s.watch()) {
        s.end();
        return std::nullopt;
    }
    return s.buffer();
}

// What a read that completed gives: its chunk, with what else is ready, or
// the end of the output.
std::optional<Chunk> end_read(OutputReader::Impl& s, boost::system::error_code ec, std::size_t n,
                              Chunk chunk) {
    if (ec || n == 0) {
        s.end();
        return std::nullopt;
    }
    fill_rest(s, chunk, n);
    return chunk;
}

asio::awaitable<std::optional<Chunk>> reader_chunk_impl(std::shared_ptr<OutputReader::Impl> s) {
    auto chunk = begin_read(*s);
    if (!chunk) co_return std::nullopt;
    auto [ec, n] = co_await s->fd.async_read_some(asio::buffer(*chunk), kTuple);
    co_return end_read(*s, ec, n, std::move(*chunk));
}

asio::awaitable<OutputReader::Read> reader_quiet_impl(std::shared_ptr<OutputReader::Impl> s,
                                                      std::chrono::steady_clock::duration quiet) {
    auto chunk = begin_read(*s);
    if (!chunk) co_return OutputReader::Read{};
    // The spell counts from the start of this read.
    s->last_output = std::chrono::steady_clock::now();
    s->quiet = quiet;
    s->quiet_read = true;
    if (!s->timer_armed || s->quiet_timer.expiry() > s->last_output + quiet) s->arm_quiet_timer();
    auto [ec, n] = co_await s->fd.async_read_some(asio::buffer(*chunk), kTuple);
    s->quiet_read = false;
    if (ec == asio::error::operation_aborted && !s->ended) {
        s->give_back(std::move(*chunk));
        s->unwatch();
        co_return OutputReader::Read{std::nullopt, true};
    }
    co_return OutputReader::Read{end_read(*s, ec, n, std::move(*chunk)), false};
}

}  // namespace

std::shared_ptr<OutputReader> PtyHandle::open_reader(const asio::any_io_executor& ex,
                                                     std::error_code& ec) {
    ec.clear();
    if (impl_->closed) {
        ec = make_error_code(std::errc::bad_file_descriptor);
        return nullptr;
    }
    const int dup = ::fcntl(impl_->fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        ec = {errno, std::system_category()};
        return nullptr;
    }
    auto impl = std::make_shared<OutputReader::Impl>(asio::make_strand(ex));
    boost::system::error_code bec;
    impl->fd.assign(dup, bec);
    if (bec) {
        ::close(dup);
        ec = bec;
        return nullptr;
    }
    impl->unwatch();  // until its first read
    return std::make_shared<OutputReader>(std::move(impl));
}

OutputReader::OutputReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputReader::~OutputReader() {
    close();
}

asio::awaitable<std::optional<Chunk>> OutputReader::read_chunk() {
    return reader_chunk_impl(impl_);
}

asio::awaitable<OutputReader::Read> OutputReader::read_chunk(
    std::chrono::steady_clock::duration quiet) {
    return reader_quiet_impl(impl_, quiet);
}

void OutputReader::recycle(Chunk chunk) {
    impl_->give_back(std::move(chunk));
}

void OutputReader::close() {
    asio::post(impl_->ex, [s = impl_] { s->end(); });
}

const asio::any_io_executor& OutputReader::executor() const {
    return impl_->ex;
}

}  // namespace vornish::pty
