/*
 * Runs a coroutine that loops between a surface's output reader and the router's inbox, wrapping
 * each item as a message. Each send is awaited before the next receive, which keeps the order.
 */
#include "serving/output_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

namespace vornish::daemon {

namespace {

ServerMsg inbox_msg(const proto::SurfaceId& surface_id, SurfaceOutput item) {
    if (auto* batch = std::get_if<Batch>(&item))
        return ServerMsg{server_msg::Output{surface_id, std::move(*batch)}};
    return ServerMsg{std::move(std::get<server_msg::Attached>(item))};
}

// Parameters are taken by value so that the coroutine frame owns them after spawn_output_bridge
// has returned.
asio::awaitable<void> run_bridge(proto::SurfaceId surface_id, Sender<SurfaceMsg> surface,
                                 OutputReader output, Sender<ServerMsg> inbox) {
    for (;;) {
        std::optional<SurfaceOutput> item = co_await output.recv();
        if (!item) break;  // the surface has ended
        ServerMsg msg = inbox_msg(surface_id, std::move(*item));
        const bool posted = co_await inbox.send(std::move(msg));
        if (!posted) break;  // the router is gone
    }
    (void)surface;  // held until here
}

}  // namespace

// Moves the output reader out of the handle, so a handle is bridged once; its sender is copied and
// stays usable there.
void spawn_output_bridge(const proto::SurfaceId& surface_id, SurfaceHandle& surface,
                         Sender<ServerMsg> inbox, asio::any_io_executor ex) {
    auto strand = asio::make_strand(ex);
    asio::co_spawn(
        strand, run_bridge(surface_id, surface.sender, std::move(surface.output), std::move(inbox)),
        [](std::exception_ptr) {});  // nothing in it throws but allocation
}

}  // namespace vornish::daemon
