#pragma once
// Every message that crosses the socket: requests, events, responses and the
// envelope that carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornish/proto/config_view.hpp"
#include "vornish/proto/event.hpp"
#include "vornish/proto/ids.hpp"
#include "vornish/proto/layout.hpp"
#include "vornish/proto/patch.hpp"
#include "vornish/proto/status.hpp"
#include "vornish/proto/workspace.hpp"

namespace vornish::proto {

// Where split_surface puts the new pane.
enum class SplitDir : std::uint8_t { Right, Down };

// The side of the target pane that move_surface moves a pane to.
enum class Edge : std::uint8_t { Left, Right, Top, Bottom };

// One slot of a layout preset.
struct PresetSlot {
    std::optional<std::string> command;
    std::vector<std::string> args;
    bool operator==(const PresetSlot&) const = default;
};

// ---- requests ----------------------------------------------------------------

namespace cmd {

struct Open {
    std::string path;
    bool operator==(const Open&) const = default;
};
struct NewSurface {
    WorkspaceId workspace_id;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const NewSurface&) const = default;
};
struct Input {
    SurfaceId surface_id;
    std::string bytes;  // Base64, decoded by the daemon
    bool operator==(const Input&) const = default;
};
struct Resize {
    SurfaceId surface_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};
struct Attach {
    SurfaceId surface_id;
    bool operator==(const Attach&) const = default;
};
struct Detach {
    SurfaceId surface_id;
    bool operator==(const Detach&) const = default;
};
struct Focus {
    SurfaceId surface_id;
    bool operator==(const Focus&) const = default;
};
struct Close {
    SurfaceId surface_id;
    bool operator==(const Close&) const = default;
};
struct SplitSurface {
    SurfaceId surface_id;
    SplitDir dir = SplitDir::Right;
    std::optional<std::string> command;
    std::vector<std::string> args;
    bool operator==(const SplitSurface&) const = default;
};
struct SetRatios {
    WorkspaceId workspace_id;
    std::vector<std::uint32_t> node_path;
    std::vector<float> ratios;
    bool operator==(const SetRatios&) const = default;
};
struct MoveSurface {
    SurfaceId surface_id;
    SurfaceId target_surface_id;
    Edge edge = Edge::Left;
    bool operator==(const MoveSurface&) const = default;
};
struct ApplyPreset {
    WorkspaceId workspace_id;
    std::string preset_id;
    std::vector<PresetSlot> slots;
    bool operator==(const ApplyPreset&) const = default;
};
struct RestartSurface {
    SurfaceId surface_id;
    bool operator==(const RestartSurface&) const = default;
};
struct CloseWorkspace {
    WorkspaceId workspace_id;
    bool operator==(const CloseWorkspace&) const = default;
};
struct SetWorkspaceMeta {
    WorkspaceId workspace_id;
    std::optional<std::string> name;
    Patch<GroupId> group_id;  // keep, leave the group, or move into one
    std::optional<bool> unread;
    std::optional<std::uint32_t> order;
    std::optional<bool> pinned;
    bool operator==(const SetWorkspaceMeta&) const = default;
};
struct CreateGroup {
    std::string name;
    std::string color;
    bool operator==(const CreateGroup&) const = default;
};
struct SetGroup {
    GroupId group_id;
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::optional<std::uint32_t> order;
    bool operator==(const SetGroup&) const = default;
};
struct DeleteGroup {
    GroupId group_id;
    bool operator==(const DeleteGroup&) const = default;
};
struct SetState {
    SurfaceId surface_id;
    SurfaceState state = SurfaceState::Idle;
    bool operator==(const SetState&) const = default;
};
struct EventLog {
    std::optional<std::uint32_t> limit;
    bool operator==(const EventLog&) const = default;
};
struct MarkRead {
    MarkReadTarget target;
    bool operator==(const MarkRead&) const = default;
};
struct ClearEvents {
    bool operator==(const ClearEvents&) const = default;
};
struct SetZoom {
    WorkspaceId workspace_id;
    std::optional<SurfaceId> surface_id;
    bool operator==(const SetZoom&) const = default;
};
struct Health {
    bool operator==(const Health&) const = default;
};
struct WhichAgents {
    std::vector<std::string> candidates;
    bool operator==(const WhichAgents&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
struct GetConfig {
    bool operator==(const GetConfig&) const = default;
};
struct SetConfig {
    std::optional<std::string> default_shell;
    std::optional<std::string> font_family;
    std::optional<std::uint16_t> font_size;
    std::optional<std::string> theme;
    std::optional<std::string> accent;
    bool operator==(const SetConfig&) const = default;
};

}  // namespace cmd

// A request, in catalogue order.
struct Cmd
    : std::variant<cmd::Open, cmd::NewSurface, cmd::Input, cmd::Resize, cmd::Attach, cmd::Detach,
                   cmd::Focus, cmd::Close, cmd::SplitSurface, cmd::SetRatios, cmd::MoveSurface,
                   cmd::ApplyPreset, cmd::RestartSurface, cmd::CloseWorkspace,
                   cmd::SetWorkspaceMeta, cmd::CreateGroup, cmd::SetGroup, cmd::DeleteGroup,
                   cmd::SetState, cmd::EventLog, cmd::MarkRead, cmd::ClearEvents, cmd::SetZoom,
                   cmd::Health, cmd::WhichAgents, cmd::Status, cmd::Shutdown, cmd::GetConfig,
                   cmd::SetConfig> {
    using variant::variant;
    bool operator==(const Cmd& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
    // The command's wire name, e.g. "set_ratios".
    std::string_view name() const;
};

// ---- events --------------------------------------------------------------------

namespace evt {

struct Output {
    SurfaceId surface_id;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Output&) const = default;
};
struct Exit {
    SurfaceId surface_id;
    std::int32_t code = 0;
    bool operator==(const Exit&) const = default;
};
struct SurfaceCreated {
    SurfaceId surface_id;
    WorkspaceId workspace_id;
    bool operator==(const SurfaceCreated&) const = default;
};
struct SurfaceClosed {
    SurfaceId surface_id;
    bool operator==(const SurfaceClosed&) const = default;
};
struct LayoutChanged {
    WorkspaceId workspace_id;
    std::optional<LayoutNode> layout;
    bool operator==(const LayoutChanged&) const = default;
};
struct WorkspaceChanged {
    WorkspaceView workspace;
    bool operator==(const WorkspaceChanged&) const = default;
};
struct WorkspaceClosed {
    WorkspaceId workspace_id;
    bool operator==(const WorkspaceClosed&) const = default;
};
struct GroupsChanged {
    std::vector<Group> groups;
    bool operator==(const GroupsChanged&) const = default;
};
struct SurfaceRestarted {
    SurfaceId surface_id;
    bool operator==(const SurfaceRestarted&) const = default;
};
struct State {
    SurfaceId surface_id;
    SurfaceState state = SurfaceState::Idle;
    bool operator==(const State&) const = default;
};
struct Event {
    EventRecord record;
    bool operator==(const Event&) const = default;
};
struct EventsRead {
    std::vector<std::uint64_t> ids;
    bool operator==(const EventsRead&) const = default;
};
struct EventsCleared {
    bool operator==(const EventsCleared&) const = default;
};
struct ConfigChanged {
    ConfigView config;
    bool operator==(const ConfigChanged&) const = default;
};

}  // namespace evt

// An event the daemon pushes, in catalogue order.
struct Evt : std::variant<evt::Output, evt::Exit, evt::SurfaceCreated, evt::SurfaceClosed,
                          evt::LayoutChanged, evt::WorkspaceChanged, evt::WorkspaceClosed,
                          evt::GroupsChanged, evt::SurfaceRestarted, evt::State, evt::Event,
                          evt::EventsRead, evt::EventsCleared, evt::ConfigChanged> {
    using variant::variant;
    bool operator==(const Evt& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
    // The event's wire name, e.g. "layout_changed".
    std::string_view name() const;
};

// ---- responses and the envelope --------------------------------------------------

// Why a request failed.
struct ErrorBody {
    std::string code;
    std::string msg;
    bool operator==(const ErrorBody&) const = default;
};

struct Req {
    std::uint64_t id = 0;
    Cmd cmd;
    bool operator==(const Req&) const = default;
};

struct Res {
    std::uint64_t id = 0;
    bool ok = false;
    nlohmann::json data;  // null when the request has no result
    std::optional<ErrorBody> error;
    bool operator==(const Res&) const = default;

    static Res success(std::uint64_t id, nlohmann::json data = nullptr) {
        return Res{id, true, std::move(data), std::nullopt};
    }
    static Res failure(std::uint64_t id, std::string code, std::string msg) {
        return Res{id, false, nullptr, ErrorBody{std::move(code), std::move(msg)}};
    }
};

// Every socket message.
struct Envelope : std::variant<Req, Res, Evt> {
    using variant::variant;
    bool operator==(const Envelope& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

// ---- reply data ------------------------------------------------------------------

struct OpenReply {
    WorkspaceId workspace_id;
};
struct NewSurfaceReply {
    SurfaceId surface_id;
};
struct ApplyPresetReply {
    std::vector<SurfaceId> surface_ids;
};
struct CreateGroupReply {
    GroupId group_id;
};
// The screen of a running surface (cursor counted from 1), or "stopped".
struct AttachReply {
    std::string snapshot;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::uint16_t> cursor_row;
    std::optional<std::uint16_t> cursor_col;
    std::optional<bool> stopped;
};
struct StatusReply {
    std::vector<Group> groups;
    std::vector<WorkspaceView> workspaces;
};
struct EventLogReply {
    std::vector<EventRecord> events;  // newest first
    std::uint64_t unread = 0;
};
struct HealthReply {
    std::string version;
    std::string build;
    std::uint32_t pid = 0;
    std::uint64_t started_at_ms = 0;
};
struct WhichAgentsReply {
    std::vector<std::string> available;
};

}  // namespace vornish::proto
