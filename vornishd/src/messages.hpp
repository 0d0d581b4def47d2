#pragma once
// The messages that travel between the daemon's tasks: to one surface task,
// and into the router's inbox.
#include <cstdint>
#include <memory>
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

// The registry's handle of a running surface task.
struct SurfaceHandle {
    proto::SurfaceId surface_id;
    proto::WorkspaceId workspace_id;
    Sender<SurfaceMsg> sender;  // queue of 64; senders wait for room
};

inline constexpr std::size_t kSurfaceQueue = 64;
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
using ServerMsg = std::variant<server_msg::Request, server_msg::Output, server_msg::Exit,
                               server_msg::Connect, server_msg::Disconnect, server_msg::State,
                               server_msg::Stop>;

inline constexpr std::size_t kRouterInbox = 256;
inline constexpr std::size_t kClientQueue = 256;

// Surface tasks report here without ever waiting (unbounded; forwarders move
// them into the router's inbox).
using ExitSender = Sender<server_msg::Exit>;
using StateSender = Sender<server_msg::State>;

}  // namespace vornish::daemon
