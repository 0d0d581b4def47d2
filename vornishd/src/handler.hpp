#pragma once
// The request handler: one request of one client turned into its effects and
// exactly one reply.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "router.hpp"

namespace vornish::daemon {

// Runs on the router task; completes once the reply is queued (for
// `shutdown` the process ends instead).
asio::awaitable<void> handle_request(RouterState& st, server_msg::Request& req);

// Finishes an `attach` with the surface's answer: the reply, after which the
// client gets the surface's output.
asio::awaitable<void> handle_attached(RouterState& st, server_msg::Attached& m);

// A failed reply to request `id`.
proto::Envelope err(std::uint64_t id, std::string code, std::string msg);

// Broadcasts layout_changed for the workspace when it exists.
void emit_layout(const Registry& registry, const proto::WorkspaceId& workspace_id,
                 ClientTable& clients);

}  // namespace vornish::daemon
