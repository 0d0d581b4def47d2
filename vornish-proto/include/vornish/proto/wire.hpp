/*
 * Describes the protocol's types as compile-time tables for generic JSON helpers: EnumInfo holds
 * wire names, RecordInfo ties keys to member pointers, and UnionInfo names the tag and content
 * keys of a variant. LayoutNode and Envelope have hand-written codecs instead, which do their own
 * case selection and then hand the chosen struct to the same record helpers. An incoming message
 * enters at Codec<Envelope>, which picks a case from "kind" and reads the rest as a request, a
 * reply or an event. Output takes the matching route, either as text through a TextSink or as a
 * Json tree, so both forms draw on the same tables.
 */
#pragma once
// The JSON form of every shared record and message.
#include <array>
#include <string_view>

#include "vornish/proto/config_view.hpp"
#include "vornish/proto/event.hpp"
#include "vornish/proto/layout.hpp"
#include "vornish/proto/mapping.hpp"
#include "vornish/proto/message.hpp"
#include "vornish/proto/status.hpp"
#include "vornish/proto/workspace.hpp"

namespace vornish::proto {
namespace json {

using P = Presence;
// Names the last argument of field(), so that a table row reads as a word instead of a bare true.
// It is separate from the Presence argument: some rows below are Optional or Defaulted without it.
inline constexpr bool kOmit = true;

// ---- enumerations ---------------------------------------------------------------

template <>
struct EnumInfo<SurfaceState> {
    // Stands in the order of the enumerators, so position 0, "work", is SurfaceState::Work and
    // position 4, "idle", is Idle. A new state has to be added at the same position in both
    // places. Idle is not the zero value: a value-initialized SurfaceState is Work.
    static constexpr std::array<std::string_view, 5> names{"work", "wait", "done", "error", "idle"};
};
template <>
struct EnumInfo<EventKind> {
    // The order differs from the SurfaceState names although three words are shared: "done" is
    // position 0 here and position 2 there. An index from one table must not be used with the
    // other.
    static constexpr std::array<std::string_view, 4> names{"done", "wait", "error", "exit"};
};
template <>
struct EnumInfo<Orient> {
    static constexpr std::array<std::string_view, 2> names{"h", "v"};
};
template <>
struct EnumInfo<SplitDir> {
    static constexpr std::array<std::string_view, 2> names{"right", "down"};
};
template <>
struct EnumInfo<Edge> {
    static constexpr std::array<std::string_view, 4> names{"left", "right", "top", "bottom"};
};

// ---- layout tree ------------------------------------------------------------------

template <>
struct Codec<LayoutNode>;

// The key "leaf" is not part of this record. Codec<LayoutNode> writes it around the record and
// strips it before reading, so this table covers only the inner object.
template <>
struct RecordInfo<LayoutLeaf> {
    // Serves as the expectation text in errors: the node codec passes it to read_record and also
    // quotes it when the value under "leaf" is neither an object nor an array.
    static constexpr std::string_view name = "struct variant LayoutNode::Leaf";
    static constexpr auto fields = std::make_tuple(field("surface_id", &LayoutLeaf::surface_id));
};
// Codec<LayoutNode> is declared ahead of this table because an explicit specialization must be
// declared before any use that would instantiate the primary template. Its definition in turn
// needs both layout tables, so the order is declaration, tables, definition.
template <>
struct RecordInfo<LayoutSplit> {
    static constexpr std::string_view name = "struct variant LayoutNode::Split";
    // The order matters as well as the keys, since a record may also arrive as an array, where
    // only the position tells the values apart.
    static constexpr auto fields = std::make_tuple(field("orient", &LayoutSplit::orient),
                                                   field("ratios", &LayoutSplit::ratios),
                                                   field("children", &LayoutSplit::children));
};

// Externally tagged: {"leaf": {...}} or {"split": {...}}.
template <>
struct Codec<LayoutNode> {
    static constexpr std::string_view expect = "LayoutNode";
    // Index 0 must stay the leaf and index 1 the split, because read() branches on the position
    // found here. The writers below spell the two keys out themselves, so a renamed key has to
    // change in this array, in write() and in value().
    static constexpr std::array<std::string_view, 2> names{"leaf", "split"};

    // Accepts an object with one member whose key selects the case. Each case is decoded into a
    // local and moved into `out` only when it has been read in full, so a failed read leaves `out`
    // as it was.
    template <class V>
    static bool read(const V& v, LayoutNode& out, Ctx& c) {
        std::span<const std::string_view> list(names.data(), names.size());
        if (v.kind() == Kind::Object) {
            // The single key is the tag, so both {} and {"leaf": {...}, "split": {...}} are
            // refused here, before any member is looked at. The callback below therefore runs for
            // one member at most.
            if (v.size() != 1) return c.fail(invalid_value("map", "map with a single key"));
            return v.each_member([&](std::string_view k, const V& val) {
                int idx = find_name(names, k);
                // A negative index means the key matched neither name; the error carries the
                // accepted names through `list`.
                if (idx < 0) return c.fail(unknown_variant(k, list));
                // An array passes as well as an object, since read_record takes the fields either
                // by key or by position. Checking here rather than in read_record lets the error
                // speak of a variant.
                if (val.kind() != Kind::Object && val.kind() != Kind::Array) {
                    std::string_view exp = "struct variant";
                    // The wording depends on the setting: text input gets the full variant name,
                    // for instance "struct variant LayoutNode::Split", while the other setting
                    // keeps the general "struct variant". Code that compares messages sees this
                    // difference.
                    if (c.setting == Setting::Text)
                        exp =
                            idx == 0 ? RecordInfo<LayoutLeaf>::name : RecordInfo<LayoutSplit>::name;
                    return c.fail(invalid_type(describe(val), exp));
                }
                if (idx == 0) {
                    LayoutLeaf leaf;
                    if (!read_record(val, leaf, c, RecordInfo<LayoutLeaf>::name)) return false;
                    out = std::move(leaf);
                } else {
                    LayoutSplit split;
                    if (!read_record(val, split, c, RecordInfo<LayoutSplit>::name)) return false;
                    out = std::move(split);
                }
                return true;
            });
        }
        // A bare string never yields a node; this branch only selects the better error. "leaf" is
        // a known name without its body and is reported as a unit variant, while "tree" is
        // reported as an unknown variant.
        if (v.kind() == Kind::String) {
            if (find_name(names, v.as_string()) >= 0)
                return c.fail(invalid_type("unit variant", "struct variant"));
            return c.fail(unknown_variant(v.as_string(), list));
        }
        // Reached by the remaining kinds, such as numbers, null and arrays. An array is allowed as
        // the body of a case but not as the node itself.
        return c.fail(invalid_type(describe(v), "string or map"));
    }
    // Relies on a node being either a leaf or a split: once as_leaf() gives null, as_split() is
    // dereferenced without a test. A third kind of node would need its own branch here and in
    // value().
    static void write(TextSink& s, const LayoutNode& n) {
        s.begin_object();
        if (const auto* leaf = n.as_leaf()) {
            s.key("leaf");
            write_record(s, *leaf);
        } else {
            s.key("split");
            write_record(s, *n.as_split());
        }
        s.end_object();
    }
    // Builds the same one-key shape as write(), but as a Json tree. The two are separate code and
    // have to be changed together.
    static Json value(const LayoutNode& n) {
        Json o = Json::object();
        if (const auto* leaf = n.as_leaf())
            o["leaf"] = record_value(*leaf);
        else
            o["split"] = record_value(*n.as_split());
        return o;
    }
    static bool absent(const LayoutNode&) { return false; }
};

// ---- workspaces, surfaces, groups ---------------------------------------------------

template <>
struct RecordInfo<SurfaceSpec> {
    static constexpr std::string_view name = "struct SurfaceSpec";
    // The agent label is Defaulted without kOmit here, whereas EventRecord marks the same key with
    // kOmit. The two rows are independent, so changing one does not bring the other along.
    static constexpr auto fields = std::make_tuple(
        field("command", &SurfaceSpec::command), field("args", &SurfaceSpec::args, P::Defaulted),
        field("cwd", &SurfaceSpec::cwd),
        field("agent_label", &SurfaceSpec::agent_label, P::Defaulted),
        field("cols", &SurfaceSpec::cols), field("rows", &SurfaceSpec::rows),
        field("autostart", &SurfaceSpec::autostart, P::Defaulted));
};
template <>
struct RecordInfo<SurfaceView> {
    static constexpr std::string_view name = "struct SurfaceView";
    static constexpr auto fields =
        std::make_tuple(field("spec", &SurfaceView::spec), field("running", &SurfaceView::running),
                        field("state", &SurfaceView::state, P::Defaulted));
};
template <>
struct RecordInfo<Workspace> {
    static constexpr std::string_view name = "struct Workspace";
    // Has the same ten keys in the same order as WorkspaceView, but not the same presence rules:
    // group_id, unread and layout are Defaulted here. A new key usually concerns both tables, and
    // its marking has to be decided for each.
    static constexpr auto fields = std::make_tuple(
        field("id", &Workspace::id), field("path", &Workspace::path),
        field("name", &Workspace::name), field("group_id", &Workspace::group_id, P::Defaulted),
        field("order", &Workspace::order), field("unread", &Workspace::unread, P::Defaulted),
        field("pinned", &Workspace::pinned, P::Defaulted),
        field("layout", &Workspace::layout, P::Defaulted),
        field("zoomed", &Workspace::zoomed, P::Defaulted), field("surfaces", &Workspace::surfaces));
};
template <>
struct RecordInfo<WorkspaceView> {
    static constexpr std::string_view name = "struct WorkspaceView";
    // Compared with Workspace, group_id and layout are Optional rather than Defaulted, and unread
    // has no marking. None of the rows uses kOmit.
    static constexpr auto fields = std::make_tuple(
        field("id", &WorkspaceView::id), field("path", &WorkspaceView::path),
        field("name", &WorkspaceView::name),
        field("group_id", &WorkspaceView::group_id, P::Optional),
        field("order", &WorkspaceView::order), field("unread", &WorkspaceView::unread),
        field("pinned", &WorkspaceView::pinned, P::Defaulted),
        field("layout", &WorkspaceView::layout, P::Optional),
        field("zoomed", &WorkspaceView::zoomed, P::Defaulted),
        field("surfaces", &WorkspaceView::surfaces));
};
template <>
struct RecordInfo<Group> {
    static constexpr std::string_view name = "struct Group";
    static constexpr auto fields =
        std::make_tuple(field("id", &Group::id), field("name", &Group::name),
                        field("color", &Group::color), field("order", &Group::order));
};

// ---- events records, settings -------------------------------------------------------

template <>
struct RecordInfo<EventRecord> {
    static constexpr std::string_view name = "struct EventRecord";
    // Only agent_label carries a marking, and with it kOmit. The workspace is recorded by name as
    // well as by id, so a reader of the record has the name at hand without a lookup.
    static constexpr auto fields = std::make_tuple(
        field("id", &EventRecord::id), field("surface_id", &EventRecord::surface_id),
        field("workspace_id", &EventRecord::workspace_id),
        field("workspace_name", &EventRecord::workspace_name),
        field("agent_label", &EventRecord::agent_label, P::Defaulted, kOmit),
        field("kind", &EventRecord::kind), field("ts", &EventRecord::ts),
        field("read", &EventRecord::read));
};
// The cases themselves come from NamedCases over the variant's alternatives; only the two key
// names are given here.
template <>
struct UnionInfo<MarkReadTarget> : NamedCases<MarkReadTarget::variant> {
    static constexpr std::string_view name = "MarkReadTarget";
    // The same word is also the member key in cmd::MarkRead. They belong to different levels: the
    // outer "target" holds the whole union, the inner one names the chosen case, with its data
    // under "value".
    static constexpr std::string_view tag = "target";
    static constexpr std::string_view content = "value";
};
template <>
struct RecordInfo<ConfigView> {
    static constexpr std::string_view name = "struct ConfigView";
    // cmd::SetConfig repeats these five keys with each one optional. A setting added here can be
    // changed by a client only if it is added there too.
    static constexpr auto fields = std::make_tuple(
        field("default_shell", &ConfigView::default_shell),
        field("font_family", &ConfigView::font_family), field("font_size", &ConfigView::font_size),
        field("theme", &ConfigView::theme), field("accent", &ConfigView::accent));
};
template <>
struct RecordInfo<PresetSlot> {
    static constexpr std::string_view name = "struct PresetSlot";
    // Both rows are Defaulted with kOmit, so a slot has no unmarked key. In cmd::NewSurface and
    // cmd::SplitSurface the command is Optional instead, so the rows are not interchangeable.
    static constexpr auto fields =
        std::make_tuple(field("command", &PresetSlot::command, P::Defaulted, kOmit),
                        field("args", &PresetSlot::args, P::Defaulted, kOmit));
};
template <>
struct RecordInfo<ErrorBody> {
    static constexpr std::string_view name = "struct ErrorBody";
    static constexpr auto fields =
        std::make_tuple(field("code", &ErrorBody::code), field("msg", &ErrorBody::msg));
};

// ---- request arguments ----------------------------------------------------------------

#define VORNISH_SURFACE_ONLY(T)                                                              \
    template <>                                                                              \
    struct RecordInfo<T> {                                                                   \
        static constexpr std::string_view name = "struct " #T;                               \
        static constexpr auto fields = std::make_tuple(field("surface_id", &T::surface_id)); \
    };
// Fits only a type whose whole content is surface_id. If one of these gains another member, it
// needs a table of its own, as the macro would go on describing the id alone. The last two uses
// are events rather than commands, and the #undef keeps the macro from reaching files that include
// this header.
VORNISH_SURFACE_ONLY(cmd::Attach)
VORNISH_SURFACE_ONLY(cmd::Detach)
VORNISH_SURFACE_ONLY(cmd::Focus)
VORNISH_SURFACE_ONLY(cmd::Close)
VORNISH_SURFACE_ONLY(cmd::RestartSurface)
VORNISH_SURFACE_ONLY(evt::SurfaceClosed)
VORNISH_SURFACE_ONLY(evt::SurfaceRestarted)
#undef VORNISH_SURFACE_ONLY

template <>
struct RecordInfo<cmd::Open> {
    static constexpr std::string_view name = "struct Open";
    static constexpr auto fields = std::make_tuple(field("path", &cmd::Open::path));
};
template <>
struct RecordInfo<cmd::NewSurface> {
    using T = cmd::NewSurface;
    static constexpr std::string_view name = "struct NewSurface";
    // A command and its arguments may be left out, but cols and rows are unmarked. SplitSurface
    // below has no size keys at all.
    static constexpr auto fields = std::make_tuple(
        field("workspace_id", &T::workspace_id), field("command", &T::command, P::Optional, kOmit),
        field("args", &T::args, P::Defaulted, kOmit), field("cols", &T::cols),
        field("rows", &T::rows));
};
template <>
struct RecordInfo<cmd::Input> {
    static constexpr std::string_view name = "struct Input";
    static constexpr auto fields = std::make_tuple(field("surface_id", &cmd::Input::surface_id),
                                                   field("bytes", &cmd::Input::bytes));
};
template <>
struct RecordInfo<cmd::Resize> {
    using T = cmd::Resize;
    static constexpr std::string_view name = "struct Resize";
    static constexpr auto fields = std::make_tuple(
        field("surface_id", &T::surface_id), field("cols", &T::cols), field("rows", &T::rows));
};
template <>
struct RecordInfo<cmd::SplitSurface> {
    using T = cmd::SplitSurface;
    static constexpr std::string_view name = "struct SplitSurface";
    // Command and args are marked as in NewSurface. The new surface is placed relative to an
    // existing one, which is why the first key is a surface id and not a workspace id.
    static constexpr auto fields =
        std::make_tuple(field("surface_id", &T::surface_id), field("dir", &T::dir),
                        field("command", &T::command, P::Optional, kOmit),
                        field("args", &T::args, P::Defaulted, kOmit));
};
template <>
struct RecordInfo<cmd::SetRatios> {
    using T = cmd::SetRatios;
    static constexpr std::string_view name = "struct SetRatios";
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &T::workspace_id), field("node_path", &T::node_path),
                        field("ratios", &T::ratios));
};
template <>
struct RecordInfo<cmd::MoveSurface> {
    using T = cmd::MoveSurface;
    static constexpr std::string_view name = "struct MoveSurface";
    // Both keys hold surface ids, so swapping the two rows would still compile, yet it would
    // exchange the moved surface and the target in the array form.
    static constexpr auto fields =
        std::make_tuple(field("surface_id", &T::surface_id),
                        field("target_surface_id", &T::target_surface_id), field("edge", &T::edge));
};
template <>
struct RecordInfo<cmd::ApplyPreset> {
    using T = cmd::ApplyPreset;
    static constexpr std::string_view name = "struct ApplyPreset";
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &T::workspace_id), field("preset_id", &T::preset_id),
                        field("slots", &T::slots));
};
template <>
struct RecordInfo<cmd::CloseWorkspace> {
    static constexpr std::string_view name = "struct CloseWorkspace";
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &cmd::CloseWorkspace::workspace_id));
};
template <>
struct RecordInfo<cmd::SetWorkspaceMeta> {
    using T = cmd::SetWorkspaceMeta;
    static constexpr std::string_view name = "struct SetWorkspaceMeta";
    // Apart from the workspace id, each key is Optional with kOmit, so a message can name just the
    // properties it changes. A new property should follow the same marking, or existing messages
    // without it would no longer fit the table.
    static constexpr auto fields = std::make_tuple(
        field("workspace_id", &T::workspace_id), field("name", &T::name, P::Optional, kOmit),
        field("group_id", &T::group_id, P::Optional, kOmit),
        field("unread", &T::unread, P::Optional, kOmit),
        field("order", &T::order, P::Optional, kOmit),
        field("pinned", &T::pinned, P::Optional, kOmit));
};
template <>
struct RecordInfo<cmd::CreateGroup> {
    static constexpr std::string_view name = "struct CreateGroup";
    static constexpr auto fields = std::make_tuple(field("name", &cmd::CreateGroup::name),
                                                   field("color", &cmd::CreateGroup::color));
};
template <>
struct RecordInfo<cmd::SetGroup> {
    using T = cmd::SetGroup;
    static constexpr std::string_view name = "struct SetGroup";
    // Follows the pattern of SetWorkspaceMeta: the id is unmarked and the properties are optional.
    // CreateGroup, by contrast, leaves name and color unmarked and has no order key.
    static constexpr auto fields = std::make_tuple(field("group_id", &T::group_id),
                                                   field("name", &T::name, P::Optional, kOmit),
                                                   field("color", &T::color, P::Optional, kOmit),
                                                   field("order", &T::order, P::Optional, kOmit));
};
template <>
struct RecordInfo<cmd::DeleteGroup> {
    static constexpr std::string_view name = "struct DeleteGroup";
    static constexpr auto fields = std::make_tuple(field("group_id", &cmd::DeleteGroup::group_id));
};
template <>
struct RecordInfo<cmd::SetState> {
    static constexpr std::string_view name = "struct SetState";
    static constexpr auto fields = std::make_tuple(field("surface_id", &cmd::SetState::surface_id),
                                                   field("state", &cmd::SetState::state));
};
template <>
struct RecordInfo<cmd::EventLog> {
    static constexpr std::string_view name = "struct EventLog";
    static constexpr auto fields =
        std::make_tuple(field("limit", &cmd::EventLog::limit, P::Optional, kOmit));
};
template <>
struct RecordInfo<cmd::MarkRead> {
    static constexpr std::string_view name = "struct MarkRead";
    static constexpr auto fields = std::make_tuple(field("target", &cmd::MarkRead::target));
};
template <>
struct RecordInfo<cmd::SetZoom> {
    static constexpr std::string_view name = "struct SetZoom";
    // The workspace is named even when the surface is left out, so a message without surface_id
    // still says which workspace it concerns.
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &cmd::SetZoom::workspace_id),
                        field("surface_id", &cmd::SetZoom::surface_id, P::Optional, kOmit));
};
template <>
struct RecordInfo<cmd::WhichAgents> {
    static constexpr std::string_view name = "struct WhichAgents";
    static constexpr auto fields =
        std::make_tuple(field("candidates", &cmd::WhichAgents::candidates));
};
template <>
struct RecordInfo<cmd::SetConfig> {
    using T = cmd::SetConfig;
    static constexpr std::string_view name = "struct SetConfig";
    // The optional counterpart of ConfigView: with no unmarked key, a message may hold a single
    // setting, such as {"font_size": 14}.
    static constexpr auto fields =
        std::make_tuple(field("default_shell", &T::default_shell, P::Optional, kOmit),
                        field("font_family", &T::font_family, P::Optional, kOmit),
                        field("font_size", &T::font_size, P::Optional, kOmit),
                        field("theme", &T::theme, P::Optional, kOmit),
                        field("accent", &T::accent, P::Optional, kOmit));
};

// A command sits inside a request under the key "cmd", and its own tag is "cmd" too. The nesting
// is thus {"kind": "req", "id": 7, "cmd": {"cmd": ..., "args": ...}}, with the inner key naming
// the case.
template <>
struct UnionInfo<Cmd> : NamedCases<Cmd::variant> {
    static constexpr std::string_view name = "Cmd";
    static constexpr std::string_view tag = "cmd";
    static constexpr std::string_view content = "args";
};

// ---- event payloads --------------------------------------------------------------------

template <>
struct RecordInfo<evt::Output> {
    static constexpr std::string_view name = "struct Output";
    // The last row spells out the same values as P::Optional and kOmit. read_plain_output_event
    // recognises the exact text the encoder produces for this event, so a change to the keys,
    // their order or the omission of "lost" has to be matched there, or its shortcut stops
    // applying.
    static constexpr auto fields = std::make_tuple(
        field("surface_id", &evt::Output::surface_id), field("bytes", &evt::Output::bytes),
        field("lost", &evt::Output::lost, Presence::Optional, true));
};
template <>
struct RecordInfo<evt::Exit> {
    static constexpr std::string_view name = "struct Exit";
    static constexpr auto fields = std::make_tuple(field("surface_id", &evt::Exit::surface_id),
                                                   field("code", &evt::Exit::code));
};
template <>
struct RecordInfo<evt::SurfaceCreated> {
    static constexpr std::string_view name = "struct SurfaceCreated";
    static constexpr auto fields =
        std::make_tuple(field("surface_id", &evt::SurfaceCreated::surface_id),
                        field("workspace_id", &evt::SurfaceCreated::workspace_id));
};
template <>
struct RecordInfo<evt::LayoutChanged> {
    static constexpr std::string_view name = "struct LayoutChanged";
    // Optional without kOmit, unlike the optional rows of the commands. WorkspaceView marks its
    // layout the same way, which keeps the two places where a client meets a layout alike.
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &evt::LayoutChanged::workspace_id),
                        field("layout", &evt::LayoutChanged::layout, P::Optional));
};
template <>
struct RecordInfo<evt::WorkspaceChanged> {
    static constexpr std::string_view name = "struct WorkspaceChanged";
    static constexpr auto fields =
        std::make_tuple(field("workspace", &evt::WorkspaceChanged::workspace));
};
template <>
struct RecordInfo<evt::WorkspaceClosed> {
    static constexpr std::string_view name = "struct WorkspaceClosed";
    static constexpr auto fields =
        std::make_tuple(field("workspace_id", &evt::WorkspaceClosed::workspace_id));
};
template <>
struct RecordInfo<evt::GroupsChanged> {
    static constexpr std::string_view name = "struct GroupsChanged";
    static constexpr auto fields = std::make_tuple(field("groups", &evt::GroupsChanged::groups));
};
template <>
struct RecordInfo<evt::State> {
    static constexpr std::string_view name = "struct State";
    static constexpr auto fields = std::make_tuple(field("surface_id", &evt::State::surface_id),
                                                   field("state", &evt::State::state));
};
template <>
struct RecordInfo<evt::Event> {
    static constexpr std::string_view name = "struct Event";
    static constexpr auto fields = std::make_tuple(field("record", &evt::Event::record));
};
template <>
struct RecordInfo<evt::EventsRead> {
    static constexpr std::string_view name = "struct EventsRead";
    static constexpr auto fields = std::make_tuple(field("ids", &evt::EventsRead::ids));
};
template <>
struct RecordInfo<evt::ConfigChanged> {
    static constexpr std::string_view name = "struct ConfigChanged";
    static constexpr auto fields = std::make_tuple(field("config", &evt::ConfigChanged::config));
};

// Unlike a command, an event is not nested under a key of its own: Codec<Envelope> puts "evt" and
// "data" directly beside "kind". Neither key may therefore be renamed to "kind".
template <>
struct UnionInfo<Evt> : NamedCases<Evt::variant> {
    static constexpr std::string_view name = "Evt";
    static constexpr std::string_view tag = "evt";
    static constexpr std::string_view content = "data";
};

// ---- envelope ----------------------------------------------------------------------------

template <>
struct RecordInfo<Req> {
    static constexpr std::string_view name = "struct variant Envelope::Req";
    // "kind" is missing from the table because the envelope codec writes and checks it. In an
    // object the key is still present when the record helper runs, so that helper has to let it
    // pass.
    static constexpr auto fields = std::make_tuple(field("id", &Req::id), field("cmd", &Req::cmd));
};
template <>
struct RecordInfo<Res> {
    static constexpr std::string_view name = "struct variant Envelope::Res";
    // Data and error are left out of the text when absent, while id and ok are unmarked. The
    // outcome is stated by ok itself and is not derived from which of the other two is there.
    static constexpr auto fields =
        std::make_tuple(field("id", &Res::id), field("ok", &Res::ok),
                        field("data", &Res::data, P::Defaulted, kOmit),
                        field("error", &Res::error, P::Defaulted, kOmit));
};

// Internally tagged on "kind", which may stand anywhere in the object.
template <>
struct Codec<Envelope> {
    static constexpr std::string_view expect = "internally tagged enum Envelope";
    // The order must match the alternatives of Envelope, since the writers index this array with
    // e.index() and the readers treat 0 as Req and 1 as Res. Anything else goes to the Evt branch,
    // so a fourth kind needs new branches in each of those places.
    static constexpr std::array<std::string_view, 3> kinds{"req", "res", "evt"};

    // Takes an object or an array. An object is walked twice, first to find "kind" and then to
    // read the members, because the members cannot be interpreted until the case is known. With
    // {"id": 3, "ok": true, "kind": "res"} the first walk passes over id and ok, finds index 1,
    // and the second reads a Res.
    template <class V>
    static bool read(const V& v, Envelope& out, Ctx& c) {
        std::span<const std::string_view> list(kinds.data(), kinds.size());
        if (v.kind() == Kind::Object) {
            // Stays -1 until a kind has been accepted, which serves both the duplicate test inside
            // the walk and the missing test after it.
            int kind = -1;
            bool ok = v.each_member([&](std::string_view k, const V& val) {
                // Other keys are neither checked nor stored in this walk. The walk also continues
                // after "kind" is found, as a second "kind" further on has to be refused.
                if (k != "kind") return true;
                if (kind >= 0) return c.fail(duplicate_field("kind"));
                if (val.kind() != Kind::String)
                    return c.fail(invalid_type(describe(val), "variant identifier"));
                kind = find_name(kinds, val.as_string());
                if (kind < 0) return c.fail(unknown_variant(val.as_string(), list));
                return true;
            });
            // The callback has already recorded the exact error, so it is only passed on; testing
            // for a missing kind first would replace it with a less precise one.
            if (!ok) return false;
            if (kind < 0) return c.fail(missing_field("kind"));
            return read_case(kind, v, out, c);
        }
        // In the array form the kind must come first, followed by the fields in table order.
        // ["req", 7, {...}] is a request with id 7 and the object as its command; for "evt" the
        // rest is the tag and then the content.
        if (v.kind() == Kind::Array) {
            auto elems = collect(v);
            if (elems.empty()) return c.fail(missing_field("kind"));
            if (elems[0].kind() != Kind::String)
                return c.fail(invalid_type(describe(elems[0]), "variant identifier"));
            int kind = find_name(kinds, elems[0].as_string());
            if (kind < 0) return c.fail(unknown_variant(elems[0].as_string(), list));
            // Views the elements after the kind without copying, so `elems` must outlive it. The
            // empty test above keeps size() - 1 from wrapping around; an array holding only the
            // kind gives an empty span.
            std::span<const V> rest(elems.data() + 1, elems.size() - 1);
            if (kind == 0) {
                Req r;
                if (!read_record_elements(rest, r, c, RecordInfo<Req>::name)) return false;
                out = std::move(r);
            } else if (kind == 1) {
                Res r;
                if (!read_record_elements(rest, r, c, RecordInfo<Res>::name)) return false;
                out = std::move(r);
            } else {
                Evt e;
                if (!read_adjacent_elements(rest, e, c)) return false;
                out = std::move(e);
            }
            return true;
        }
        return c.fail(invalid_type(describe(v), expect));
    }

    // Second step for objects, called once `kind` is known to be 0, 1 or 2. It gets the whole
    // object again, not a remainder, and assigns `out` only after the case has been read
    // successfully.
    template <class V>
    static bool read_case(int kind, const V& v, Envelope& out, Ctx& c) {
        if (kind == 0) {
            Req r;
            if (!read_record_object(v, r, c)) return false;
            out = std::move(r);
        } else if (kind == 1) {
            Res r;
            if (!read_record_object(v, r, c)) return false;
            out = std::move(r);
        } else {
            Evt e;
            if (!read_adjacent_object(v, e, c)) return false;
            out = std::move(e);
        }
        return true;
    }

    // Writes "kind" first and then the case's members into the same object, hence the helpers that
    // write members without braces of their own. The array form is accepted by read() but is not
    // produced here.
    static void write(TextSink& s, const Envelope& e) {
        s.begin_object();
        s.key("kind");
        s.string(kinds[e.index()]);
        if (const auto* r = std::get_if<Req>(&e))
            write_record_members(s, *r);
        else if (const auto* r = std::get_if<Res>(&e))
            write_record_members(s, *r);
        else
            write_adjacent_members(s, std::get<Evt>(e));
        s.end_object();
    }
    // Mirrors write() for callers that need a tree. The name is copied into a std::string before
    // it goes into the object.
    static Json value(const Envelope& e) {
        Json o = Json::object();
        o["kind"] = std::string(kinds[e.index()]);
        if (const auto* r = std::get_if<Req>(&e))
            add_record_values(o, *r);
        else if (const auto* r = std::get_if<Res>(&e))
            add_record_values(o, *r);
        else
            add_adjacent_values(o, std::get<Evt>(e));
        return o;
    }
    static bool absent(const Envelope&) { return false; }
};

// ---- reply data (built as JSON values) -------------------------------------------------

template <>
struct RecordInfo<OpenReply> {
    static constexpr std::string_view name = "struct OpenReply";
    static constexpr auto fields = std::make_tuple(field("workspace_id", &OpenReply::workspace_id));
};
template <>
struct RecordInfo<NewSurfaceReply> {
    static constexpr std::string_view name = "struct NewSurfaceReply";
    static constexpr auto fields =
        std::make_tuple(field("surface_id", &NewSurfaceReply::surface_id));
};
template <>
struct RecordInfo<ApplyPresetReply> {
    static constexpr std::string_view name = "struct ApplyPresetReply";
    // Holds a list, where NewSurfaceReply has the single key surface_id, since one preset can
    // involve several surfaces.
    static constexpr auto fields =
        std::make_tuple(field("surface_ids", &ApplyPresetReply::surface_ids));
};
template <>
struct RecordInfo<CreateGroupReply> {
    static constexpr std::string_view name = "struct CreateGroupReply";
    static constexpr auto fields = std::make_tuple(field("group_id", &CreateGroupReply::group_id));
};
template <>
struct RecordInfo<AttachReply> {
    using T = AttachReply;
    static constexpr std::string_view name = "struct AttachReply";
    // The size is unmarked, while the cursor position and the stopped flag are optional. Row and
    // column are separate rows, so the table does not force them to appear together.
    static constexpr auto fields = std::make_tuple(
        field("snapshot", &T::snapshot), field("cols", &T::cols), field("rows", &T::rows),
        field("cursor_row", &T::cursor_row, P::Optional, kOmit),
        field("cursor_col", &T::cursor_col, P::Optional, kOmit),
        field("stopped", &T::stopped, P::Optional, kOmit));
};
template <>
struct RecordInfo<StatusReply> {
    static constexpr std::string_view name = "struct StatusReply";
    static constexpr auto fields = std::make_tuple(field("groups", &StatusReply::groups),
                                                   field("workspaces", &StatusReply::workspaces));
};
template <>
struct RecordInfo<EventLogReply> {
    static constexpr std::string_view name = "struct EventLogReply";
    static constexpr auto fields = std::make_tuple(field("events", &EventLogReply::events),
                                                   field("unread", &EventLogReply::unread));
};
template <>
struct RecordInfo<HealthReply> {
    static constexpr std::string_view name = "struct HealthReply";
    static constexpr auto fields = std::make_tuple(
        field("version", &HealthReply::version), field("build", &HealthReply::build),
        field("pid", &HealthReply::pid), field("started_at_ms", &HealthReply::started_at_ms));
};
template <>
struct RecordInfo<WhichAgentsReply> {
    static constexpr std::string_view name = "struct WhichAgentsReply";
    static constexpr auto fields =
        std::make_tuple(field("available", &WhichAgentsReply::available));
};

}  // namespace json

// ---- entry points -----------------------------------------------------------------------

// Compact JSON of an envelope, appended to `out` (a frame body).
void encode_envelope(std::string& out, const Envelope& env);
// The same text in a string of its own. Prefer the appending overload when a buffer is reused or
// already holds a frame header.
std::string encode_envelope(const Envelope& env);

// Reads an envelope from a frame body (socket setting). `padded` must be
// followed by simdjson::SIMDJSON_PADDING readable bytes.
// An output event in exactly the form the encoder writes it, read without
// building a document; none for any other text. The padded decoder tries it
// first.
std::optional<Envelope> read_plain_output_event(std::string_view text);

// `len` counts the body alone, without the padding after it. The parser belongs to the caller and
// is taken by reference, so one parser can serve many frames; like other mutable state, it should
// not be shared by threads at the same time.
Decoded<Envelope> decode_envelope_padded(json::Parser& parser, const char* padded, std::size_t len);
// The same from any text (copies it once).
Decoded<Envelope> decode_envelope(std::string_view body);

// An event written alone: the payload of the page's "vornish:evt".
std::string event_payload(const Evt& e);

}  // namespace vornish::proto
