// The request dispatch against a surface task that cannot answer an attach:
// its queue has closed, or it hands the request back without a screen. The
// real daemon reaches these only in the moment between a surface ending and
// the router hearing of it, so they are staged here with a hand-held queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "commands/commands.hpp"
#include "serving/router.hpp"

using namespace vornish;
using namespace vornish::daemon;

namespace {

enum class Surface { QueueClosed, AnswersWithoutAScreen };

proto::Res attach_with(Surface behaviour) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::optional<proto::Res> res;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            RouterState st;
            st.executor = strand;
            auto [tx, rx] = make_queue<SurfaceMsg>(strand, kUnbounded);
            auto [inbox_tx, inbox] = make_queue<ServerMsg>(strand, kRouterInbox);
            st.inbox = std::move(inbox_tx);
            st.registry.set_live(SurfaceHandle{"s_1", "w_1", std::move(tx)});
            if (behaviour == Surface::QueueClosed) {
                rx.close();
            } else {
                // What the surface's output bridge posts for an attach the
                // surface refused.
                asio::co_spawn(
                    strand,
                    [rx = std::move(rx), inbox = st.inbox]() mutable -> asio::awaitable<void> {
                        auto msg = co_await rx.recv();
                        auto* attach = msg ? std::get_if<surface_msg::Attach>(&*msg) : nullptr;
                        if (!attach) co_return;
                        ServerMsg back{std::move(attach->request)};
                        (void)co_await inbox.send(std::move(back));
                    },
                    asio::detached);
            }
            auto [reply_tx, reply_rx] = make_queue<proto::Envelope>(strand, 4);
            server_msg::Request req{proto::Cmd{proto::cmd::Attach{"s_1"}}, 7, 1,
                                    std::move(reply_tx)};
            co_await commands::handle_request(st, req);
            if (behaviour == Surface::AnswersWithoutAScreen) {
                // The answer comes back through the router's inbox.
                auto back = co_await inbox.recv();
                if (auto* at = back ? std::get_if<server_msg::Attached>(&*back) : nullptr)
                    co_await commands::handle_attached(st, *at);
                else
                    ADD_FAILURE() << "no answer in the inbox";
            }
            auto env = co_await reply_rx.recv();
            if (env)
                if (auto* r = std::get_if<proto::Res>(&*env)) res = *r;
        },
        asio::detached);
    io.run();
    return res.value_or(proto::Res{});
}

TEST(Attach, SurfaceThatCannotAnswerGivesAnInternalError) {
    for (Surface behaviour : {Surface::QueueClosed, Surface::AnswersWithoutAScreen}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        const proto::Res res = attach_with(behaviour);
        EXPECT_EQ(res, proto::Res::failure(7, "INTERNAL", "attach failed"));
    }
}

}  // namespace
