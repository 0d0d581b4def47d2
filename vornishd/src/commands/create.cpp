// Commands that start surface tasks: new_surface, split_surface,
// apply_preset and restart_surface.
#include "commands/commands.hpp"
#include "model/state_limits.hpp"
#include "serving/output_bridge.hpp"
#include "surface/spawn_env.hpp"
#include "vornish/core/ops.hpp"
#include "vornish/core/presets.hpp"

namespace vornish::daemon::commands {

namespace {

// Starts the surface task and its output bridge; the surface counts as
// running, idle, from here on. Never fails: a process that cannot start
// ends the surface later with 127.
void start_surface(RouterState& st, const proto::SurfaceId& surface_id,
                   const proto::WorkspaceId& workspace_id, const proto::SurfaceSpec& spec) {
    SpawnEnv env = spawn_env(surface_id, spec);
    // The bridge runs beside the router: a surface busy feeding its grid
    // never holds a finished batch back from the clients.
    SurfaceLoops loops = st.surface_executor();
    // The two moves out of env touch different members, so the order in which the arguments are
    // evaluated does not matter. The spec is only read here, which lets the callers move it into
    // the registry afterwards.
    SurfaceHandle handle =
        spawn_from_spec(surface_id, workspace_id, spec, std::move(env.env), env.agent_hooks,
                        loops.task, st.exit_tx, st.state_tx, loops.reader);
    // The bridge needs the handle too, so it is started before the handle is moved into the
    // registry.
    spawn_output_bridge(surface_id, handle, st.inbox, st.executor);
    st.registry.set_live(std::move(handle));
    st.registry.set_state(surface_id, proto::SurfaceState::Idle);
}

// Builds the spec that is both started and stored. The args are taken over, so a caller that
// passes c.args by move must have done its limit checks on them before.
proto::SurfaceSpec make_spec(RouterState& st, const std::optional<std::string>& command,
                             std::vector<std::string> args, const std::string& cwd,
                             std::uint16_t cols, std::uint16_t rows) {
    proto::SurfaceSpec spec;
    // The shell is resolved now and stored by name, so a later restart runs what the spec holds
    // and does not ask the configuration again.
    spec.command = command ? *command : st.config.resolved_shell();
    spec.args = std::move(args);
    spec.cwd = cwd;
    // The label keeps the command as requested: it stays empty when the default shell was chosen,
    // although spec.command is filled in.
    spec.agent_label = command;
    spec.cols = cols;
    spec.rows = rows;
    // The callers in this file start the surface themselves right after making the spec.
    spec.autostart = false;
    return spec;
}

void announce_created(RouterState& st, const proto::SurfaceId& sid, const proto::WorkspaceId& wid) {
    broadcast_evt(st.clients, proto::Evt{proto::evt::SurfaceCreated{sid, wid}});
}

// The rest of apply_preset once the old surfaces are gone: one new surface
// per slot, the preset's tree, the announcements.
proto::Res fill_preset(RouterState& st, Request& r, const proto::cmd::ApplyPreset& c,
                       std::size_t slots, const std::string& cwd) {
    std::vector<proto::SurfaceId> ids;
    for (std::size_t i = 0; i < slots; ++i) {
        proto::SurfaceId sid = st.registry.new_surface_id();
        std::optional<std::string> command;
        std::vector<std::string> args;
        // A preset may have more panes than the request describes. With four panes and two slots
        // given, the third and fourth run the default shell without arguments.
        if (i < c.slots.size()) {
            command = c.slots[i].command;
            args = c.slots[i].args;
        }
        proto::SurfaceSpec spec = make_spec(st, command, std::move(args), cwd, 80, 24);
        start_surface(st, sid, c.workspace_id, spec);
        // Comes after the start because it gives the spec away. Nothing here suspends, so no other
        // request sees a surface that runs but has no spec.
        st.registry.add_surface_spec(c.workspace_id, sid, std::move(spec));
        ids.push_back(std::move(sid));
    }
    // The tree is built only after the loop, since it needs the ids of all the new surfaces, in
    // slot order.
    if (proto::Workspace* w = st.registry.workspace_mut(c.workspace_id))
        w->layout = core::presets::build(c.preset_id, ids);

    // Every surface is announced before the layout that names it, so a client handling the events
    // in order knows each id in the new tree.
    for (const auto& sid : ids) announce_created(st, sid, c.workspace_id);
    emit_layout(st.registry, c.workspace_id, st.clients);
    mark_state(st);
    return ok(r, proto::to_value(proto::ApplyPresetReply{ids}));
}

}  // namespace

proto::Res run(RouterState& st, Request& r, proto::cmd::ApplyPreset& c) {
    // All refusals come before the first kill: a preset that is unknown, too large or has a bad
    // slot leaves the workspace's old surfaces running.
    std::optional<std::size_t> slots = core::presets::slot_count(c.preset_id);
    if (!slots) return fail(r, "BAD_REQUEST", "unknown preset");
    const proto::Workspace* ws = st.registry.workspace(c.workspace_id);
    if (ws == nullptr) return fail(r, "NOT_FOUND", "workspace");
    // A copy, so that the directory for the new surfaces does not depend on the workspace entry
    // while the old surfaces are being removed from it.
    std::string cwd = ws->path;
    // Counted as if the surfaces it replaces stayed: it never needs more room
    // than that.
    std::size_t text = 0;
    // Runs over the preset's panes, not the request's slots: missing slots are counted as empty
    // ones, and slots beyond the pane count are neither checked nor started.
    for (std::size_t i = 0; i < *slots; ++i) {
        const proto::PresetSlot none;
        const proto::PresetSlot& slot = i < c.slots.size() ? c.slots[i] : none;
        if (auto refused = limits::surface_start(slot.command, slot.args))
            return fail(r, "BAD_REQUEST", *refused);
        text += limits::surface_text(slot.command, slot.args, cwd);
    }
    // The texts are summed and checked once, because slots that each fit alone may not fit
    // together.
    if (!limits::room_for(st.registry, text, *slots))
        return fail(r, "BAD_REQUEST", "state too large");

    // The ids are held in a list of their own, so forgetting surfaces does not disturb the loop.
    std::vector<proto::SurfaceId> old = surfaces_of(*ws);
    for (const auto& sid : old) {
        // The kill goes first, while the registry still knows the surface; it is only sent, so the
        // old process may still be ending when the new ones start.
        send_kill(st, sid);
        forget_surface(st, sid);
    }
    return fill_preset(st, r, c, *slots, cwd);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::NewSurface& c) {
    const proto::Workspace* ws = st.registry.workspace(c.workspace_id);
    if (ws == nullptr) return fail(r, "NOT_FOUND", "workspace");
    if (auto refused = limits::surface_start(c.command, c.args))
        return fail(r, "BAD_REQUEST", *refused);
    // Checked before an id is made or a process started, so a refusal has nothing to undo.
    if (!limits::room_for(st.registry, limits::surface_text(c.command, c.args, ws->path)))
        return fail(r, "BAD_REQUEST", "state too large");
    proto::SurfaceId sid = st.registry.new_surface_id();
    proto::SurfaceSpec spec = make_spec(st, c.command, std::move(c.args), ws->path, c.cols, c.rows);
    start_surface(st, sid, c.workspace_id, spec);
    st.registry.add_surface_spec(c.workspace_id, sid, std::move(spec));
    // Only a workspace without a tree gets one here, with the new surface as its single pane. An
    // existing tree is left alone, and the surface is then known to the registry without a pane.
    if (proto::Workspace* w = st.registry.workspace_mut(c.workspace_id); w && !w->layout)
        w->layout = proto::LayoutNode::leaf(sid);
    announce_created(st, sid, c.workspace_id);
    emit_layout(st.registry, c.workspace_id, st.clients);
    mark_state(st);
    return ok(r, proto::to_value(proto::NewSurfaceReply{sid}));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SplitSurface& c) {
    // The request names only the surface to split; its workspace, and from that the directory, is
    // looked up. A surface in no workspace is answered as not found.
    auto workspace_id = st.registry.workspace_of(c.surface_id);
    const proto::Workspace* ws = workspace_id ? st.registry.workspace(*workspace_id) : nullptr;
    if (ws == nullptr) return fail(r, "NOT_FOUND", "surface");
    if (auto refused = limits::surface_start(c.command, c.args))
        return fail(r, "BAD_REQUEST", *refused);
    if (!limits::room_for(st.registry, limits::surface_text(c.command, c.args, ws->path)))
        return fail(r, "BAD_REQUEST", "state too large");
    proto::SurfaceId sid = st.registry.new_surface_id();
    proto::SurfaceSpec spec = make_spec(st, c.command, std::move(c.args), ws->path, 80, 24);
    start_surface(st, sid, *workspace_id, spec);
    st.registry.add_surface_spec(*workspace_id, sid, std::move(spec));
    if (proto::Workspace* w = st.registry.workspace_mut(*workspace_id)) {
        // The tree is moved out, changed and put back. A workspace without one is treated as if
        // the split surface were its only pane, so the split has a leaf to work on.
        proto::LayoutNode tree =
            w->layout ? std::move(*w->layout) : proto::LayoutNode::leaf(c.surface_id);
        // Not found or too deep: the tree stays as it was and the new surface
        // has no pane.
        (void)core::ops::split_leaf(tree, c.surface_id, core::ops::split_orient(c.dir), true, sid);
        // Needed even when the split did nothing, because the layout was moved from above and
        // would otherwise lose its content.
        w->layout = std::move(tree);
    }
    announce_created(st, sid, *workspace_id);
    emit_layout(st.registry, *workspace_id, st.clients);
    mark_state(st);
    return ok(r, proto::to_value(proto::NewSurfaceReply{sid}));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::RestartSurface& c) {
    // Restarting a running surface succeeds without doing anything, so a repeated request does not
    // start a second process under the same id.
    if (st.registry.is_running(c.surface_id)) return ok(r);
    auto spec = st.registry.surface_spec(c.surface_id);
    auto workspace_id = st.registry.workspace_of(c.surface_id);
    if (!spec || !workspace_id) return fail(r, "NOT_FOUND", "surface");
    // Keeps the surface's id and its stored spec, so the tree needs no change and clients get a
    // restart event instead of a created one.
    start_surface(st, c.surface_id, *workspace_id, *spec);
    broadcast_evt(st.clients, proto::Evt{proto::evt::SurfaceRestarted{c.surface_id}});
    return ok(r);
}

}  // namespace vornish::daemon::commands
