#pragma once
// One task per terminal surface: it starts the surface's process at the first
// size report (or after a short delay), owns its pseudo-terminal and screen,
// batches the output, reports prompt states and publishes the batches and its
// answers to attach requests, in order, on its output.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messages.hpp"
#include "vornish/core/detect.hpp"
#include "vornish/core/grid.hpp"
#include "vornish/proto/workspace.hpp"

namespace vornish::daemon {

// Environment pairs for a surface's process, applied in order (later wins).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The process starts at the first Resize or after this long.
inline constexpr std::chrono::milliseconds kStartDelay{250};
// Output is processed at most once this long: at once when nothing was
// processed for this long, else this long after the first pending byte
// (see FlushSchedule)...
inline constexpr std::chrono::milliseconds kFlushDelay{6};
// ...or at once when this much is pending.
inline constexpr std::size_t kFlushBytes = 16'384;
// While more input than this waits for the terminal (in the surface's queue
// and in the terminal's pending input), the router refuses more; the task
// goes on taking every other message and output keeps flowing.
inline constexpr std::size_t kInputBacklog = 4u << 20;

inline constexpr std::int32_t kExitKilledBeforeStart = 0;
inline constexpr std::int32_t kExitSpawnFailed = 127;

// What a surface's process is started from.
struct StartData {
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    EnvPairs env;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

// Batch buffers that come back once the router has let a batch go, so that
// a flood neither allocates on the surface's thread nor frees there what
// another thread allocated; a few are kept. Shared with the batches in flight.
class BatchPool {
public:
    // An empty buffer with room for `room` bytes.
    Bytes take(std::size_t room);
    // `bytes` published: shared so that its buffer returns here at the end.
    std::shared_ptr<const Bytes> share(const std::shared_ptr<BatchPool>& self, Bytes bytes);

private:
    static constexpr std::size_t kKept = 8;
    std::mutex m_;
    std::vector<Bytes> spare_;
};

// Everything one flush reads and updates; owned by the surface task.
struct OutputState {
    OutputState(proto::SurfaceId id, std::uint16_t cols, std::uint16_t rows, bool prompt_marks,
                OutputWriter& output, StateSender states);

    Bytes pending;  // output since the last flush, in order
    core::GridSurface grid;
    core::Osc133Scanner scanner;
    // Set once a prompt mark was seen, or from the start when the agent
    // reports its states by hooks: the fallback scanner is then off for good.
    bool prompt_marks = false;
    proto::SurfaceState last_state = proto::SurfaceState::Idle;
    proto::SurfaceId surface_id;
    OutputWriter* output;
    StateSender states;
    std::shared_ptr<BatchPool> batches = std::make_shared<BatchPool>();
    // Where a small batch goes straight to the clients, when it may; none:
    // every batch goes on `output`.
    std::shared_ptr<DirectOutput> direct;
};

// Runs the pending output through prompt detection, the grid and (while no
// mark was ever seen) the fallback scanner, sends state changes, publishes the
// batch and leaves `pending` empty. Returns the terminal's answers to queries
// found in the batch, for the caller to write back. Does nothing when nothing
// is pending.
Bytes flush(OutputState& s);

// Hands input to a surface, after all the input handed to it before: written
// to its terminal at once when nothing else waits for it (what the terminal
// does not take goes on as below), otherwise sent to its task and counted in
// its backlog. False when the surface can no longer be reached.
bool send_input(SurfaceHandle& surface, Bytes bytes);

// Sends any other message to a surface. Input handed over later waits for
// the task to take it (a resize, say, reaches the terminal before the keys
// typed after it). False when the surface can no longer be reached.
bool send_to_surface(SurfaceHandle& surface, SurfaceMsg msg);

// The surface task. Ends after exactly one message on `exits`: 0 when killed
// before its process started, 127 when the process could not be started,
// otherwise the code from waiting for the child.
asio::awaitable<void> spawn_surface_deferred(proto::SurfaceId surface_id, StartData start,
                                             Receiver<SurfaceMsg> messages, OutputWriter output,
                                             ExitSender exits, StateSender states, bool agent_hooks,
                                             asio::any_io_executor reader_ex = {},
                                             std::shared_ptr<InputBacklog> backlog = {},
                                             std::shared_ptr<DirectOutput> direct = {});

// Creates the surface's queue (unbounded: see SurfaceHandle), its input
// backlog and its output (kOutputBacklog batches), and starts its task on a
// strand of `ex`; the handle holds the output's reader for the output bridge.
// `env` comes after VORNISH_SURFACE_ID. Never fails and never waits.
SurfaceHandle spawn_from_spec(proto::SurfaceId surface_id, proto::WorkspaceId workspace_id,
                              const proto::SurfaceSpec& spec, EnvPairs env, bool agent_hooks,
                              asio::any_io_executor ex, ExitSender exits, StateSender states,
                              asio::any_io_executor reader_ex = {});

}  // namespace vornish::daemon
