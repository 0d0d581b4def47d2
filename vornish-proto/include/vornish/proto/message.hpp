/*
 * Defines the value types for messages between client and daemon; parsing and sending are not done
 * here. The structs in cmd and evt are the cases of the variants Cmd and Evt. A Req joins an id to
 * a Cmd, a Res joins an id to an outcome, and Envelope holds a Req, a Res or an Evt. Result data
 * sits in Res as untyped JSON, and the reply structs at the end give typed shapes for such data.
 * Message types compare by value, down through the nested cases.
 */
#pragma once
// Every message that crosses the socket: requests, events, responses and the
// envelope that carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // Having no command and having an empty one are different values, and they compare unequal.
    std::optional<std::string> command;
    std::vector<std::string> args;
    // ApplyPreset compares its slots through this operator; without it, the defaulted comparison
    // there would be deleted.
    bool operator==(const PresetSlot&) const = default;
};

// ---- requests ----------------------------------------------------------------
//
// Every request and event names itself on the wire (`wire_name`); the order
// of the cases in Cmd and Evt is their catalogue order, so a new command is
// its record here, its place in Cmd, its fields in wire.hpp and its handler.

namespace cmd {

struct Open {
    // Being static, the name takes no space in the object and no part in operator==. A case with
    // no other member therefore remains an empty type, which is what mapping/unions.hpp tests for
    // a unit case.
    static constexpr std::string_view wire_name = "open";
    std::string path;
    bool operator==(const Open&) const = default;
};
struct NewSurface {
    static constexpr std::string_view wire_name = "new_surface";
    WorkspaceId workspace_id;
    std::optional<std::string> command;
    std::vector<std::string> args;
    // The initializers give a default-built request definite numbers; without them, cols and rows
    // could be left indeterminate.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const NewSurface&) const = default;
};
struct Input {
    static constexpr std::string_view wire_name = "input";
    SurfaceId surface_id;
    // Held in encoded form, so its size is not the number of input bytes: three bytes take four
    // characters. evt::Output differs here and holds plain byte values.
    std::string bytes;  // Base64, decoded by the daemon
    bool operator==(const Input&) const = default;
};
struct Resize {
    static constexpr std::string_view wire_name = "resize";
    SurfaceId surface_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};
struct Attach {
    static constexpr std::string_view wire_name = "attach";
    SurfaceId surface_id;
    bool operator==(const Attach&) const = default;
};
struct Detach {
    static constexpr std::string_view wire_name = "detach";
    SurfaceId surface_id;
    bool operator==(const Detach&) const = default;
};
struct Focus {
    static constexpr std::string_view wire_name = "focus";
    SurfaceId surface_id;
    bool operator==(const Focus&) const = default;
};
struct Close {
    static constexpr std::string_view wire_name = "close";
    SurfaceId surface_id;
    bool operator==(const Close&) const = default;
};
struct SplitSurface {
    static constexpr std::string_view wire_name = "split_surface";
    SurfaceId surface_id;
    // A default-built request splits to the right, so a sender that wants Down must set it.
    SplitDir dir = SplitDir::Right;
    std::optional<std::string> command;
    std::vector<std::string> args;
    bool operator==(const SplitSurface&) const = default;
};
struct SetRatios {
    static constexpr std::string_view wire_name = "set_ratios";
    WorkspaceId workspace_id;
    std::vector<std::uint32_t> node_path;
    // Floats compare exactly, so two requests whose ratios differ by a rounding step are unequal,
    // and one holding a NaN is unequal even to itself. Nothing in the type ties the length of this
    // list to node_path.
    std::vector<float> ratios;
    bool operator==(const SetRatios&) const = default;
};
struct MoveSurface {
    static constexpr std::string_view wire_name = "move_surface";
    // The pane to move comes first and the target second. Both have the same type, so swapping
    // them in a positional initializer still compiles.
    SurfaceId surface_id;
    SurfaceId target_surface_id;
    Edge edge = Edge::Left;
    bool operator==(const MoveSurface&) const = default;
};
struct ApplyPreset {
    static constexpr std::string_view wire_name = "apply_preset";
    WorkspaceId workspace_id;
    std::string preset_id;
    // The order of the slots is part of the value: the same slots in another order make a
    // different request.
    std::vector<PresetSlot> slots;
    bool operator==(const ApplyPreset&) const = default;
};
struct RestartSurface {
    static constexpr std::string_view wire_name = "restart_surface";
    SurfaceId surface_id;
    bool operator==(const RestartSurface&) const = default;
};
struct CloseWorkspace {
    static constexpr std::string_view wire_name = "close_workspace";
    WorkspaceId workspace_id;
    bool operator==(const CloseWorkspace&) const = default;
};
struct SetWorkspaceMeta {
    static constexpr std::string_view wire_name = "set_workspace_meta";
    WorkspaceId workspace_id;
    // In the optional fields here, no value is distinct from false, 0 or an empty string: unread
    // set to false is a value, while unread left unset is none. Code that handles the request must
    // test for presence before it looks at the value.
    std::optional<std::string> name;
    // An optional has just two states and this field needs three, hence Patch.
    Patch<GroupId> group_id;  // keep, leave the group, or move into one
    std::optional<bool> unread;
    std::optional<std::uint32_t> order;
    std::optional<bool> pinned;
    bool operator==(const SetWorkspaceMeta&) const = default;
};
struct CreateGroup {
    static constexpr std::string_view wire_name = "create_group";
    std::string name;
    std::string color;
    bool operator==(const CreateGroup&) const = default;
};
// CreateGroup carries its name and color outright; here each is optional, so a request can hold
// one of them without the others. An empty name is still a name and differs from std::nullopt.
struct SetGroup {
    static constexpr std::string_view wire_name = "set_group";
    GroupId group_id;
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::optional<std::uint32_t> order;
    bool operator==(const SetGroup&) const = default;
};
struct DeleteGroup {
    static constexpr std::string_view wire_name = "delete_group";
    GroupId group_id;
    bool operator==(const DeleteGroup&) const = default;
};
struct SetState {
    static constexpr std::string_view wire_name = "set_state";
    SurfaceId surface_id;
    // evt::State uses the same enum, so a new state reaches both the request and the event.
    SurfaceState state = SurfaceState::Idle;
    bool operator==(const SetState&) const = default;
};
struct EventLog {
    static constexpr std::string_view wire_name = "event_log";
    // A limit of 0 and no limit are different values, so a handler must not fold one into the
    // other.
    std::optional<std::uint32_t> limit;
    bool operator==(const EventLog&) const = default;
};
struct MarkRead {
    static constexpr std::string_view wire_name = "mark_read";
    MarkReadTarget target;
    bool operator==(const MarkRead&) const = default;
};
// With no data members, any two of these are equal; inside Cmd the variant's index alone
// identifies the request.
struct ClearEvents {
    static constexpr std::string_view wire_name = "clear_events";
    bool operator==(const ClearEvents&) const = default;
};
struct SetZoom {
    static constexpr std::string_view wire_name = "set_zoom";
    WorkspaceId workspace_id;
    // The workspace is always given, but the surface may be missing, so check this before reading
    // the id.
    std::optional<SurfaceId> surface_id;
    bool operator==(const SetZoom&) const = default;
};
struct Health {
    static constexpr std::string_view wire_name = "health";
    bool operator==(const Health&) const = default;
};
struct WhichAgents {
    static constexpr std::string_view wire_name = "which_agents";
    std::vector<std::string> candidates;
    bool operator==(const WhichAgents&) const = default;
};
struct Status {
    static constexpr std::string_view wire_name = "status";
    bool operator==(const Status&) const = default;
};
struct Shutdown {
    static constexpr std::string_view wire_name = "shutdown";
    bool operator==(const Shutdown&) const = default;
};
struct GetConfig {
    static constexpr std::string_view wire_name = "get_config";
    bool operator==(const GetConfig&) const = default;
};
// Each setting is optional on its own, and a default-built SetConfig carries none of them. A new
// setting should be optional too, or a request meant to carry one value would have to carry that
// one as well.
struct SetConfig {
    static constexpr std::string_view wire_name = "set_config";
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
        // The casts select the comparison of std::variant, which checks the index first and then
        // the held case. Without them this operator would be the best match and would call itself
        // without end.
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
    // The command's wire name, e.g. "set_ratios".
    std::string_view name() const;
};

// ---- events --------------------------------------------------------------------

namespace evt {

struct Output {
    static constexpr std::string_view wire_name = "output";
    SurfaceId surface_id;
    // Unsigned bytes, so values above 127 stay positive. A vector also holds zero bytes without
    // ending the data.
    std::vector<std::uint8_t> bytes;
    // Set (with no bytes) when output of the surface meant for this client
    // was dropped because the client did not keep up; absent otherwise.
    std::optional<bool> lost = std::nullopt;
    bool operator==(const Output&) const = default;
};
struct Exit {
    static constexpr std::string_view wire_name = "exit";
    SurfaceId surface_id;
    // Signed, so negative codes fit. The default is 0, so code that builds the event must set any
    // other result itself.
    std::int32_t code = 0;
    bool operator==(const Exit&) const = default;
};
struct SurfaceCreated {
    static constexpr std::string_view wire_name = "surface_created";
    SurfaceId surface_id;
    WorkspaceId workspace_id;
    bool operator==(const SurfaceCreated&) const = default;
};
struct SurfaceClosed {
    static constexpr std::string_view wire_name = "surface_closed";
    SurfaceId surface_id;
    bool operator==(const SurfaceClosed&) const = default;
};
struct LayoutChanged {
    static constexpr std::string_view wire_name = "layout_changed";
    WorkspaceId workspace_id;
    // The layout may be missing, so a receiver must check before using it. An event without a
    // layout differs from one for the same workspace that has one.
    std::optional<LayoutNode> layout;
    bool operator==(const LayoutChanged&) const = default;
};
struct WorkspaceChanged {
    static constexpr std::string_view wire_name = "workspace_changed";
    // The same type that StatusReply lists, so a client can treat an entry from either source
    // alike.
    WorkspaceView workspace;
    bool operator==(const WorkspaceChanged&) const = default;
};
struct WorkspaceClosed {
    static constexpr std::string_view wire_name = "workspace_closed";
    WorkspaceId workspace_id;
    bool operator==(const WorkspaceClosed&) const = default;
};
struct GroupsChanged {
    static constexpr std::string_view wire_name = "groups_changed";
    // Carries a list of groups rather than a single one, in the form StatusReply uses. The order
    // of the vector counts in the comparison.
    std::vector<Group> groups;
    bool operator==(const GroupsChanged&) const = default;
};
struct SurfaceRestarted {
    static constexpr std::string_view wire_name = "surface_restarted";
    SurfaceId surface_id;
    bool operator==(const SurfaceRestarted&) const = default;
};
// Has the same members as cmd::SetState but remains a separate type, with its own wire name and
// its place in Evt.
struct State {
    static constexpr std::string_view wire_name = "state";
    SurfaceId surface_id;
    SurfaceState state = SurfaceState::Idle;
    bool operator==(const State&) const = default;
};
struct Event {
    static constexpr std::string_view wire_name = "event";
    // EventLogReply lists records of this same type, so logged and pushed events share one form.
    EventRecord record;
    bool operator==(const Event&) const = default;
};
struct EventsRead {
    static constexpr std::string_view wire_name = "events_read";
    // Several events can be reported at once, each by its 64-bit number.
    std::vector<std::uint64_t> ids;
    bool operator==(const EventsRead&) const = default;
};
struct EventsCleared {
    static constexpr std::string_view wire_name = "events_cleared";
    bool operator==(const EventsCleared&) const = default;
};
struct ConfigChanged {
    static constexpr std::string_view wire_name = "config_changed";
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
        // Cast for the same reason as in Cmd. An Exit and a SurfaceClosed for one surface are
        // unequal because their indexes already differ.
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
    // The event's wire name, e.g. "layout_changed".
    std::string_view name() const;
};

// ---- responses and the envelope --------------------------------------------------

// Why a request failed.
struct ErrorBody {
    // A failed Res carries this pair in its error member; both are plain strings, so the type does
    // not limit which codes can occur.
    std::string code;
    std::string msg;
    bool operator==(const ErrorBody&) const = default;
};

struct Req {
    // Starts at 0 for each new Req and is not assigned here, so the code that builds the request
    // must choose it. Res has an id of the same type.
    std::uint64_t id = 0;
    // Default-built, this holds a cmd::Open with an empty path, since Open is the first case of
    // Cmd. Reordering the cases would change that default.
    Cmd cmd;
    bool operator==(const Req&) const = default;
};

struct Res {
    std::uint64_t id = 0;
    // The type does not tie ok to data and error. success and failure below set them in matching
    // combinations, so building a Res through those two keeps the members consistent.
    bool ok = false;
    nlohmann::json data;  // null when the request has no result
    std::optional<ErrorBody> error;
    bool operator==(const Res&) const = default;

    // Success carries no error, and data is null unless given: success(7) has id 7, ok true, null
    // data and no error. The values are listed by position, so a reordering of the members must be
    // followed here and in failure.
    static Res success(std::uint64_t id, nlohmann::json data = nullptr) {
        return Res{id, true, std::move(data), std::nullopt};
    }
    // The counterpart of success: ok is false, data is null and error is set. The strings are
    // taken by value and moved into the ErrorBody.
    static Res failure(std::uint64_t id, std::string code, std::string msg) {
        return Res{id, false, nullptr, ErrorBody{std::move(code), std::move(msg)}};
    }
};

// Every socket message.
struct Envelope : std::variant<Req, Res, Evt> {
    using variant::variant;
    bool operator==(const Envelope& o) const {
        // Compares the kind of message first, so a Req and a Res are unequal even when their ids
        // match. The casts avoid the self-call explained in Cmd.
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

// ---- reply data ------------------------------------------------------------------

struct OpenReply {
    // Unlike the messages above, the reply structs declare no operator==. A Res compares its
    // result as JSON instead.
    WorkspaceId workspace_id;
};
struct NewSurfaceReply {
    SurfaceId surface_id;
};
struct ApplyPresetReply {
    // A list, where NewSurfaceReply has a single id, so it can be empty.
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
    // A position counted from 0 needs 1 added before it is stored: the first row is 1, not 0. Row
    // and column are separate optionals, so each needs its own check.
    std::optional<std::uint16_t> cursor_row;
    std::optional<std::uint16_t> cursor_col;
    // An optional bool has three states, and testing the optional itself asks whether a value is
    // present, not whether it is true. A reader must look at the contained value too.
    std::optional<bool> stopped;
};
// Groups and workspaces arrive as two flat lists, so a reader has to relate their entries itself.
struct StatusReply {
    std::vector<Group> groups;
    std::vector<WorkspaceView> workspaces;
};
struct EventLogReply {
    // With this order, front() is the latest event, and a client adding a newly pushed one must
    // insert it at the front.
    std::vector<EventRecord> events;  // newest first
    // Stored apart from the list, so it must not be taken for the length of events.
    std::uint64_t unread = 0;
};
struct HealthReply {
    std::string version;
    std::string build;
    std::uint32_t pid = 0;
    // A count of milliseconds needs the 64 bits: 32 bits would wrap after 4294967296 ms, about
    // 49.7 days.
    std::uint64_t started_at_ms = 0;
};
struct WhichAgentsReply {
    // An empty list is a valid value here, so a reader must not expect a first element.
    std::vector<std::string> available;
};

}  // namespace vornish::proto
