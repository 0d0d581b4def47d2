#pragma once
// The messages that travel between the daemon's tasks: to one surface task,
// and into the router's inbox.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "vornish/core/snapshot.hpp"
#include "vornish/proto/message.hpp"

namespace vornish::daemon {

using Bytes = std::vector<std::uint8_t>;
// One published batch of a surface's output, shared by every subscriber.
using Batch = std::shared_ptr<const Bytes>;
using OutputReceiver = BroadcastReceiver<Bytes>;

namespace surface_msg {
struct Input {
    Bytes bytes;
};
struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
// Asks for a receiver of the surface's output.
struct Subscribe {
    OneshotSender<OutputReceiver> reply;
};
// Asks for the screen and a receiver of the output after it, taken in one step.
struct Attach {
    OneshotSender<std::pair<core::Snapshot, OutputReceiver>> reply;
};
struct Kill {};
}  // namespace surface_msg

using SurfaceMsg = std::variant<surface_msg::Input, surface_msg::Resize, surface_msg::Subscribe,
                                surface_msg::Attach, surface_msg::Kill>;

// Input a surface has been handed and its terminal has not taken yet, shared
// by the router (which refuses more while it is large) and the surface task.
struct InputBacklog {
    std::atomic<std::size_t> queued{0};   // in Input messages the task has not taken
    std::atomic<std::size_t> pending{0};  // taken, waiting for the terminal

    std::size_t total() const {
        return queued.load(std::memory_order_relaxed) + pending.load(std::memory_order_relaxed);
    }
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
    std::shared_ptr<InputBacklog> backlog;  // none: not counted
};

inline constexpr std::size_t kOutputBroadcast = 1024;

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
    std::uint64_t seq = 0;  // the batch's place in the surface's output
};
// A surface's answer to an attach request, or none when it gave none.
struct Attached {
    std::uint64_t id = 0;
    std::uint64_t client = 0;
    Sender<proto::Envelope> reply;
    proto::SurfaceId surface_id;
    std::optional<std::pair<core::Snapshot, OutputReceiver>> answer;
};
struct Exit {
    proto::SurfaceId surface_id;
    std::int32_t code = 0;
};
struct Connect {
    std::uint64_t client = 0;
    Sender<proto::Envelope> outbound;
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
