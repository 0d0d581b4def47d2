#pragma once
// Registry, the daemon's model of groups, workspaces and surfaces. A plain
// single-threaded class owned by the router task; it never sends events and
// never writes files.
//
// Equal `order` keeps creation order: records sort by (order, id number).
// The id counter saturates instead of wrapping and skips numbers already
// held by any group, workspace or surface. Pointers returned by
// workspace()/workspace_mut()/group_mut()/live() stay valid until that entry
// is removed (node-based tables).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messages.hpp"
#include "store/snapshots.hpp"
#include "vornish/proto/message.hpp"
#include "vornish/proto/workspace.hpp"

namespace vornish::daemon {

class Registry {
public:
    using Group = proto::Group;
    using GroupId = proto::GroupId;
    using SurfaceId = proto::SurfaceId;
    using SurfaceSpec = proto::SurfaceSpec;
    using SurfaceState = proto::SurfaceState;
    using Workspace = proto::Workspace;
    using WorkspaceId = proto::WorkspaceId;
    using WorkspaceView = proto::WorkspaceView;

    using GroupTable = std::unordered_map<GroupId, Group>;
    using WorkspaceTable = std::unordered_map<WorkspaceId, Workspace>;
    using PathIndex = std::unordered_map<std::string, WorkspaceId>;
    using LiveTable = std::unordered_map<SurfaceId, SurfaceHandle>;
    using StateTable = std::unordered_map<SurfaceId, SurfaceState>;

    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    Registry(Registry&&) = default;
    Registry& operator=(Registry&&) = default;

    // Replaces the contents with the snapshot; starts
    // no process. The counter continues past the largest restored id number.
    void restore(PersistState state);

    // "s_" + the next number.
    SurfaceId new_surface_id();

    // Finds the workspace of a folder (canonical path, or the text unchanged
    // when that fails) or creates it; returns (id, created).
    std::pair<WorkspaceId, bool> open_workspace(std::string path);

    // nullptr when there is none.
    const Workspace* workspace(const WorkspaceId& id) const;
    Workspace* workspace_mut(const WorkspaceId& id);
    std::optional<WorkspaceView> workspace_view(const WorkspaceId& id) const;
    // The workspace with each surface's running flag and state filled in.
    WorkspaceView to_view(const Workspace& ws) const;

    // Removes the workspace and its path-index entries, releases the live
    // handles of its surfaces and returns their ids (empty when unknown).
    std::vector<SurfaceId> close_workspace(const WorkspaceId& id);

    // Stores the SurfaceSpec in that workspace (replacing one with the same id);
    // discarded when no workspace has the id. The layout is not touched.
    void add_surface_spec(const WorkspaceId& workspace_id, SurfaceId surface_id, SurfaceSpec spec);
    std::optional<SurfaceSpec> surface_spec(const SurfaceId& id) const;
    std::optional<WorkspaceId> workspace_of(const SurfaceId& id) const;

    // Releases the live handle, removes the SurfaceSpec, the layout leaf (no layout
    // when it was the last) and the zoom on it. state_table is not touched.
    void remove_surface(const SurfaceId& id);

    // Stores the handle under handle.surface_id, releasing an earlier one.
    void set_live(SurfaceHandle handle);
    // nullptr when the surface is not running.
    SurfaceHandle* live(const SurfaceId& id);
    const SurfaceHandle* live(const SurfaceId& id) const;
    bool is_running(const SurfaceId& id) const;
    void set_state(const SurfaceId& id, SurfaceState state);
    // The state_table entry, or none.
    std::optional<SurfaceState> state(const SurfaceId& id) const;

    // "g_" + the next number; order = the number of groups held before.
    GroupId create_group(std::string name, std::string color);
    // nullptr when there is none.
    Group* group_mut(const GroupId& id);
    const Group* group(const GroupId& id) const;
    // Removes the group (when present) and clears group_id of every workspace
    // that carries the id, whether or not the group existed.
    void delete_group(const GroupId& id);

    // Sorted by order: the groups; the groups and workspace views; the
    // snapshot to save (version 1).
    std::vector<Group> groups() const;
    proto::StatusReply status() const;
    PersistState persist_state() const;

    // Direct table access (the router removes a surface's entries on Exit).
    LiveTable& live_table() { return live_table_; }
    const LiveTable& live_table() const { return live_table_; }
    StateTable& state_table() { return state_table_; }
    const StateTable& state_table() const { return state_table_; }
    void remove_live(const SurfaceId& id) { live_table_.erase(id); }
    void remove_state(const SurfaceId& id) { state_table_.erase(id); }

    // Read-only views of the other tables (tests, diagnostics).
    const GroupTable& group_table() const { return group_table_; }
    const WorkspaceTable& workspace_table() const { return workspace_table_; }
    const PathIndex& path_index() const { return path_index_; }
    std::uint64_t id_counter() const { return id_counter_; }

    // The number carried by an identifier: one ASCII letter, "_", then one or
    // more lowercase hexadecimal digits fitting 64 bits; none otherwise.
    static std::optional<std::uint64_t> id_number(std::string_view id);
    // prefix + "_" + lowercase hex without leading zeros.
    static std::string make_id(char prefix, std::uint64_t n);

private:
    std::uint64_t take_number();
    bool number_in_use(std::uint64_t n) const;
    std::vector<const Workspace*> sorted_workspaces() const;

    GroupTable group_table_;
    WorkspaceTable workspace_table_;
    PathIndex path_index_;
    LiveTable live_table_;
    StateTable state_table_;
    std::uint64_t id_counter_ = 0;
    bool counter_exhausted_ = false;  // the counter handed out 2^64-1
};

}  // namespace vornish::daemon
