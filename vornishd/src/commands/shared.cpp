// What several command files use: the file marks, the layout announcement,
// stopping surfaces and listing a workspace's surfaces.
#include "commands/commands.hpp"
#include "surface/surface.hpp"

namespace vornish::daemon::commands {

namespace {

SurfaceMsg kill_msg() {
    return SurfaceMsg{surface_msg::Kill{}};
}

}  // namespace

void mark_state(RouterState& st) {
    st.persister.mark_dirty(st.registry.persist_state());
}

void mark_events(RouterState& st) {
    st.event_persister.mark_dirty(st.event_log.snapshot());
}

void emit_layout(const Registry& registry, const proto::WorkspaceId& workspace_id,
                 ClientTable& clients) {
    const auto* ws = registry.workspace(workspace_id);
    if (ws == nullptr) return;
    broadcast_evt(clients, proto::Evt{proto::evt::LayoutChanged{workspace_id, ws->layout}});
}

void send_kill(RouterState& st, const proto::SurfaceId& surface_id) {
    // The queue is never full; a closed one means the task has ended.
    if (SurfaceHandle* h = st.registry.live(surface_id)) (void)send_to_surface(*h, kill_msg());
}

std::vector<proto::SurfaceId> surfaces_of(const proto::Workspace& ws) {
    std::vector<proto::SurfaceId> ids;
    for (const auto& entry : ws.surfaces) ids.push_back(entry.first);
    return ids;
}

void forget_surface(RouterState& st, const proto::SurfaceId& surface_id) {
    st.attachments.erase(surface_id);
    sync_direct(st, surface_id);  // while the handle is still there
    st.registry.remove_surface(surface_id);
}

}  // namespace vornish::daemon::commands
