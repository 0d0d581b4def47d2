#pragma once
// The socket server: binds the listening socket, starts the router, the
// forwarders and the file writers, and accepts connections.
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "store/snapshots.hpp"

namespace vornish::daemon {

// Prints the listening line, binds and serves until the router ends
// (success) or the bind or an accept fails. Blocks the calling thread.
Result<void> serve(const std::filesystem::path& socket_path,
                   std::shared_ptr<StateStore> state_store,
                   std::shared_ptr<EventStore> event_store);

}  // namespace vornish::daemon
