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

// A failed reply to request `id`.
proto::Envelope err(std::uint64_t id, std::string code, std::string msg);

// Broadcasts layout_changed for the workspace when it exists.
void emit_layout(const Registry& registry, const proto::WorkspaceId& workspace_id,
                 ClientTable& clients);

}  // namespace vornish::daemon
