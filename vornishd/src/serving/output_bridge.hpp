#pragma once
// The task that carries one surface's output batches to the router.
#include <boost/asio/any_io_executor.hpp>

#include "channel.hpp"
#include "messages.hpp"

namespace vornish::daemon {

// Subscribes to the surface's output through its queue and posts every batch
// to the router's inbox as an Output message, waiting for room. Batches it
// falls too far behind on are skipped silently. Holds a sender of the
// surface's queue while it runs, so only Kill ends a surface; ends when the
// surface's output ends or the inbox is closed. Runs on a strand of `ex`.
void spawn_output_bridge(const proto::SurfaceId& surface_id, const SurfaceHandle& surface,
                         Sender<ServerMsg> inbox, asio::any_io_executor ex);

}  // namespace vornish::daemon
