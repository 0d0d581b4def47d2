#pragma once
// The task that carries one surface's output to the router.
#include <boost/asio/any_io_executor.hpp>

#include "messages.hpp"

namespace vornish::daemon {

// Takes the surface's output from its handle and posts it to the router's
// inbox in order, waiting for room: each batch as an Output message, each
// answer to an attach as the Attached message it is. Batches it falls too far
// behind on are skipped silently. Holds a sender of the surface's queue while
// it runs, so only Kill ends a surface; ends when the surface's output ends or
// the inbox is closed. Runs on a strand of `ex`.
void spawn_output_bridge(const proto::SurfaceId& surface_id, SurfaceHandle& surface,
                         Sender<ServerMsg> inbox, asio::any_io_executor ex);

}  // namespace vornish::daemon
