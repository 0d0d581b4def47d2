#pragma once
// One client connection: a reader that posts requests to the router and a
// writer that drains the client's outbound queue.
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>

#include "messages.hpp"

namespace vornish::daemon {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// Serves one accepted connection until the peer closes it or sends a frame
// that does not decode. The socket's executor must be a strand of its own.
void handle_client(UnixSocket socket, std::uint64_t client, Sender<ServerMsg> inbox);

// After `shutdown`: the writer of `client` ends the process with status 0 as
// soon as it has written the response `request_id` (or cannot write it).
void exit_after_reply(std::uint64_t client, std::uint64_t request_id);

// The listening socket, closed by `end_process` before anything else.
void close_listener_at_exit(int fd);

// Ends the process at once with `status`, without running any destructor.
[[noreturn]] void end_process(int status);

}  // namespace vornish::daemon
