#include "serving/router.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "commands/commands.hpp"
#include "direct_output.hpp"
#include "model/state_limits.hpp"
#include "serving/connection.hpp"

namespace vornish::daemon {

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void broadcast_evt(ClientTable& clients, const proto::Envelope& env) {
    for (auto& [id, tx] : clients) {
        (void)id;
        (void)tx.try_send(env);
    }
}

void record_event(const Registry& registry, EventLog& log, EventPersister& persister,
                  ClientTable& clients, const proto::SurfaceId& surface_id, proto::EventKind kind) {
    auto workspace_id = registry.workspace_of(surface_id);
    if (!workspace_id) return;
    proto::EventRecord rec;
    rec.surface_id = surface_id;
    rec.workspace_id = *workspace_id;
    if (const auto* ws = registry.workspace(*workspace_id)) rec.workspace_name = ws->name;
    if (auto spec = registry.surface_spec(surface_id)) rec.agent_label = spec->agent_label;
    rec.kind = kind;
    rec.ts = now_ms();
    rec.read = false;
    proto::EventRecord added = log.append(std::move(rec));
    persister.mark_dirty(log.snapshot());
    broadcast_evt(clients, proto::Evt{proto::evt::Event{std::move(added)}});
}

void sync_direct(RouterState& st, const proto::SurfaceId& surface_id) {
    SurfaceHandle* h = st.registry.live(surface_id);
    if (h == nullptr || !h->direct) return;
    std::vector<std::shared_ptr<ClientLink>> clients;
    if (auto it = st.attachments.find(surface_id); it != st.attachments.end()) {
        for (std::uint64_t client : it->second)
            if (auto l = st.links.find(client); l != st.links.end()) clients.push_back(l->second);
    }
    // One order for every surface, in which their direct writes take the
    // clients' locks, so that two never wait on each other.
    std::sort(clients.begin(), clients.end());
    const bool repeated = std::adjacent_find(clients.begin(), clients.end()) != clients.end();
    std::lock_guard lk(h->direct->m);
    h->direct->clients.swap(clients);
    h->direct->repeated = repeated;
}

void routed_output(RouterState& st, const proto::SurfaceId& surface_id) {
    if (SurfaceHandle* h = st.registry.live(surface_id); h && h->direct) routed(*h->direct);
}

namespace {

// Turns the writers get to take a batch before the router goes on.
constexpr int kWriterTurns = 64;

void on_output(RouterState& st, server_msg::Output& m) {
    auto it = st.attachments.find(m.surface_id);
    if (it != st.attachments.end() && !it->second.empty() && m.bytes) {
        proto::Envelope env =
            proto::Evt{proto::evt::Output{m.surface_id, std::vector<std::uint8_t>(*m.bytes)}};
        for (std::uint64_t client : it->second) {
            auto c = st.clients.find(client);
            if (c == st.clients.end()) continue;
            if (auto l = st.links.find(client); l != st.links.end())
                (void)queue_ordered(*l->second, c->second, env);
            else
                (void)c->second.try_send(env);
        }
    }
    routed_output(st, m.surface_id);
}

// Whether a client attached to `surface_id` has output in its queue that its
// writer has not taken yet.
bool output_waits(const RouterState& st, const proto::SurfaceId& surface_id) {
    auto it = st.attachments.find(surface_id);
    if (it == st.attachments.end()) return false;
    for (std::uint64_t client : it->second)
        if (auto c = st.clients.find(client); c != st.clients.end() && !c->second.taken())
            return true;
    return false;
}

void on_exit(RouterState& st, server_msg::Exit& m) {
    st.registry.remove_live(m.surface_id);
    st.registry.remove_state(m.surface_id);
    record_event(st.registry, st.event_log, st.event_persister, st.clients, m.surface_id,
                 proto::EventKind::Exit);
    broadcast_evt(st.clients, proto::Evt{proto::evt::Exit{m.surface_id, m.code}});
}

void on_disconnect(RouterState& st, std::uint64_t client) {
    st.clients.erase(client);
    st.links.erase(client);
    for (auto& [sid, list] : st.attachments)
        if (std::erase(list, client) > 0) sync_direct(st, sid);
}

void on_state(RouterState& st, server_msg::State& m) {
    if (!st.registry.is_running(m.surface_id)) return;
    st.registry.set_state(m.surface_id, m.state);
    broadcast_evt(st.clients, proto::Evt{proto::evt::State{m.surface_id, m.state}});
    if (auto kind = event_kind_of(m.state))
        record_event(st.registry, st.event_log, st.event_persister, st.clients, m.surface_id,
                     *kind);
}

}  // namespace

asio::awaitable<void> router(RouterStart start) {
    RouterState st;
    st.executor = co_await asio::this_coro::executor;
    st.surface_executor = std::move(start.surface_executor);
    st.blocking = start.blocking;
    st.started_at_ms = start.started_at_ms;
    // Texts kept before they had bounds are cut to them, so the state lists.
    (void)limits::cut_to_bounds(start.state);
    (void)limits::cut_to_bounds(start.events);
    st.registry.restore(std::move(start.state));
    st.event_log = EventLog::restore(std::move(start.events), EventLog::kCapacity);
    st.config = Config::load();
    st.inbox = std::move(start.inbox_tx);
    st.exit_tx = std::move(start.exit_tx);
    st.state_tx = std::move(start.state_tx);
    st.persister = std::move(start.persister);
    st.event_persister = std::move(start.event_persister);
    Receiver<ServerMsg> inbox = std::move(start.inbox_rx);

    for (;;) {
        std::optional<ServerMsg> msg = co_await inbox.recv();
        if (!msg) break;
        if (auto* req = std::get_if<server_msg::Request>(&*msg)) {
            co_await commands::handle_request(st, *req);
        } else if (auto* out = std::get_if<server_msg::Output>(&*msg)) {
            on_output(st, *out);
            // The clients' writers share this thread. Before the next
            // message, each gets turns to take the batch: after a spell in
            // which the router could not run, the batches that waited,
            // taken in one go, would overfill the queue of a client that
            // keeps up. A writer held by a full socket is waited for only
            // so long; its client lags, and loses what does not fit.
            for (int turn = 0; turn < kWriterTurns && output_waits(st, out->surface_id); ++turn)
                co_await asio::post(st.executor, asio::use_awaitable);
        } else if (auto* ex = std::get_if<server_msg::Exit>(&*msg)) {
            on_exit(st, *ex);
        } else if (auto* con = std::get_if<server_msg::Connect>(&*msg)) {
            st.clients.insert_or_assign(con->client, std::move(con->outbound));
            if (con->link) st.links.insert_or_assign(con->client, std::move(con->link));
        } else if (auto* dis = std::get_if<server_msg::Disconnect>(&*msg)) {
            on_disconnect(st, dis->client);
        } else if (auto* s = std::get_if<server_msg::State>(&*msg)) {
            on_state(st, *s);
        } else if (auto* at = std::get_if<server_msg::Attached>(&*msg)) {
            co_await commands::handle_attached(st, *at);
        } else if (std::holds_alternative<server_msg::Stop>(*msg)) {
            // Ending on a signal keeps what shutdown keeps.
            co_await commands::save_pending(st);
            end_process(0);
        }
    }
}

// The event record a state makes: wait, done and error do; work and idle don't.
std::optional<proto::EventKind> event_kind_of(proto::SurfaceState s) {
    switch (s) {
        case proto::SurfaceState::Wait:
            return proto::EventKind::Wait;
        case proto::SurfaceState::Done:
            return proto::EventKind::Done;
        case proto::SurfaceState::Error:
            return proto::EventKind::Error;
        default:
            return std::nullopt;
    }
}

}  // namespace vornish::daemon
