#include "serving/output_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace vornish::daemon {

namespace {

ServerMsg output_msg(const proto::SurfaceId& surface_id, Batch batch, std::uint64_t seq) {
    return ServerMsg{server_msg::Output{surface_id, std::move(batch), seq}};
}

asio::awaitable<void> run_bridge(proto::SurfaceId surface_id, Sender<SurfaceMsg> surface,
                                 Sender<ServerMsg> inbox) {
    auto ex = co_await asio::this_coro::executor;
    auto [reply, answer] = make_oneshot<OutputReceiver>(ex);
    SurfaceMsg subscribe = surface_msg::Subscribe{std::move(reply)};
    const bool sent = co_await surface.send(std::move(subscribe));
    if (!sent) co_return;  // the surface has ended
    auto receiver = co_await answer.recv();
    if (!receiver) co_return;

    for (;;) {
        Batch batch = co_await receiver->recv();
        if (!batch) break;  // the surface has ended
        ServerMsg msg = output_msg(surface_id, std::move(batch), receiver->position() - 1);
        const bool posted = co_await inbox.send(std::move(msg));
        if (!posted) break;  // the router is gone
    }
}

}  // namespace

void spawn_output_bridge(const proto::SurfaceId& surface_id, const SurfaceHandle& surface,
                         Sender<ServerMsg> inbox, asio::any_io_executor ex) {
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, run_bridge(surface_id, surface.sender, std::move(inbox)),
                   [](std::exception_ptr) {});  // nothing in it throws but allocation
}

}  // namespace vornish::daemon
