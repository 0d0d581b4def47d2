/*
 * Turns a call from the page into a daemon request. A caller looks the command up by name in the
 * table near the end and runs the builder found there on the call's arguments. The builder fills
 * one request struct and returns it wrapped in a Cmd, or returns nothing at the first argument
 * that cannot be read. Apart from attach and detach, the builders leave the bridge alone and work
 * only from their arguments. The base64 encoder at the end serves the input command, whose raw
 * bytes go into the request as text.
 */
#include "bridge/commands.hpp"

#include <array>

namespace vornish::app {

namespace {

namespace c = proto::cmd;
using Out = std::optional<proto::Cmd>;

// Holds a hidden return, so it works only where `args` is in scope and the function's result can
// be made from nullopt. Arguments are read in the order written: when two are bad, the first one
// listed ends the call.
#define REQ(key, var) \
    if (!args.required(key, var)) return std::nullopt
// An optional argument can still end the call: when the reader returns false, the builder gives up
// just as it does for a required one.
#define OPT(key, var) \
    if (!args.optional(key, var)) return std::nullopt

Out open_cmd(Bridge&, const Call&, Args& args, std::string&) {
    c::Open o;
    REQ("path", o.path);
    return proto::Cmd{std::move(o)};
}

Out new_surface(Bridge&, const Call&, Args& args, std::string&) {
    c::NewSurface o;
    REQ("workspaceId", o.workspace_id);
    OPT("command", o.command);
    REQ("args", o.args);
    REQ("cols", o.cols);
    REQ("rows", o.rows);
    return proto::Cmd{std::move(o)};
}

Out input(Bridge&, const Call&, Args& args, std::string&) {
    c::Input o;
    // Handed to the reader together with the span, so it has to stay alive until base64 has turned
    // the bytes into text.
    std::vector<std::uint8_t> scratch;
    std::span<const std::uint8_t> data;
    REQ("surfaceId", o.surface_id);
    if (!args.required_bytes("data", data, scratch)) return std::nullopt;
    o.bytes = base64(data);
    return proto::Cmd{std::move(o)};
}

Out resize(Bridge&, const Call&, Args& args, std::string&) {
    c::Resize o;
    REQ("surfaceId", o.surface_id);
    REQ("cols", o.cols);
    REQ("rows", o.rows);
    return proto::Cmd{std::move(o)};
}

// Reads everything before it touches the bridge, so a call with a bad surface id or channel leaves
// the output table as it was.
Out attach(Bridge& bridge, const Call& call, Args& args, std::string&) {
    c::Attach o;
    REQ("surfaceId", o.surface_id);
    auto v = args.find("onOutput");
    if (!v) {
        args.missing("onOutput");
        return std::nullopt;
    }
    // `channel_of` may be an empty function. That case and a value that yields no channel both end
    // in the same "a channel" type error below.
    std::shared_ptr<Channel> ch = call.channel_of ? call.channel_of(v->to_json()) : nullptr;
    if (!ch) {
        args.unsuitable("onOutput", proto::json::invalid_type(describe_value(*v), "a channel"));
        return std::nullopt;
    }
    // Has to come before the return, which moves `o` and its surface id away.
    bridge.register_output(o.surface_id, std::move(ch));
    return proto::Cmd{std::move(o)};
}

Out detach(Bridge& bridge, const Call&, Args& args, std::string&) {
    c::Detach o;
    REQ("surfaceId", o.surface_id);
    // Runs while the request is still being built, so the output registration is gone before the
    // caller gets the request to send.
    bridge.unregister_output(o.surface_id);
    return proto::Cmd{std::move(o)};
}

// Serves requests whose only argument is a surface id. T needs a `surface_id` member and is chosen
// in the table, as in by_surface<c::Focus>.
template <class T>
Out by_surface(Bridge&, const Call&, Args& args, std::string&) {
    T o;
    REQ("surfaceId", o.surface_id);
    return proto::Cmd{std::move(o)};
}

template <class T>
Out by_workspace(Bridge&, const Call&, Args& args, std::string&) {
    T o;
    REQ("workspaceId", o.workspace_id);
    return proto::Cmd{std::move(o)};
}

Out split_surface(Bridge&, const Call&, Args& args, std::string&) {
    c::SplitSurface o;
    std::string dir;
    REQ("surfaceId", o.surface_id);
    REQ("dir", dir);
    OPT("command", o.command);
    REQ("args", o.args);
    // Only the exact text "down" selects Down. Other text, "Down" with a capital included, gives
    // Right rather than an error.
    o.dir = dir == "down" ? proto::SplitDir::Down : proto::SplitDir::Right;
    return proto::Cmd{std::move(o)};
}

Out set_ratios(Bridge&, const Call&, Args& args, std::string&) {
    c::SetRatios o;
    REQ("workspaceId", o.workspace_id);
    REQ("nodePath", o.node_path);
    REQ("ratios", o.ratios);
    return proto::Cmd{std::move(o)};
}

Out move_surface(Bridge&, const Call&, Args& args, std::string&) {
    c::MoveSurface o;
    std::string edge;
    REQ("surfaceId", o.surface_id);
    REQ("targetSurfaceId", o.target_surface_id);
    REQ("edge", edge);
    // Compared from top to bottom, with Right as the fallback: "top" gives Top, while "right" and
    // unknown text both reach the last branch.
    o.edge = edge == "left"     ? proto::Edge::Left
             : edge == "top"    ? proto::Edge::Top
             : edge == "bottom" ? proto::Edge::Bottom
                                : proto::Edge::Right;
    return proto::Cmd{std::move(o)};
}

Out apply_preset(Bridge&, const Call&, Args& args, std::string&) {
    c::ApplyPreset o;
    REQ("workspaceId", o.workspace_id);
    REQ("presetId", o.preset_id);
    REQ("slots", o.slots);
    return proto::Cmd{std::move(o)};
}

Out set_workspace_meta(Bridge&, const Call&, Args& args, std::string&) {
    c::SetWorkspaceMeta o;
    std::optional<std::string> group;
    REQ("workspaceId", o.workspace_id);
    OPT("name", o.name);
    OPT("groupId", group);
    OPT("unread", o.unread);
    OPT("order", o.order);
    OPT("pinned", o.pinned);
    // Three cases share one optional string: an absent groupId keeps the group, "" clears it, and
    // "g1" sets it to g1.
    if (!group)
        o.group_id = proto::Patch<std::string>::keep();
    else if (group->empty())
        o.group_id = proto::Patch<std::string>::clear();
    else
        o.group_id = proto::Patch<std::string>::set(std::move(*group));
    return proto::Cmd{std::move(o)};
}

Out create_group(Bridge&, const Call&, Args& args, std::string&) {
    c::CreateGroup o;
    REQ("name", o.name);
    REQ("color", o.color);
    return proto::Cmd{std::move(o)};
}

Out set_group(Bridge&, const Call&, Args& args, std::string&) {
    c::SetGroup o;
    REQ("groupId", o.group_id);
    OPT("name", o.name);
    OPT("color", o.color);
    OPT("order", o.order);
    return proto::Cmd{std::move(o)};
}

Out delete_group(Bridge&, const Call&, Args& args, std::string&) {
    c::DeleteGroup o;
    REQ("groupId", o.group_id);
    return proto::Cmd{std::move(o)};
}

Out event_log(Bridge&, const Call&, Args& args, std::string&) {
    c::EventLog o;
    OPT("limit", o.limit);
    return proto::Cmd{std::move(o)};
}

// The target is fetched as a raw page value and then decoded as a whole. A failed decode is
// reported through `error`, whereas a failed fetch leaves `error` untouched.
Out mark_read(Bridge&, const Call&, Args& args, std::string& error) {
    PageValue target;
    if (!args.any("target", target)) return std::nullopt;
    auto read = read_page_value<proto::MarkReadTarget>(target);
    if (!read) {
        error = "invalid mark_read target: " + read.error;
        return std::nullopt;
    }
    return proto::Cmd{c::MarkRead{std::move(*read)}};
}

Out set_zoom(Bridge&, const Call&, Args& args, std::string&) {
    c::SetZoom o;
    REQ("workspaceId", o.workspace_id);
    OPT("surfaceId", o.surface_id);
    return proto::Cmd{std::move(o)};
}

Out which_agents(Bridge&, const Call&, Args& args, std::string&) {
    c::WhichAgents o;
    REQ("candidates", o.candidates);
    return proto::Cmd{std::move(o)};
}

// Every setting is optional, so a call that names none of them still builds a request.
Out set_config(Bridge&, const Call&, Args& args, std::string&) {
    c::SetConfig o;
    OPT("defaultShell", o.default_shell);
    OPT("fontFamily", o.font_family);
    OPT("fontSize", o.font_size);
    OPT("theme", o.theme);
    OPT("accent", o.accent);
    return proto::Cmd{std::move(o)};
}

// The arguments are not looked at, so extra ones sent by the page do not make the call fail.
template <class T>
Out no_args(Bridge&, const Call&, Args&, std::string&) {
    return proto::Cmd{T{}};
}

#undef REQ
#undef OPT

// The size must match the entries. One too many does not compile; one too few leaves an entry with
// an empty name and a null `prepare`, which a lookup of "" would then find. Only shutdown_daemon
// sets `fire`.
constexpr std::array<DaemonCommand, 28> kCommands{{
    {"open", open_cmd},
    {"new_surface", new_surface},
    {"input", input},
    {"resize", resize},
    {"attach", attach},
    {"detach", detach},
    {"focus", by_surface<c::Focus>},
    {"close_surface", by_surface<c::Close>},
    {"split_surface", split_surface},
    {"set_ratios", set_ratios},
    {"move_surface", move_surface},
    {"apply_preset", apply_preset},
    {"restart_surface", by_surface<c::RestartSurface>},
    {"close_workspace", by_workspace<c::CloseWorkspace>},
    {"set_workspace_meta", set_workspace_meta},
    {"create_group", create_group},
    {"set_group", set_group},
    {"delete_group", delete_group},
    {"event_log", event_log},
    {"mark_read", mark_read},
    {"clear_events", no_args<c::ClearEvents>},
    {"set_zoom", set_zoom},
    {"health", no_args<c::Health>},
    {"which_agents", which_agents},
    {"status", no_args<c::Status>},
    {"shutdown_daemon", no_args<c::Shutdown>, true},
    {"get_config", no_args<c::GetConfig>},
    {"set_config", set_config},
}};

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run and must not be freed.
const DaemonCommand* find_daemon_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Filling with '=' up front means the tail below writes only the characters that carry data.
    std::string out((in.size() + 2) / 3 * 4, '=');
    char* p = out.data();
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3, p += 4) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E gives 19,
        // 22, 5, 46, which is "TWFu".
        std::uint32_t v =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        p[0] = a[v >> 18];
        p[1] = a[(v >> 12) & 63];
        p[2] = a[(v >> 6) & 63];
        p[3] = a[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One or two bytes are left, with the absent ones counted as zero bits. 4D alone gives "TQ==",
    // and 4D 61 gives "TWE=".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
        p[0] = a[v >> 18];
        p[1] = a[(v >> 12) & 63];
        if (rest == 2) p[2] = a[(v >> 6) & 63];
    }
    return out;
}

}  // namespace vornish::app
