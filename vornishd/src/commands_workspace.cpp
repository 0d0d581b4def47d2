// Commands that open and close workspaces, talk to running surfaces and edit
// a workspace's layout.
#include <algorithm>

#include "base64.hpp"
#include "commands.hpp"
#include "handler.hpp"
#include "spawn_env.hpp"
#include "vornish/core/ops.hpp"

namespace vornish::daemon::commands {

namespace {

// A copy of the surface's queue sender, or none when it is not running. The
// copy keeps the queue usable across the wait for room.
std::optional<Sender<SurfaceMsg>> surface_sender(RouterState& st, const proto::SurfaceId& id) {
    SurfaceHandle* h = st.registry.live(id);
    if (h == nullptr) return std::nullopt;
    return h->sender;
}

SurfaceMsg input_msg(Bytes bytes) {
    return SurfaceMsg{surface_msg::Input{std::move(bytes)}};
}
SurfaceMsg resize_msg(std::uint16_t cols, std::uint16_t rows) {
    return SurfaceMsg{surface_msg::Resize{cols, rows}};
}
SurfaceMsg attach_msg(OneshotSender<std::pair<core::Snapshot, OutputReceiver>> reply) {
    return SurfaceMsg{surface_msg::Attach{std::move(reply)}};
}

void broadcast_workspace(RouterState& st, const proto::WorkspaceId& id) {
    if (auto view = st.registry.workspace_view(id))
        broadcast_evt(st.clients, proto::Evt{proto::evt::WorkspaceChanged{std::move(*view)}});
}

SurfaceMsg kill_msg() {
    return SurfaceMsg{surface_msg::Kill{}};
}

using AttachAnswer = std::pair<core::Snapshot, OutputReceiver>;

proto::Res attach_reply(RouterState& st, Request& r, const proto::SurfaceId& surface_id,
                        AttachAnswer& answer) {
    st.attachments[surface_id].push_back(r.client);
    r.held = std::move(answer.second);
    const core::Snapshot& snap = answer.first;
    proto::AttachReply reply;
    reply.snapshot = snap.text;
    reply.cols = snap.cols;
    reply.rows = snap.rows;
    reply.cursor_row = snap.cursor_row;
    reply.cursor_col = snap.cursor_col;
    return ok(r, proto::to_value(reply));
}

proto::Res stopped_reply(Request& r) {
    proto::AttachReply stopped;
    stopped.stopped = true;
    return ok(r, proto::to_value(stopped));
}

// Everything of `close` after the kill.
proto::Res finish_close(RouterState& st, Request& r, const proto::SurfaceId& surface_id) {
    // Noted first: once removed, the surface no longer maps to its workspace.
    auto workspace_id = st.registry.workspace_of(surface_id);
    st.registry.remove_surface(surface_id);
    st.attachments.erase(surface_id);
    cleanup_surface_files(surface_id);
    broadcast_evt(st.clients, proto::Evt{proto::evt::SurfaceClosed{surface_id}});
    if (workspace_id) {
        emit_layout(st.registry, *workspace_id, st.clients);
        broadcast_workspace(st, *workspace_id);
    }
    mark_state(st);
    return ok(r);
}

// Everything of `close_workspace` after the kills.
proto::Res finish_close_workspace(RouterState& st, Request& r,
                                  const proto::WorkspaceId& workspace_id) {
    for (const auto& sid : st.registry.close_workspace(workspace_id)) {
        cleanup_surface_files(sid);
        st.attachments.erase(sid);
    }
    broadcast_evt(st.clients, proto::Evt{proto::evt::WorkspaceClosed{workspace_id}});
    mark_state(st);
    return ok(r);
}

std::vector<proto::SurfaceId> surfaces_of(const RouterState& st, const proto::WorkspaceId& id) {
    std::vector<proto::SurfaceId> ids;
    if (const auto* ws = st.registry.workspace(id))
        for (const auto& entry : ws->surfaces) ids.push_back(entry.first);
    return ids;
}

}  // namespace

proto::Res run(RouterState& st, Request& r, proto::cmd::Open& c) {
    auto [id, created] = st.registry.open_workspace(c.path);
    if (created) {
        broadcast_workspace(st, id);
        mark_state(st);
    }
    return ok(r, proto::to_value(proto::OpenReply{id}));
}

Reply run_async(RouterState& st, Request& r, proto::cmd::Input& c) {
    auto bytes = decode_base64(c.bytes);
    if (!bytes) co_return fail(r, "BAD_REQUEST", "invalid base64");
    auto tx = surface_sender(st, c.surface_id);
    if (!tx) co_return fail(r, "NOT_FOUND", "surface");
    SurfaceMsg msg = input_msg(std::move(*bytes));
    (void)co_await tx->send(std::move(msg));
    co_return ok(r);
}

Reply run_async(RouterState& st, Request& r, proto::cmd::Resize& c) {
    auto tx = surface_sender(st, c.surface_id);
    if (!tx) co_return fail(r, "NOT_FOUND", "surface");
    SurfaceMsg msg = resize_msg(c.cols, c.rows);
    (void)co_await tx->send(std::move(msg));
    co_return ok(r);
}

Reply run_async(RouterState& st, Request& r, proto::cmd::Attach& c) {
    auto tx = surface_sender(st, c.surface_id);
    if (!tx) co_return stopped_reply(r);
    auto once = make_oneshot<AttachAnswer>(st.executor);
    SurfaceMsg msg = attach_msg(std::move(once.first));
    const bool sent = co_await tx->send(std::move(msg));
    if (!sent) co_return fail(r, "INTERNAL", "attach failed");
    std::optional<AttachAnswer> answer = co_await once.second.recv();
    if (!answer) co_return fail(r, "INTERNAL", "attach failed");
    co_return attach_reply(st, r, c.surface_id, *answer);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Detach& c) {
    auto it = st.attachments.find(c.surface_id);
    if (it != st.attachments.end()) std::erase(it->second, r.client);
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Focus& c) {
    auto ids = st.event_log.mark_surface_read(c.surface_id);
    if (!ids.empty()) {
        mark_events(st);
        broadcast_evt(st.clients, proto::Evt{proto::evt::EventsRead{std::move(ids)}});
    }
    return ok(r);
}

Reply run_async(RouterState& st, Request& r, proto::cmd::Close& c) {
    if (!st.registry.surface_spec(c.surface_id)) co_return fail(r, "NOT_FOUND", "surface");
    if (auto tx = surface_sender(st, c.surface_id)) {
        SurfaceMsg kill = kill_msg();
        (void)co_await tx->send(std::move(kill));
    }
    co_return finish_close(st, r, c.surface_id);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SetRatios& c) {
    proto::Workspace* ws = st.registry.workspace_mut(c.workspace_id);
    if (ws == nullptr || !ws->layout ||
        core::ops::set_ratios(*ws->layout, c.node_path, c.ratios) !=
            core::ops::RatiosOutcome::Applied)
        return fail(r, "BAD_REQUEST", "invalid node_path or ratios");
    emit_layout(st.registry, c.workspace_id, st.clients);
    mark_state(st);
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::MoveSurface& c) {
    auto workspace_id = st.registry.workspace_of(c.surface_id);
    if (!workspace_id) return fail(r, "NOT_FOUND", "surface");
    proto::Workspace* ws = st.registry.workspace_mut(*workspace_id);
    if (ws != nullptr && ws->layout)
        ws->layout =
            core::ops::move_leaf(std::move(*ws->layout), c.surface_id, c.target_surface_id, c.edge);
    emit_layout(st.registry, *workspace_id, st.clients);
    mark_state(st);
    return ok(r);
}

Reply run_async(RouterState& st, Request& r, proto::cmd::CloseWorkspace& c) {
    std::vector<proto::SurfaceId> ids = surfaces_of(st, c.workspace_id);
    for (const auto& sid : ids) {
        std::optional<Sender<SurfaceMsg>> tx = surface_sender(st, sid);
        if (!tx) continue;
        SurfaceMsg kill = kill_msg();
        (void)co_await tx->send(std::move(kill));
    }
    co_return finish_close_workspace(st, r, c.workspace_id);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SetZoom& c) {
    proto::Workspace* ws = st.registry.workspace_mut(c.workspace_id);
    if (ws == nullptr) return fail(r, "NOT_FOUND", "workspace");
    if (c.surface_id && !ws->surfaces.contains(*c.surface_id))
        return fail(r, "NOT_FOUND", "surface");
    ws->zoomed = c.surface_id;
    broadcast_workspace(st, c.workspace_id);
    mark_state(st);
    return ok(r);
}

}  // namespace vornish::daemon::commands
