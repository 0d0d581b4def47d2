// Commands that open and close workspaces, talk to running surfaces and edit
// a workspace's layout.
#include <algorithm>

#include "commands/base64.hpp"
#include "commands/commands.hpp"
#include "model/state_limits.hpp"
#include "surface/spawn_env.hpp"
#include "surface/surface.hpp"
#include "vornish/core/ops.hpp"
#include "vornish/proto/codec.hpp"

namespace vornish::daemon::commands {

namespace {

SurfaceMsg resize_msg(std::uint16_t cols, std::uint16_t rows) {
    return SurfaceMsg{surface_msg::Resize{cols, rows}};
}
SurfaceMsg attach_msg(server_msg::Attached request) {
    return SurfaceMsg{surface_msg::Attach{std::move(request)}};
}

void broadcast_workspace(RouterState& st, const proto::WorkspaceId& id) {
    if (auto view = st.registry.workspace_view(id))
        broadcast_evt(st.clients, proto::Evt{proto::evt::WorkspaceChanged{std::move(*view)}});
}

// Whether a reply of `text` might not fit a frame: only then is it measured.
// JSON writes at most six characters per byte of text.
bool may_exceed_frame(const std::string& text) {
    return text.size() > (proto::MAX_FRAME_LEN - 4096) / 6;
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
    forget_surface(st, surface_id);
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
    if (const auto* ws = st.registry.workspace(workspace_id)) {
        for (const auto& sid : surfaces_of(*ws)) {
            st.attachments.erase(sid);
            sync_direct(st, sid);  // while the handles are still there
        }
    }
    for (const auto& sid : st.registry.close_workspace(workspace_id)) {
        cleanup_surface_files(sid);
        st.attachments.erase(sid);
    }
    broadcast_evt(st.clients, proto::Evt{proto::evt::WorkspaceClosed{workspace_id}});
    mark_state(st);
    return ok(r);
}

}  // namespace

proto::Res run(RouterState& st, Request& r, proto::cmd::Open& c) {
    if (c.path.size() > limits::kPath) return fail(r, "BAD_REQUEST", "path too long");
    // The folder's name and path (a folder already open, named as it is kept,
    // adds nothing).
    if (!st.registry.path_index().contains(c.path) &&
        !limits::room_for(st.registry, 2 * c.path.size()))
        return fail(r, "BAD_REQUEST", "state too large");
    auto [id, created] = st.registry.open_workspace(c.path);
    if (created) {
        broadcast_workspace(st, id);
        mark_state(st);
    }
    return ok(r, proto::to_value(proto::OpenReply{id}));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Input& c) {
    auto bytes = decode_base64(c.bytes);
    if (!bytes) return fail(r, "BAD_REQUEST", "invalid base64");
    SurfaceHandle* h = st.registry.live(c.surface_id);
    if (h == nullptr) return fail(r, "NOT_FOUND", "surface");
    // A child that does not read holds its own input back, nobody else's.
    if (h->backlog && h->backlog->total() > kInputBacklog)
        return fail(r, "BAD_REQUEST", "input backlog full");
    (void)send_input(*h, std::move(*bytes));  // a surface that is ending drops it
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Resize& c) {
    SurfaceHandle* h = st.registry.live(c.surface_id);
    if (h == nullptr) return fail(r, "NOT_FOUND", "surface");
    (void)send_to_surface(*h, resize_msg(c.cols, c.rows));
    return ok(r);
}

std::optional<proto::Res> start_attach(RouterState& st, Request& r, proto::cmd::Attach& c) {
    SurfaceHandle* h = st.registry.live(c.surface_id);
    if (h == nullptr) return stopped_reply(r);
    // The surface answers through its output bridge, so the answer reaches
    // the router between the batches its screen holds and the later ones;
    // the router never waits on a surface.
    server_msg::Attached request;
    request.id = r.id;
    request.client = r.client;
    request.reply = *r.reply;
    request.surface_id = c.surface_id;
    if (!send_to_surface(*h, attach_msg(std::move(request))))
        return fail(r, "INTERNAL", "attach failed");
    return std::nullopt;
}

proto::Res finish_attach(RouterState& st, Request& r, server_msg::Attached& m) {
    if (!m.snapshot) return fail(r, "INTERNAL", "attach failed");
    const core::Snapshot& snap = *m.snapshot;
    proto::AttachReply reply;
    reply.snapshot = snap.text;
    reply.cols = snap.cols;
    reply.rows = snap.rows;
    reply.cursor_row = snap.cursor_row;
    reply.cursor_col = snap.cursor_col;
    proto::Res res = ok(r, proto::to_value(reply));
    if (may_exceed_frame(reply.snapshot)) {
        // A screen that cannot be sent attaches nothing: output without it
        // would draw onto a screen the client never got.
        std::string body;
        if (proto::encode_body(proto::Envelope{res}, body))
            return fail(r, "INTERNAL", "response too large");
    }
    // Output from the snapshot on: every batch the router takes after this
    // answer came after the screen.
    if (st.clients.contains(m.client) && st.registry.surface_spec(m.surface_id)) {
        st.attachments[m.surface_id].push_back(m.client);
        sync_direct(st, m.surface_id);
    }
    return res;
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Detach& c) {
    auto it = st.attachments.find(c.surface_id);
    if (it != st.attachments.end() && std::erase(it->second, r.client) > 0)
        sync_direct(st, c.surface_id);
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

proto::Res run(RouterState& st, Request& r, proto::cmd::Close& c) {
    if (!st.registry.surface_spec(c.surface_id)) return fail(r, "NOT_FOUND", "surface");
    send_kill(st, c.surface_id);
    return finish_close(st, r, c.surface_id);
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

proto::Res run(RouterState& st, Request& r, proto::cmd::CloseWorkspace& c) {
    if (const proto::Workspace* ws = st.registry.workspace(c.workspace_id))
        for (const auto& sid : surfaces_of(*ws)) send_kill(st, sid);
    return finish_close_workspace(st, r, c.workspace_id);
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
