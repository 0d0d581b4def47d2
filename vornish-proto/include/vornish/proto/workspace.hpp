#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vornish/proto/ids.hpp"
#include "vornish/proto/layout.hpp"
#include "vornish/proto/status.hpp"

namespace vornish::proto {

// How a surface's process is started.
struct SurfaceSpec {
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::string> agent_label;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool autostart = false;
    bool operator==(const SurfaceSpec&) const = default;
};

// A surface as clients see it.
struct SurfaceView {
    SurfaceSpec spec;
    bool running = false;
    SurfaceState state = SurfaceState::Idle;
    bool operator==(const SurfaceView&) const = default;
};

// A workspace with its surfaces as S: the daemon keeps and persists
// `Workspace` (each surface's start description); clients see `WorkspaceView`
// (each surface with its running flag and state).
template <class S>
struct WorkspaceOf {
    WorkspaceId id;
    std::string path;
    std::string name;
    std::optional<GroupId> group_id;
    std::uint32_t order = 0;
    bool unread = false;
    bool pinned = false;
    std::optional<LayoutNode> layout;
    std::optional<SurfaceId> zoomed;
    std::map<SurfaceId, S> surfaces;
    bool operator==(const WorkspaceOf&) const = default;
};

using Workspace = WorkspaceOf<SurfaceSpec>;
using WorkspaceView = WorkspaceOf<SurfaceView>;

// A named, coloured group of workspaces.
struct Group {
    GroupId id;
    std::string name;
    std::string color;
    std::uint32_t order = 0;
    bool operator==(const Group&) const = default;
};

}  // namespace vornish::proto
