// The router's entry points: a request goes to the handler of its command,
// whose reply is queued for the client.
#include <type_traits>

#include "commands/commands.hpp"
#include "direct_output.hpp"

namespace vornish::daemon::commands {

namespace {

template <class C>
concept WaitingCommand = requires(RouterState& st, Request& r, C& c) {
    run_async(st, r, c);
};

// The reply of a command that never waits; none for the waiting ones.
std::optional<proto::Res> run_now(RouterState& st, Request& r, proto::Cmd& cmd) {
    return std::visit(
        [&](auto& c) -> std::optional<proto::Res> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (WaitingCommand<C> || std::is_same_v<C, proto::cmd::Attach>)
                return std::nullopt;  // attach: never here (start_attach)
            else
                return run(st, r, c);
        },
        static_cast<proto::Cmd::variant&>(cmd));
}

Reply run_waiting(RouterState& st, Request& r, proto::Cmd& cmd) {
    return std::visit(
        [&](auto& c) -> Reply {
            if constexpr (WaitingCommand<std::decay_t<decltype(c)>>)
                return run_async(st, r, c);
            else
                return Reply{};  // never asked for
        },
        static_cast<proto::Cmd::variant&>(cmd));
}

proto::Envelope as_envelope(proto::Res res) {
    return proto::Envelope{std::move(res)};
}

proto::Envelope attached_reply(RouterState& st, Request& r, server_msg::Attached& m) {
    return as_envelope(finish_attach(st, r, m));
}

}  // namespace

asio::awaitable<void> handle_attached(RouterState& st, server_msg::Attached& m) {
    Request r;
    r.id = m.id;
    r.client = m.client;
    r.reply = &m.reply;
    proto::Envelope reply = attached_reply(st, r, m);
    // Queued as the surface's own, so that none of its direct writes passes it.
    auto link = st.links.find(m.client);
    if (link == st.links.end()) {
        (void)co_await m.reply.send(std::move(reply));
    } else if (queue_attach_answer(*link->second, m.reply, m.surface_id, reply) == TrySend::Full) {
        const std::shared_ptr<ClientLink> held = link->second;
        if (co_await m.reply.send(std::move(reply))) {
            std::lock_guard lk(held->m);
            held->idle = false;
        }
    }
    routed_output(st, m.surface_id);
}

asio::awaitable<void> handle_request(RouterState& st, server_msg::Request& req) {
    Request r;
    r.id = req.id;
    r.client = req.client;
    r.reply = &req.reply;
    auto& cmd = static_cast<proto::Cmd::variant&>(req.cmd);
    if (auto* attach = std::get_if<proto::cmd::Attach>(&cmd)) {
        // Answered later, through the router's inbox, when it is not refused now.
        std::optional<proto::Res> refused = start_attach(st, r, *attach);
        if (!refused) co_return;
        proto::Envelope reply = as_envelope(std::move(*refused));
        (void)co_await req.reply.send(std::move(reply));
        co_return;
    }
    std::optional<proto::Res> res = run_now(st, r, req.cmd);
    if (!res) res = co_await run_waiting(st, r, req.cmd);
    // A connection that has gone loses its reply without notice.
    proto::Envelope reply = as_envelope(std::move(*res));
    (void)co_await req.reply.send(std::move(reply));
}

}  // namespace vornish::daemon::commands
