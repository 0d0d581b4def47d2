#pragma once
// The router: the one task that owns every piece of daemon state and handles
// the inbox one message at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "messages.hpp"
#include "model/config.hpp"
#include "model/event_log.hpp"
#include "model/registry.hpp"
#include "store/persister.hpp"

namespace vornish::daemon {

// Where the next surface runs: its task and output bridge, and the reading
// of its terminal.
struct SurfaceLoops {
    asio::any_io_executor task;
    asio::any_io_executor reader;
};
using SurfaceExecutors = std::function<SurfaceLoops()>;

using ClientTable = std::unordered_map<std::uint64_t, Sender<proto::Envelope>>;
using LinkTable = std::unordered_map<std::uint64_t, std::shared_ptr<ClientLink>>;
using AttachmentTable = std::unordered_map<proto::SurfaceId, std::vector<std::uint64_t>>;

// Everything the router owns; the commands work on it directly.
struct RouterState {
    asio::any_io_executor executor;     // the router's strand
    SurfaceExecutors surface_executor;  // where the next surface and its bridge run
    asio::any_io_executor blocking;     // the pool for blocking jobs
    Registry registry;
    EventLog event_log;
    Config config;
    ClientTable clients;
    LinkTable links;  // the clients as surfaces write to them directly
    AttachmentTable attachments;
    Sender<ServerMsg> inbox;
    ExitSender exit_tx;
    StateSender state_tx;
    StatePersister persister;
    EventPersister event_persister;
    std::uint64_t started_at_ms = 0;
};

// What serve hands the router at its start.
struct RouterStart {
    Receiver<ServerMsg> inbox_rx;
    Sender<ServerMsg> inbox_tx;
    ExitSender exit_tx;
    StateSender state_tx;
    StatePersister persister;
    EventPersister event_persister;
    PersistState state;
    EventLogState events;
    std::uint64_t started_at_ms = 0;
    SurfaceExecutors surface_executor;
    asio::any_io_executor blocking;
};

// The router task body; runs on its own strand until its inbox closes.
asio::awaitable<void> router(RouterStart start);

// Gives the surface's direct output the clients attached to it, after any
// change of st.attachments for that surface.
void sync_direct(RouterState& st, const proto::SurfaceId& surface_id);

// The router is done with one item of the surface's output.
void routed_output(RouterState& st, const proto::SurfaceId& surface_id);

// Offers a copy of `env` to every connected client without waiting; a full or
// closed queue loses its copy.
void broadcast_evt(ClientTable& clients, const proto::Envelope& env);

// Makes an event record of a surface's end or its wait/done/error state:
// appended to the log, saved later, announced with `event`. Nothing happens
// for a surface outside every workspace.
void record_event(const Registry& registry, EventLog& log, EventPersister& persister,
                  ClientTable& clients, const proto::SurfaceId& surface_id, proto::EventKind kind);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// The event kind a surface state records: wait, done and error; none for work and idle.
std::optional<proto::EventKind> event_kind_of(proto::SurfaceState s);

}  // namespace vornish::daemon
