#pragma once
// The messages that travel between the daemon's tasks: to one surface task,
// and into the router's inbox.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vornish/async/lagging.hpp"
#include "vornish/async/queue.hpp"
#include "vornish/async/signal.hpp"
#include "vornish/core/snapshot.hpp"
#include "vornish/proto/message.hpp"

namespace vornish::daemon {

namespace asio = boost::asio;
using async::Clock;
using async::kUnbounded;
using async::make_queue;
using async::Receiver;
using async::Sender;
using async::Signal;
using async::TrySend;

using Bytes = std::vector<std::uint8_t>;

struct ClientLink;    // see direct_output.hpp
struct DirectOutput;  // see direct_output.hpp
// One published batch of a surface's output, shared until the router lets it go.
using Batch = std::shared_ptr<const Bytes>;

namespace server_msg {
// An attach on its way from the router through the surface and back: who
// asked, and the screen the surface answered with (none: it gave none).
struct Attached {
    std::uint64_t id = 0;
    std::uint64_t client = 0;
    Sender<proto::Envelope> reply;
    proto::SurfaceId surface_id;
    std::optional<core::Snapshot> snapshot;
};
}  // namespace server_msg

namespace surface_msg {
struct Input {
    Bytes bytes;
};
struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
// Asks for the screen; the answer goes out on the surface's output between
// the batches the screen holds and those after it.
struct Attach {
    server_msg::Attached request;
};
struct Kill {};
}  // namespace surface_msg

using SurfaceMsg =
    std::variant<surface_msg::Input, surface_msg::Resize, surface_msg::Attach, surface_msg::Kill>;

// What a surface hands its output bridge, in order: output batches and
// answers to attach requests.
using SurfaceOutput = std::variant<Batch, server_msg::Attached>;
using OutputWriter = async::LaggingWriter<SurfaceOutput>;
using OutputReader = async::LaggingReader<SurfaceOutput>;

// Input a surface has been handed and its terminal has not taken yet, shared
// by the router (which refuses more while it is large) and the surface task.
struct InputBacklog {
    std::atomic<std::size_t> queued{0};   // in Input messages the task has not taken
    std::atomic<std::size_t> pending{0};  // taken, waiting for the terminal

    std::size_t total() const {
        return queued.load(std::memory_order_relaxed) + pending.load(std::memory_order_relaxed);
    }

    // While nothing else waits for the terminal, the router writes a
    // keystroke to it itself instead of waking the task's thread for it (on
    // a busy machine that wake-up was most of an echo's time). The lock keeps
    // the router's writes and the task's apart, in the order they were sent.
    std::mutex m;
    int fd = -1;                  // the terminal, while the task's process runs
    bool task_writing = false;    // the task holds input or answers not yet written
    std::size_t in_messages = 0;  // messages sent to the task and not yet taken
};

// What an Input message counts for in the backlog: its bytes and its own
// room, so that a flood of empty ones is bounded too.
inline std::size_t input_cost(std::size_t bytes) {
    return bytes + 64;
}

// The registry's handle of a running surface task.
struct SurfaceHandle {
    proto::SurfaceId surface_id;
    proto::WorkspaceId workspace_id;
    // Never full: the task takes every message at once, and the input in it
    // is bounded through `backlog`, so no sender ever waits on a surface.
    Sender<SurfaceMsg> sender;
    std::shared_ptr<InputBacklog> backlog = nullptr;  // none: not counted
    // The surface's output, for its output bridge to take.
    OutputReader output = {};
    // Its small batches written to its clients from its own thread; the
    // router keeps the clients there.
    std::shared_ptr<DirectOutput> direct = nullptr;
};

// Batches a surface's output holds for a bridge that falls behind; beyond
// them the oldest are skipped.
inline constexpr std::size_t kOutputBacklog = 1024;

namespace server_msg {
struct Request {
    proto::Cmd cmd;
    std::uint64_t id = 0;
    std::uint64_t client = 0;
    Sender<proto::Envelope> reply;
};
struct Output {
    proto::SurfaceId surface_id;
    Batch bytes;
};
struct Exit {
    proto::SurfaceId surface_id;
    std::int32_t code = 0;
};
struct Connect {
    std::uint64_t client = 0;
    Sender<proto::Envelope> outbound;
    std::shared_ptr<ClientLink> link;
};
struct Disconnect {
    std::uint64_t client = 0;
};
// The process was asked to end (SIGTERM, SIGINT, SIGHUP): save, then exit.
struct Stop {};
struct State {
    proto::SurfaceId surface_id;
    proto::SurfaceState state = proto::SurfaceState::Idle;
};
}  // namespace server_msg

// The router's inbox message.
using ServerMsg =
    std::variant<server_msg::Request, server_msg::Output, server_msg::Exit, server_msg::Connect,
                 server_msg::Disconnect, server_msg::State, server_msg::Stop, server_msg::Attached>;

inline constexpr std::size_t kRouterInbox = 256;
inline constexpr std::size_t kClientQueue = 256;

// Surface tasks report here without ever waiting (unbounded; forwarders move
// them into the router's inbox).
using ExitSender = Sender<server_msg::Exit>;
using StateSender = Sender<server_msg::State>;

}  // namespace vornish::daemon
