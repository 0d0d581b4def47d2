#pragma once
// A surface's small output batches written to its clients' sockets from the
// surface's own thread. Every batch otherwise goes through the router's
// thread to each client's writer; for a keystroke's echo those two hand-offs
// were a large part of the time it took. The surface writes a batch itself
// only where that keeps every order the router's way keeps: nothing of the
// surface is still on its way to the router or in a client's queue, and no
// writer of those clients holds anything.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "messages.hpp"

namespace vornish::daemon {

// A client connection as surfaces see it; shared by its writer, the router
// and the surfaces it is attached to.
struct ClientLink {
    std::mutex m;
    int fd = -1;  // the socket while the connection lasts; -1 before it is closed
    // The writer has nothing in hand and found its queue empty. What the
    // router queues of a surface's own clears it (see queue_ordered), so a
    // direct write never passes that.
    bool idle = false;
    Sender<proto::Envelope> tx;  // the client's queue, for a batch its socket cannot take now
    // Surfaces whose output for this client was dropped on its full queue,
    // in the order of the drops; each is told once there is room (see
    // take_lost), and an attach answer, whose screen covers what was lost,
    // clears its surface.
    std::vector<proto::SurfaceId> lost;
};

// One surface's side of it.
struct DirectOutput {
    std::mutex m;
    // Items the surface has put on its output that the router has not yet
    // handed to its clients (nor has the output let go of).
    std::size_t pending = 0;
    // Attached, as the router has them, in the order of their addresses:
    // every direct write takes their locks in that order.
    std::vector<std::shared_ptr<ClientLink>> clients;
    // A client attached more than once gets each batch as often, which only
    // the router's way does.
    bool repeated = false;
};

// Batches up to this size may be written directly; larger ones are a flood's,
// whose encoding stays off the surface's thread.
inline constexpr std::size_t kDirectMax = 4096;

// Queues `env`, an item of a surface's own, for the client behind `link`, so
// that no direct write of that surface can pass it. The router's way. Output
// the full queue cannot take is noted as lost; the notices of earlier losses
// go first, as far as there is room.
TrySend queue_ordered(ClientLink& link, Sender<proto::Envelope>& tx, proto::Envelope env);

// Queues the answer to an attach of `surface_id` as queue_ordered does; its
// screen makes up for that surface's output lost before it.
TrySend queue_attach_answer(ClientLink& link, Sender<proto::Envelope>& tx,
                            const proto::SurfaceId& surface_id, proto::Envelope env);

// The notices of lost output still to send, taken from the link; the writer
// sends them once everything queued before them is written. `link.m` held.
std::vector<proto::Envelope> take_lost(ClientLink& link);

// The router has handed on (or dropped) one item of the surface's output.
void routed(DirectOutput& direct);

// Writes `batch` of `surface_id` to every attached client when nothing may
// come between; false (nothing written) when it must take the router's way.
// A client whose socket has no room gets it through its queue instead.
bool write_direct(DirectOutput& direct, const proto::SurfaceId& surface_id,
                  std::span<const std::uint8_t> batch);

}  // namespace vornish::daemon
