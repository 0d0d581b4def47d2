#pragma once
// The commands: the router's entry points (dispatch.cpp), the per-command
// handlers behind them (create.cpp, workspace.cpp, meta.cpp) and what those
// share (shared.cpp). Each handler checks first, then changes, broadcasts,
// marks the files, and returns the reply.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "serving/router.hpp"

namespace vornish::daemon::commands {

// One request of one client turned into its effects and exactly one reply.
// Runs on the router task; completes once the reply is queued (for
// `shutdown` the process ends instead).
asio::awaitable<void> handle_request(RouterState& st, server_msg::Request& req);

// Finishes an `attach` with the surface's answer: the reply, after which the
// client gets the surface's output.
asio::awaitable<void> handle_attached(RouterState& st, server_msg::Attached& m);

struct Request {
    std::uint64_t id = 0;
    std::uint64_t client = 0;
    Sender<proto::Envelope>* reply = nullptr;
};

// Commands that wait for a client or the blocking pool are coroutines; the
// rest are plain functions. None waits for a surface. Events and messages are built in
// plain functions only: temporaries inside coroutine bodies are a known
// miscompilation of this compiler (double destruction).
using Reply = asio::awaitable<proto::Res>;

inline proto::Res ok(const Request& r, nlohmann::json data = nullptr) {
    return proto::Res::success(r.id, std::move(data));
}
inline proto::Res fail(const Request& r, const char* code, std::string msg) {
    return proto::Res::failure(r.id, code, std::move(msg));
}

// Ends both file writers, each saving what it holds, and waits for them (at
// most 3 s): what a clean end of the process runs first.
asio::awaitable<void> save_pending(RouterState& st);

// ---- shared by the command files -------------------------------------------------

// State mark: the registry's snapshot goes to the state writer.
void mark_state(RouterState& st);
// Event mark: the event log's snapshot goes to the event writer.
void mark_events(RouterState& st);

// Broadcasts layout_changed for the workspace when it exists.
void emit_layout(const Registry& registry, const proto::WorkspaceId& workspace_id,
                 ClientTable& clients);

// Sends Kill to the surface's task when it runs; never waits.
void send_kill(RouterState& st, const proto::SurfaceId& surface_id);

// The workspace's surfaces, running or not.
std::vector<proto::SurfaceId> surfaces_of(const proto::Workspace& ws);

// Drops the surface from the registry and from every attachment.
void forget_surface(RouterState& st, const proto::SurfaceId& surface_id);

// ---- the commands ----------------------------------------------------------------

// Workspace, surface and layout commands.
proto::Res run(RouterState& st, Request& r, proto::cmd::Open& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Input& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Resize& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Detach& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Focus& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Close& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::SetRatios& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::MoveSurface& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::CloseWorkspace& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::SetZoom& c);

// `attach` is answered in two steps, the router going on between them: the
// first sends the request to the surface and answers only what fails at once
// (none: the answer arrives as an `Attached` message, in order with the
// surface's output); the second makes the reply from that answer and attaches
// the client when the reply can be sent.
std::optional<proto::Res> start_attach(RouterState& st, Request& r, proto::cmd::Attach& c);
proto::Res finish_attach(RouterState& st, Request& r, server_msg::Attached& m);

// Surface creation commands.
proto::Res run(RouterState& st, Request& r, proto::cmd::NewSurface& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::SplitSurface& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::ApplyPreset& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::RestartSurface& c);

// Meta, group, event, configuration and daemon commands.
proto::Res run(RouterState& st, Request& r, proto::cmd::SetWorkspaceMeta& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::CreateGroup& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::SetGroup& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::DeleteGroup& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::SetState& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::EventLog& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::MarkRead& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::ClearEvents& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Health& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::WhichAgents& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::Status& c);
Reply run_async(RouterState& st, Request& r, proto::cmd::Shutdown& c);
proto::Res run(RouterState& st, Request& r, proto::cmd::GetConfig& c);
Reply run_async(RouterState& st, Request& r, proto::cmd::SetConfig& c);

}  // namespace vornish::daemon::commands
