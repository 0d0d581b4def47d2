#pragma once

// One surface's pseudo-terminal and the child process running on it.
//
// Built for a multi-threaded Asio runtime: nothing here blocks the owner's thread.
//
// - Output: the master is non-blocking and wrapped in a stream descriptor; chunks are
//   pulled one at a time with `read_chunk` and arrive in order. The handle's own
//   `read_chunk` gives the bytes of one read (1..kChunkMax) on the owner's executor; an
//   OutputReader (`open_reader`) reads a duplicate of the master on an executor of its
//   own and fills each chunk with what else the terminal has ready, so a reader thread
//   can run ahead of the owner, and the owner may queue the chunks between the two. The
//   two may take turns (the reader gives up after a quiet spell), as long as only one of
//   them reads at a time.
//   Back-pressure is the kernel's: while nobody asks for the next chunk nothing is read,
//   the terminal's buffer fills and the child's writes block, so no output is lost. (The
//   reader's duplicate is non-blocking too: the O_NONBLOCK flag belongs to the open file,
//   which the duplicate shares with the writes.)
// - Input: `write_input` only queues; a writer drains the queue whenever the master takes
//   bytes, so a child that stops reading its input never stalls the owner. The owner
//   watches `pending_input` and may wait with `drain_input`.
// - `kill` sends SIGHUP, polls up to five times 50 ms apart on a timer and then sends
//   SIGKILL. The polls use waitid(WNOWAIT), so the status stays for `wait`, which waits on
//   a pidfd and reaps the child.
// - The child gets only fds 0-2 (the terminal, also its controlling terminal, in a session
//   of its own), default signal dispositions, an empty signal mask and, when
//   `raise_nofile_limit` was used, the descriptor limit the process started with.
//
// All members must be called from the one executor given to `spawn` (the owner's strand);
// only one `read_chunk`, one `drain_input` and one `wait` may be outstanding at a time.
// Destroying the handle closes the master (outstanding operations then end as described at
// each member) without killing or reaping the child.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vornish::pty {

using Chunk = std::vector<std::uint8_t>;

// The largest chunk `read_chunk` hands out.
inline constexpr std::size_t kChunkMax = 8192;

// Sizes beyond these are clamped, so no client can make a terminal absurdly large.
inline constexpr std::uint16_t kMaxCols = 1000;
inline constexpr std::uint16_t kMaxRows = 500;

struct Size {
    std::uint16_t cols;
    std::uint16_t rows;
    bool operator==(const Size&) const = default;
};

// Clamps to 1..kMaxCols columns and 1..kMaxRows rows.
Size clamp_size(std::uint16_t cols, std::uint16_t rows);

struct SpawnSpec {
    std::string command;            // a bare name is looked up along the child's PATH
    std::vector<std::string> args;  // without the program name
    std::string cwd;                // falls back to the home folder when it cannot be used
    std::vector<std::pair<std::string, std::string>> env;  // applied in order, later wins
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

// The environment a child of `spec` starts with: this process's environment with SHELL set
// to the user's login shell, TERM=xterm-256color and COLORTERM=truecolor unless `spec.env`
// names them exactly, then the pairs of `spec.env` in order. Entries are "NAME=VALUE".
std::vector<std::string> child_environment(const SpawnSpec& spec);

// Raises this process's soft descriptor limit to the hard limit; children keep getting the
// limit the process had before. Call once at start, before any spawn.
void raise_nofile_limit();

class PtyHandle {
public:
    // Opens the terminal at the clamped size and starts the command on it. On failure
    // returns null and sets `ec`: EINVAL for a NUL in the command, an argument, the working
    // folder or the environment (or an empty or '='-holding variable name), ENOENT for a
    // command not found, otherwise the failing call's error; nothing is left behind.
    static std::unique_ptr<PtyHandle> spawn(const boost::asio::any_io_executor& ex,
                                            const SpawnSpec& spec, std::error_code& ec);

    ~PtyHandle();
    PtyHandle(const PtyHandle&) = delete;
    PtyHandle& operator=(const PtyHandle&) = delete;

    // The next chunk of output, or none once the output has ended: end of stream, EIO
    // (every holder of the terminal has closed it), any other read error or the handle's
    // destruction; after the end every call gives none at once. A cancelled call also gives
    // none, but the output goes on: nothing was taken from it.
    boost::asio::awaitable<std::optional<Chunk>> read_chunk();

    // An OutputReader reads the output from now until the next `read_chunk`
    // (none may be outstanding): the owner's loop stops watching the master
    // meanwhile, except while a write waits for room, so the reader's output
    // does not wake it too.
    void read_elsewhere();

    // Queues bytes for the child, after everything queued before. Returns at once. After a
    // write error the bytes are dropped (see `write_error`).
    void write_input(std::span<const std::uint8_t> bytes);
    void write_input(std::string_view bytes);

    // Bytes queued and not yet taken by the terminal.
    std::size_t pending_input() const;

    // The terminal's descriptor (non-blocking), for an owner that writes to it
    // directly while nothing is pending here; -1 once closed.
    int input_descriptor() const;

    // Waits until at most `limit` bytes are pending; gives the writer's error if it failed,
    // and an error (operation_canceled) when cancelled or when the handle is destroyed.
    boost::asio::awaitable<std::error_code> drain_input(std::size_t limit = 0);

    // Drops every byte that is pending.
    void discard_input();

    // The first write error, if any; the writer stops at it.
    std::error_code write_error() const;

    // Sets the terminal's size (clamped, pixel sizes 0), which signals the change to the
    // child.
    std::error_code resize(std::uint16_t cols, std::uint16_t rows);
    Size size() const;

    // Ends the child: discards pending input, SIGHUP, up to five polls 50 ms apart, then
    // SIGKILL if it still runs. Errors are ignored. Does not reap: call `wait` after it.
    boost::asio::awaitable<void> kill();

    // Waits for the child to end and reaps it: its exit status (0-255), 1 when a signal
    // ended it, -1 when waiting fails. Later calls give the same code. A cancelled wait, or
    // one outstanding when the handle is destroyed, gives -1 without reaping.
    boost::asio::awaitable<std::int32_t> wait();

    pid_t pid() const;

    // A reader of the output on an executor of its own (see OutputReader), working on a
    // duplicate of the master. Null with `ec` set when the duplicate cannot be made. The
    // handle's own `read_chunk` may be used only while the reader does not read.
    std::shared_ptr<class OutputReader> open_reader(const boost::asio::any_io_executor& ex,
                                                    std::error_code& ec);

    struct Impl;

private:
    explicit PtyHandle(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Reads a terminal's output on another thread than its owner's, so that reading goes on
// while the owner works on what was read. `read_chunk` behaves as the handle's and must be
// awaited on `executor()` only; a chunk holds what the terminal had ready, up to kChunkMax.
// The reader keeps the master open until it has ended: `close` ends it from any thread
// (an outstanding or later `read_chunk` then gives none), and so does the end of output.
class OutputReader {
public:
    ~OutputReader();
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;

    boost::asio::awaitable<std::optional<Chunk>> read_chunk();

    // As `read_chunk`, but when no output comes for `quiet` it stops waiting: `quiet` is
    // then set in the result and nothing was read, so another reader may go on.
    struct Read {
        std::optional<Chunk> chunk;
        bool quiet = false;
    };
    boost::asio::awaitable<Read> read_chunk(std::chrono::steady_clock::duration quiet);

    // Hands a chunk's buffer back, from any thread, for a later read to fill:
    // an owner that returns what it has taken spares the reader an allocation
    // per read and itself the freeing of another thread's memory.
    void recycle(Chunk chunk);
    void close();
    const boost::asio::any_io_executor& executor() const;

    struct Impl;
    explicit OutputReader(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vornish::pty
