// Requests, events and the envelope: exact texts both ways and the union's failures.
#include <gtest/gtest.h>

#include <limits>

#include "vornish/proto/wire.hpp"

using namespace vornish::proto;

namespace {

// "ok" and the envelope's text again, or the failure.
std::string decode(std::string_view body) {
    auto r = decode_envelope(body);
    // Success collapses to the bare word "ok", so the tables built on this check that a text is
    // accepted, not what it decodes to.
    return r ? "ok" : r.error;
}

// Wraps a command in a valid request with id 1, so a failure comes from the command itself. The
// text is pasted in unchecked, which lets the tables pass arrays, strings or duplicate keys where
// a command object belongs.
std::string req(std::string_view cmd_json) {
    return decode(std::string(R"({"kind":"req","id":1,"cmd":)") + std::string(cmd_json) + "}");
}

// Pairs a command with the text of the command object alone; the test that uses the list adds the
// envelope around it.
struct Golden {
    Cmd cmd;
    const char* text;
};

const std::vector<Golden>& commands() {
    // The rows pin down which keys vanish. An optional without a value is left out, but an empty
    // string is written, as in `"command":""`. An empty `args` list is left out, while
    // `node_path`, `ratios`, `slots` and `candidates` are written as []. For group_id, keep()
    // omits the key, clear() writes null and set("") writes an empty string. Health and Status
    // have no `args` key at all, yet EventLog and SetConfig with nothing set still write
    // `"args":{}`.
    static const std::vector<Golden> g = {
        {cmd::Open{"/home/u/p"}, R"({"cmd":"open","args":{"path":"/home/u/p"}})"},
        {cmd::NewSurface{"w_1", std::nullopt, {}, 80, 24},
         R"({"cmd":"new_surface","args":{"workspace_id":"w_1","cols":80,"rows":24}})"},
        {cmd::NewSurface{"w_1", "", {"-l", "x"}, 0, 65535},
         R"({"cmd":"new_surface","args":{"workspace_id":"w_1","command":"","args":["-l","x"],"cols":0,"rows":65535}})"},
        {cmd::Input{"s_1", "aGk="},
         R"({"cmd":"input","args":{"surface_id":"s_1","bytes":"aGk="}})"},
        {cmd::Resize{"s_1", 120, 40},
         R"({"cmd":"resize","args":{"surface_id":"s_1","cols":120,"rows":40}})"},
        {cmd::Attach{"s_1"}, R"({"cmd":"attach","args":{"surface_id":"s_1"}})"},
        {cmd::Detach{"s_1"}, R"({"cmd":"detach","args":{"surface_id":"s_1"}})"},
        {cmd::Focus{"s_1"}, R"({"cmd":"focus","args":{"surface_id":"s_1"}})"},
        {cmd::Close{"s_1"}, R"({"cmd":"close","args":{"surface_id":"s_1"}})"},
        {cmd::SplitSurface{"s_1", SplitDir::Down, std::nullopt, {}},
         R"({"cmd":"split_surface","args":{"surface_id":"s_1","dir":"down"}})"},
        {cmd::SplitSurface{"s_1", SplitDir::Right, "claude", {"--x"}},
         R"({"cmd":"split_surface","args":{"surface_id":"s_1","dir":"right","command":"claude","args":["--x"]}})"},
        {cmd::SetRatios{"w_1", {0, 2}, {0.5f, 1.0f / 3}},
         R"({"cmd":"set_ratios","args":{"workspace_id":"w_1","node_path":[0,2],"ratios":[0.5,0.33333334]}})"},
        {cmd::SetRatios{"w_1", {}, {}},
         R"({"cmd":"set_ratios","args":{"workspace_id":"w_1","node_path":[],"ratios":[]}})"},
        {cmd::MoveSurface{"s_1", "s_2", Edge::Bottom},
         R"({"cmd":"move_surface","args":{"surface_id":"s_1","target_surface_id":"s_2","edge":"bottom"}})"},
        {cmd::ApplyPreset{"w_1", "2+1", {PresetSlot{}, PresetSlot{"zsh", {"-l"}}}},
         R"({"cmd":"apply_preset","args":{"workspace_id":"w_1","preset_id":"2+1","slots":[{},{"command":"zsh","args":["-l"]}]}})"},
        {cmd::ApplyPreset{"w_1", "1", {}},
         R"({"cmd":"apply_preset","args":{"workspace_id":"w_1","preset_id":"1","slots":[]}})"},
        {cmd::RestartSurface{"s_1"}, R"({"cmd":"restart_surface","args":{"surface_id":"s_1"}})"},
        {cmd::CloseWorkspace{"w_1"}, R"({"cmd":"close_workspace","args":{"workspace_id":"w_1"}})"},
        {cmd::SetWorkspaceMeta{"w_1", std::nullopt, Patch<std::string>::keep(), std::nullopt,
                               std::nullopt, std::nullopt},
         R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w_1"}})"},
        {cmd::SetWorkspaceMeta{"w_1", std::nullopt, Patch<std::string>::clear(), std::nullopt,
                               std::nullopt, std::nullopt},
         R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w_1","group_id":null}})"},
        {cmd::SetWorkspaceMeta{"w_1", "n", Patch<std::string>::set(""), true, 4294967295u, false},
         R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w_1","name":"n","group_id":"","unread":true,"order":4294967295,"pinned":false}})"},
        {cmd::CreateGroup{"", "#ff0000"},
         R"({"cmd":"create_group","args":{"name":"","color":"#ff0000"}})"},
        {cmd::SetGroup{"g_1", std::nullopt, std::nullopt, std::nullopt},
         R"({"cmd":"set_group","args":{"group_id":"g_1"}})"},
        {cmd::SetGroup{"g_1", "a", "b", 2},
         R"({"cmd":"set_group","args":{"group_id":"g_1","name":"a","color":"b","order":2}})"},
        {cmd::DeleteGroup{"g_1"}, R"({"cmd":"delete_group","args":{"group_id":"g_1"}})"},
        {cmd::SetState{"s_1", SurfaceState::Done},
         R"({"cmd":"set_state","args":{"surface_id":"s_1","state":"done"}})"},
        {cmd::EventLog{}, R"({"cmd":"event_log","args":{}})"},
        {cmd::EventLog{0}, R"({"cmd":"event_log","args":{"limit":0}})"},
        {cmd::MarkRead{MarkReadTarget{mark::Ids{{3, 7}}}},
         R"({"cmd":"mark_read","args":{"target":{"target":"ids","value":[3,7]}}})"},
        {cmd::MarkRead{MarkReadTarget{mark::All{}}},
         R"({"cmd":"mark_read","args":{"target":{"target":"all"}}})"},
        {cmd::ClearEvents{}, R"({"cmd":"clear_events"})"},
        {cmd::SetZoom{"w_1", std::nullopt}, R"({"cmd":"set_zoom","args":{"workspace_id":"w_1"}})"},
        {cmd::SetZoom{"w_1", "s_2"},
         R"({"cmd":"set_zoom","args":{"workspace_id":"w_1","surface_id":"s_2"}})"},
        {cmd::Health{}, R"({"cmd":"health"})"},
        {cmd::WhichAgents{{}}, R"({"cmd":"which_agents","args":{"candidates":[]}})"},
        {cmd::WhichAgents{{"claude", "", "claude"}},
         R"({"cmd":"which_agents","args":{"candidates":["claude","","claude"]}})"},
        {cmd::Status{}, R"({"cmd":"status"})"},
        {cmd::Shutdown{}, R"({"cmd":"shutdown"})"},
        {cmd::GetConfig{}, R"({"cmd":"get_config"})"},
        {cmd::SetConfig{}, R"({"cmd":"set_config","args":{}})"},
        {cmd::SetConfig{"/bin/zsh", "Mono", 65535, "light", "red"},
         R"({"cmd":"set_config","args":{"default_shell":"/bin/zsh","font_family":"Mono","font_size":65535,"theme":"light","accent":"red"}})"},
    };
    return g;
}

}  // namespace

TEST(Requests, EveryCommandHasItsExactTextAndReadsBack) {
    // One flag for each alternative of Cmd, indices 0 to 28. A new command needs this number
    // raised together with a new row in commands(): operator[] does not check its index, so a row
    // beyond the end would write outside the vector.
    std::vector<bool> covered(29);
    for (const auto& g : commands()) {
        covered[g.cmd.index()] = true;
        EXPECT_EQ(to_compact(g.cmd), g.text);
        Envelope env = Req{42, g.cmd};
        std::string body = encode_envelope(env);
        EXPECT_EQ(body, std::string(R"({"kind":"req","id":42,"cmd":)") + g.text + "}");
        auto back = decode_envelope(body);
        // The result is dereferenced next, which needs a successful decode, hence ASSERT instead
        // of EXPECT.
        ASSERT_TRUE(back) << g.text << ": " << back.error;
        // Comparing whole envelopes also covers the id and the arguments whose keys were left out:
        // they must come back as the same empty value.
        EXPECT_EQ(*back, env) << g.text;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "command " << i;
}

// A command is a tag and its content, given as an object with `cmd` and `args` in either order or
// as the array [tag, args]. An array with one element too few or too many is a length error. The
// command health, which has no arguments, accepts a missing or null `args` but refuses {}, while
// set_config needs `args` even though nothing inside it is required.
TEST(Requests, UnionReadingTable) {
    // The names stand in index order, counted from 0, so the list also explains the numbers in the
    // rows: 15 is create_group, 23 is health, 25 is status and 29 is one past set_config.
    const char* all29 =
        "one of `open`, `new_surface`, `input`, `resize`, `attach`, `detach`, `focus`, `close`, "
        "`split_surface`, `set_ratios`, `move_surface`, `apply_preset`, `restart_surface`, "
        "`close_workspace`, `set_workspace_meta`, `create_group`, `set_group`, `delete_group`, "
        "`set_state`, `event_log`, `mark_read`, `clear_events`, `set_zoom`, `health`, "
        "`which_agents`, `status`, `shutdown`, `get_config`, `set_config`";
    // An integer tag works only in the array form: [23,null] is health, but {"cmd":23} is refused.
    // The object form takes a string or a map with one key, so {"cmd":{"health":null}} is
    // accepted; the array form refuses that map. Names match exactly, with neither case folding
    // nor trimming. A repeated `cmd` or `args` fails even when both copies are the same, whereas
    // an unknown key such as `x` is passed over.
    struct Case {
        const char* cmd;
        std::string error;
    } cases[] = {
        {R"({"cmd":"health"})", "ok"},
        {R"({"cmd":"health","args":null})", "ok"},
        {R"({"args":null,"cmd":"health"})", "ok"},
        {R"({"cmd":"health","args":{}})", "invalid type: map, expected unit variant Cmd::Health"},
        {R"({"cmd":"set_config","args":{}})", "ok"},
        {R"({"cmd":"set_config"})", "missing field `args`"},
        {R"({"cmd":"attach"})", "missing field `args`"},
        {R"({"args":{"surface_id":"s_1"},"cmd":"attach"})", "ok"},
        {R"({"args":{"surface_id":"s_1"}})", "missing field `cmd`"},
        {R"({"cmd":"status","x":1,"cmd":"status"})", "duplicate field `cmd`"},
        {R"({"args":null,"args":null,"cmd":"status"})", "duplicate field `args`"},
        {R"({"cmd":"attach","args":{"surface_id":"s"},"args":{}})", "duplicate field `args`"},
        {R"({"cmd":"attach","args":{"surface_id":"s"},"cmd":"attach"})", "duplicate field `cmd`"},
        {R"({"x":1})", "missing field `cmd`"},
        {R"({})", "missing field `cmd`"},
        {R"({"cmd":"Status"})", std::string("unknown variant `Status`, expected ") + all29},
        {R"({"cmd":" status"})", std::string("unknown variant ` status`, expected ") + all29},
        {R"({"cmd":"output"})", std::string("unknown variant `output`, expected ") + all29},
        {R"({"cmd":23})", "invalid type: integer `23`, expected string or map"},
        {R"({"cmd":25})", "invalid type: integer `25`, expected string or map"},
        {R"({"cmd":null})", "invalid type: null, expected string or map"},
        {R"([23,null])", "ok"},
        {R"([25,null])", "ok"},
        {R"([15,{"name":"a","color":"b"}])", "ok"},
        {R"([29,null])", "invalid value: integer `29`, expected variant index 0 <= i < 29"},
        {R"([-1,null])", "invalid type: integer `-1`, expected variant identifier"},
        {R"([{"health":null},null])", "invalid type: map, expected variant identifier"},
        {R"({"cmd":{"health":null}})", "ok"},
        {R"({"cmd":{"health":{}}})", "ok"},
        {R"({"cmd":{"health":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"cmd":{}})", "invalid value: map, expected map with a single key"},
        {R"(["health"])", "invalid length 1, expected adjacently tagged enum Cmd"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Cmd"},
        {R"(["health",null,0])", "invalid length 3, expected 2 elements in sequence"},
        {R"("status")", "invalid type: string \"status\", expected adjacently tagged enum Cmd"},
        {R"({"cmd":"attach","args":["s_1"]})",
         "invalid type: sequence, expected struct variant Cmd::Attach"},
        {R"({"cmd":"close_workspace","args":["w_1"]})",
         "invalid type: sequence, expected struct variant Cmd::CloseWorkspace"},
        {R"({"cmd":"open","args":null})", "invalid type: null, expected struct variant Cmd::Open"},
    };
    for (const auto& c : cases) EXPECT_EQ(req(c.cmd), c.error) << c.cmd;
}

// The `args` of a command must be a map, so [] is refused for event_log. A preset slot is looser
// and may be an array: the row with three elements fails on its length, not on its type. An enum
// such as `dir` takes its exact name, but no index.
TEST(Requests, ArgumentRecordsTable) {
    // Missing fields are reported one at a time in a fixed order: new_surface with {} names
    // workspace_id, then cols once that is given, then rows. Unknown keys are ignored, so
    // `Surface_id` shows up as a missing `surface_id`. Null may stand for the optional `command`
    // but not for the `args` list, which is either absent or a sequence.
    struct Case {
        const char* cmd;
        // A number of the wrong form is an invalid type, and one out of range an invalid value.
        // For u16, 80.0 is refused though it is whole, and 65536 is one past the limit of 65535.
        // For u32, 4294967296 is 2^32, again one too many.
        const char* error;
    } cases[] = {
        // surface commands
        {R"({"cmd":"new_surface","args":{}})", "missing field `workspace_id`"},
        {R"({"cmd":"new_surface","args":{"workspace_id":"w"}})", "missing field `cols`"},
        {R"({"cmd":"new_surface","args":{"workspace_id":"w","cols":1}})", "missing field `rows`"},
        {R"({"cmd":"new_surface","args":{"workspace_id":"w","cols":1,"rows":1,"command":null,"args":[]}})",
         "ok"},
        {R"({"cmd":"new_surface","args":{"workspace_id":"w","cols":1,"rows":1,"args":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"cmd":"new_surface","args":{"workspace_id":"w","cols":1,"rows":1,"args":["a",1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"cmd":"resize","args":{"rows":1,"cols":2,"surface_id":"s"}})", "ok"},
        {R"({"cmd":"resize","args":{"surface_id":"s","cols":80.0,"rows":1}})",
         "invalid type: floating point `80.0`, expected u16"},
        {R"({"cmd":"attach","args":{}})", "missing field `surface_id`"},
        {R"({"cmd":"attach","args":{"Surface_id":"s"}})", "missing field `surface_id`"},
        {R"({"cmd":"attach","args":{"surface_id":5}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"cmd":"attach","args":{"surface_id":""}})", "ok"},
        {R"({"cmd":"input","args":{"surface_id":"s","bytes":""}})", "ok"},
        {R"({"cmd":"input","args":{"surface_id":"s","bytes":"aGk"}})",
         "ok"},  // checked by the daemon
        {R"({"cmd":"set_state","args":{"surface_id":"s"}})", "missing field `state`"},
        {R"({"cmd":"set_state","args":{"surface_id":"s","state":"busy"}})",
         "unknown variant `busy`, expected one of `work`, `wait`, `done`, `error`, `idle`"},
        // workspace and layout commands
        {R"({"cmd":"open","args":{"path":"/a","path":"/a"}})", "duplicate field `path`"},
        {R"({"cmd":"split_surface","args":{"surface_id":"s","dir":"Right"}})",
         "unknown variant `Right`, expected `right` or `down`"},
        {R"({"cmd":"split_surface","args":{"surface_id":"s","dir":0}})",
         "invalid type: integer `0`, expected string or map"},
        {R"({"cmd":"split_surface","args":{"surface_id":"s"}})", "missing field `dir`"},
        {R"({"cmd":"set_ratios","args":{"workspace_id":"w","node_path":[-1],"ratios":[]}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"set_ratios","args":{"workspace_id":"w","node_path":[4294967296],"ratios":[]}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"set_ratios","args":{"workspace_id":"w","node_path":[1.0],"ratios":[]}})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"cmd":"set_ratios","args":{"workspace_id":"w","node_path":[]}})",
         "missing field `ratios`"},
        {R"({"cmd":"move_surface","args":{}})", "missing field `surface_id`"},
        {R"({"cmd":"move_surface","args":{"surface_id":"s"}})",
         "missing field `target_surface_id`"},
        {R"({"cmd":"move_surface","args":{"surface_id":"s","target_surface_id":"t","edge":"down"}})",
         "unknown variant `down`, expected one of `left`, `right`, `top`, `bottom`"},
        {R"({"cmd":"apply_preset","args":{"workspace_id":"w","preset_id":"1"}})",
         "missing field `slots`"},
        {R"({"cmd":"apply_preset","args":{"workspace_id":"w","slots":[]}})",
         "missing field `preset_id`"},
        {R"({"cmd":"apply_preset","args":{"workspace_id":"w","preset_id":"1","slots":[["zsh",[],"x"]]}})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"cmd":"close_workspace","args":{"workspace_id":"w_1","extra":[1,{}]}})", "ok"},
        {R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w","group_id":null,"group_id":null}})",
         "duplicate field `group_id`"},
        {R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w","name":5}})",
         "invalid type: integer `5`, expected a string"},
        // groups, events, agents, settings
        {R"({"cmd":"create_group","args":{}})", "missing field `name`"},
        {R"({"cmd":"create_group","args":{"name":"a"}})", "missing field `color`"},
        {R"({"cmd":"create_group","args":{"name":null,"color":"b"}})",
         "invalid type: null, expected a string"},
        {R"({"cmd":"set_group","args":{"name":"a"}})", "missing field `group_id`"},
        {R"({"cmd":"event_log","args":{"limit":1,"limit":1}})", "duplicate field `limit`"},
        {R"({"cmd":"event_log","args":[]})",
         "invalid type: sequence, expected struct variant Cmd::EventLog"},
        {R"({"cmd":"mark_read","args":{"target":"all"}})",
         "invalid type: string \"all\", expected adjacently tagged enum MarkReadTarget"},
        {R"({"cmd":"mark_read","args":{}})", "missing field `target`"},
        {R"({"cmd":"which_agents","args":{}})", "missing field `candidates`"},
        {R"({"cmd":"which_agents","args":{"candidates":[null]}})",
         "invalid type: null, expected a string"},
        {R"({"cmd":"set_config","args":{"font_size":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"cmd":"set_config","args":{"font_size":12.5}})",
         "invalid type: floating point `12.5`, expected u16"},
        {R"({"cmd":"set_config","args":{"font_size":-1}})",
         "invalid value: integer `-1`, expected u16"},
    };
    // req returns a std::string, so this compares characters and not the addresses of the
    // literals.
    for (const auto& c : cases) EXPECT_EQ(req(c.cmd), c.error) << c.cmd;
}

// For a plain optional, null means the same as a missing key. For `group_id` the three cases stay
// apart: missing keeps the group, null clears it and a string sets it, even an empty one. Treating
// null as missing there would lose the request to clear.
TEST(Requests, NullsAndAbsenceOfOptionalArguments) {
    auto read = [](const char* args_json, const char* name) {
        auto env = decode_envelope(std::string(R"({"kind":"req","id":1,"cmd":{"cmd":")") + name +
                                   R"(","args":)" + args_json + "}}");
        // EXPECT is needed here: ASSERT contains a plain return, which does not compile in a
        // lambda that returns a value.
        EXPECT_TRUE(env) << args_json << ": " << env.error;
        // After a failed decode the default Cmd lets the lambda return; std::get below then
        // throws, because it asks for another alternative.
        return env ? std::get<Req>(*env).cmd : Cmd{};
    };
    auto meta = std::get<cmd::SetWorkspaceMeta>(
        read(R"({"workspace_id":"w","name":null,"unread":null,"order":null,"pinned":null})",
             "set_workspace_meta"));
    // The conditions test presence, not value: an `unread` holding false would still fail this
    // line.
    EXPECT_FALSE(meta.name || meta.unread || meta.order || meta.pinned);
    EXPECT_TRUE(meta.group_id.is_keep());
    // Writing does not give the input back: the keys that were null are left out, and so is
    // group_id in its keep state.
    EXPECT_EQ(to_compact(Cmd{meta}), R"({"cmd":"set_workspace_meta","args":{"workspace_id":"w"}})");
    auto cleared = std::get<cmd::SetWorkspaceMeta>(
        read(R"({"workspace_id":"w","group_id":null})", "set_workspace_meta"));
    EXPECT_TRUE(cleared.group_id.is_clear());
    auto empty_group = std::get<cmd::SetWorkspaceMeta>(
        read(R"({"workspace_id":"w","group_id":""})", "set_workspace_meta"));
    EXPECT_TRUE(empty_group.group_id.is_set());
    EXPECT_EQ(empty_group.group_id.value, "");
    auto log = std::get<cmd::EventLog>(read(R"({"limit":null})", "event_log"));
    EXPECT_FALSE(log.limit);
    auto zoom =
        std::get<cmd::SetZoom>(read(R"({"workspace_id":"w","surface_id":null})", "set_zoom"));
    EXPECT_FALSE(zoom.surface_id);
    // Whole numbers are accepted in a list of floats, though the reverse fails: `node_path`
    // refuses 1.0 in the table above.
    auto ratios = std::get<cmd::SetRatios>(
        read(R"({"workspace_id":"w","node_path":[],"ratios":[1,2]})", "set_ratios"));
    // The outer parentheses keep the comma inside the braces from being taken as a separator
    // between macro arguments.
    EXPECT_EQ(ratios.ratios, (std::vector<float>{1.0f, 2.0f}));
}

// ---- events --------------------------------------------------------------------------------

TEST(Events, EveryEventHasItsExactTextAndReadsBack) {
    WorkspaceView v;
    v.id = "w_1";
    v.path = "/p";
    v.name = "p";
    v.surfaces["s_1"] = SurfaceView{SurfaceSpec{"zsh", {}, "/p", std::nullopt, 80, 24, false}, true,
                                    SurfaceState::Work};
    // Output bytes travel as an array of numbers, not as the string that the input command
    // carries, and `lost` is written only when true. A missing layout is written as null instead
    // of being left out. The largest 64-bit id must keep its digits: through a double,
    // 18446744073709551615 would become 18446744073709551616.
    struct G {
        Evt e;
        const char* data;  // the text after "evt"
    } golden[] = {
        {evt::Output{"s_1", {0, 27, 255}},
         R"("output","data":{"surface_id":"s_1","bytes":[0,27,255]})"},
        {evt::Output{"s_1", {}}, R"("output","data":{"surface_id":"s_1","bytes":[]})"},
        {evt::Output{"s_1", {}, true},
         R"("output","data":{"surface_id":"s_1","bytes":[],"lost":true})"},
        {evt::Exit{"s_1", -1}, R"("exit","data":{"surface_id":"s_1","code":-1})"},
        {evt::SurfaceCreated{"s_1", "w_1"},
         R"("surface_created","data":{"surface_id":"s_1","workspace_id":"w_1"})"},
        {evt::SurfaceClosed{"s_1"}, R"("surface_closed","data":{"surface_id":"s_1"})"},
        {evt::LayoutChanged{"w_1", std::nullopt},
         R"("layout_changed","data":{"workspace_id":"w_1","layout":null})"},
        {evt::LayoutChanged{"w_1", LayoutNode::leaf("s_1")},
         R"("layout_changed","data":{"workspace_id":"w_1","layout":{"leaf":{"surface_id":"s_1"}}})"},
        {evt::WorkspaceChanged{v},
         R"("workspace_changed","data":{"workspace":{"id":"w_1","path":"/p","name":"p","group_id":null,"order":0,"unread":false,"pinned":false,"layout":null,"zoomed":null,"surfaces":{"s_1":{"spec":{"command":"zsh","args":[],"cwd":"/p","agent_label":null,"cols":80,"rows":24,"autostart":false},"running":true,"state":"work"}}}})"},
        {evt::WorkspaceClosed{"w_1"}, R"("workspace_closed","data":{"workspace_id":"w_1"})"},
        {evt::GroupsChanged{{Group{"g_1", "a", "red", 0}}},
         R"("groups_changed","data":{"groups":[{"id":"g_1","name":"a","color":"red","order":0}]})"},
        {evt::SurfaceRestarted{"s_1"}, R"("surface_restarted","data":{"surface_id":"s_1"})"},
        {evt::State{"s_1", SurfaceState::Done},
         R"("state","data":{"surface_id":"s_1","state":"done"})"},
        {evt::Event{EventRecord{1, "s_1", "w_1", "p", std::nullopt, EventKind::Error, 5, false}},
         R"("event","data":{"record":{"id":1,"surface_id":"s_1","workspace_id":"w_1","workspace_name":"p","kind":"error","ts":5,"read":false}})"},
        {evt::EventsRead{{1, 18446744073709551615ull}},
         R"("events_read","data":{"ids":[1,18446744073709551615]})"},
        {evt::EventsCleared{}, R"("events_cleared")"},
        {evt::ConfigChanged{ConfigView{"/bin/zsh", "F", 13, "dark", "blue"}},
         R"("config_changed","data":{"config":{"default_shell":"/bin/zsh","font_family":"F","font_size":13,"theme":"dark","accent":"blue"}})"},
    };
    // As for the commands, one flag per alternative, here with indices 0 to 13: raise the number
    // when adding an event, or its row would write past the end.
    std::vector<bool> covered(14);
    for (const auto& g : golden) {
        covered[g.e.index()] = true;
        std::string body = encode_envelope(Envelope{g.e});
        // An event's `evt` and `data` sit beside `kind` in the same object, unlike a request's
        // command, which is nested.
        EXPECT_EQ(body, std::string(R"({"kind":"evt","evt":)") + g.data + "}");
        // event_payload gives the same text without the `kind` key, which is why each row starts
        // at the tag's value and serves both checks.
        EXPECT_EQ(event_payload(g.e), std::string(R"({"evt":)") + g.data + "}");
        auto back = decode_envelope(body);
        ASSERT_TRUE(back) << body << ": " << back.error;
        EXPECT_EQ(std::get<Evt>(*back), g.e) << body;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "event " << i;
}

TEST(Events, UnionReadingTable) {
    auto evt = [](const std::string& fields) { return decode(R"({"kind":"evt",)" + fields + "}"); };
    // In array form the envelope is flat too: "evt" comes first, then the event's tag and data as
    // the next elements.
    auto arr = [](const std::string& rest) { return decode(R"(["evt",)" + rest + "]"); };
    const char* all14 =
        "one of `output`, `exit`, `surface_created`, `surface_closed`, `layout_changed`, "
        "`workspace_changed`, `workspace_closed`, `groups_changed`, `surface_restarted`, `state`, "
        "`event`, `events_read`, `events_cleared`, `config_changed`";
    // With nothing to carry, events_cleared takes a missing or null `data` but not {}, the same
    // rule that health follows among the commands.
    EXPECT_EQ(evt(R"("evt":"events_cleared")"), "ok");
    EXPECT_EQ(evt(R"("evt":"events_cleared","data":null)"), "ok");
    EXPECT_EQ(evt(R"("evt":"events_cleared","data":{})"),
              "invalid type: map, expected unit variant Evt::EventsCleared");
    EXPECT_EQ(arr(R"("events_cleared",null)"), "ok");
    // The length counts from after "evt": the array has two elements, but the event itself sees
    // one.
    EXPECT_EQ(arr(R"("events_cleared")"), "invalid length 1, expected adjacently tagged enum Evt");
    EXPECT_EQ(evt(R"("evt":"layout_changed","data":{"workspace_id":"w"})"), "ok");
    // `data` comes before its tag here, so its content has to be held until the event is known.
    EXPECT_EQ(evt(R"("data":{"surface_id":"s","bytes":[1]},"id":4,"evt":"output")"), "ok");
    EXPECT_EQ(evt(R"("evt":"output","data":{})"), "missing field `surface_id`");
    EXPECT_EQ(evt(R"("evt":"output","data":{"surface_id":"s","bytes":"AAE="})"),
              "invalid type: string \"AAE=\", expected a sequence");
    // A byte has to be an integer from 0 to 255: 256 and -1 are invalid values, while 1.5 is an
    // invalid type.
    EXPECT_EQ(evt(R"("evt":"output","data":{"surface_id":"s","bytes":[256]})"),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(evt(R"("evt":"output","data":{"surface_id":"s","bytes":[-1]})"),
              "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(evt(R"("evt":"output","data":{"surface_id":"s","bytes":[1.5]})"),
              "invalid type: floating point `1.5`, expected u8");
    // This is 2^31, one past the largest i32. A negative code is fine, as the golden row with -1
    // shows.
    EXPECT_EQ(evt(R"("evt":"exit","data":{"surface_id":"s","code":2147483648})"),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(evt(R"("evt":"exit")"), "missing field `data`");
    EXPECT_EQ(evt(R"("data":null)"), "missing field `evt`");
    EXPECT_EQ(evt(R"("x":1)"), "missing field `evt`");
    // The repeated tag is reported before the missing `data`, which this text lacks as well.
    EXPECT_EQ(evt(R"("evt":"state","evt":"state")"), "duplicate field `evt`");
    EXPECT_EQ(evt(R"("data":{},"data":{})"), "duplicate field `data`");
    EXPECT_EQ(evt(R"("evt":"Output")"), std::string("unknown variant `Output`, expected ") + all14);
    EXPECT_EQ(evt(R"("evt":"surface-closed")"),
              std::string("unknown variant `surface-closed`, expected ") + all14);
    // As with the commands, an index is refused in the object form but accepted in the array form:
    // 0 is output below, and 14 is one past config_changed.
    EXPECT_EQ(evt(R"("evt":0)"), "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(arr(R"(0,{"surface_id":"s","bytes":[]})"), "ok");
    EXPECT_EQ(arr(R"(14,null)"), "invalid value: integer `14`, expected variant index 0 <= i < 14");
    EXPECT_EQ(arr(R"("state",{"surface_id":"s","state":"idle"},1)"),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(evt(R"("evt":"surface_closed","data":["s"])"),
              "invalid type: sequence, expected struct variant Evt::SurfaceClosed");
    EXPECT_EQ(evt(R"("evt":"state","data":{"surface_id":"s","state":"idle","extra":[{}]})"), "ok");
}

// ---- envelope ----------------------------------------------------------------------------------

TEST(Envelopes, ResponsesAndTheirOmittedKeys) {
    // A response without data or error has neither key, so a reader cannot rely on `data` being
    // there.
    EXPECT_EQ(encode_envelope(Envelope{Res::success(7)}), R"({"kind":"res","id":7,"ok":true})");
    EXPECT_EQ(encode_envelope(Envelope{Res::failure(8, "NOT_FOUND", "surface")}),
              R"({"kind":"res","id":8,"ok":false,"error":{"code":"NOT_FOUND","msg":"surface"}})");
    // The keys are given with workspace_id first, yet the text below has `a` first: a value tree
    // sorts its keys, while the envelope's own keys keep their fixed order of kind, id, ok, data.
    Json data = {{"workspace_id", "w_1"}, {"a", {1.5, nullptr, true}}};
    EXPECT_EQ(
        encode_envelope(Envelope{Res::success(9, data)}),
        R"({"kind":"res","id":9,"ok":true,"data":{"a":[1.5,null,true],"workspace_id":"w_1"}})");
    EXPECT_EQ(encode_envelope(Envelope{Req{0, cmd::Health{}}}),
              R"({"kind":"req","id":0,"cmd":{"cmd":"health"}})");
    // The top id is 2^64 - 1, which a double cannot hold; passing ids through floating point would
    // change it.
    auto max =
        decode_envelope(encode_envelope(Envelope{Req{18446744073709551615ull, cmd::Status{}}}));
    ASSERT_TRUE(max);
    EXPECT_EQ(std::get<Req>(*max).id, std::numeric_limits<std::uint64_t>::max());
    HealthReply h{"0.1.3", "", 42, 1700000000000};
    // Keys come out sorted because to_value builds a tree; the empty `build` is still written.
    EXPECT_EQ(to_value(h).dump(),
              R"({"build":"","pid":42,"started_at_ms":1700000000000,"version":"0.1.3"})");
    AttachReply stopped{"", 0, 0, std::nullopt, std::nullopt, true};
    EXPECT_EQ(to_value(stopped).dump(), R"({"cols":0,"rows":0,"snapshot":"","stopped":true})");
}

// The array form lists the values of a response in the order kind, id, ok, data, error. The last
// two may be left out, so ["res",7,true] is accepted and ["res",7] is not. The lengths in the
// messages leave out `kind`: ["res",7,true,null,null,1] counts as 5 against the 4 fields of a
// response.
TEST(Envelopes, ReadingTable) {
    // Unlike a command's tag, `kind` has to be a name: 1 is refused even as the first array
    // element. A `kind` nested inside an unknown key's value is no duplicate. Missing fields are
    // reported in order, so {"kind":"req"} names `id` and not `cmd`. An error body may be a map in
    // either key order or an array of two, but ["c"] is too short.
    struct Case {
        const char* body;
        // Null marks a row whose message is left open, so that it just has to fail. This is the
        // row with id 2^64, one past the largest u64.
        const char* error;
    } cases[] = {
        {R"({"id":1,"cmd":{"cmd":"status"},"kind":"req"})", "ok"},
        {R"({"kind":"req","id":1,"cmd":{"cmd":"status"},"extra":{"kind":1}})", "ok"},
        {R"({"kind":"res","id":7,"ok":true,"data":null,"error":null})", "ok"},
        {R"(["res",7,true])", "ok"},
        {R"(["res",7,true,{"a":1},{"code":"X","msg":"m"}])", "ok"},
        {R"(["res",7,false,null,["X","m"]])", "ok"},
        {R"(["res",7,true,null,null,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["res",7])", "invalid length 1, expected struct variant Envelope::Res with 4 elements"},
        {R"(["req",1,["status",null]])", "ok"},
        {R"(["req",1])", "invalid length 1, expected struct variant Envelope::Req with 2 elements"},
        {R"(["req",1,["status",null],2])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["evt","state",{"surface_id":"s","state":"done"}])", "ok"},
        {R"([])", "missing field `kind`"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"req","cmd":{"cmd":"status"}})", "missing field `id`"},
        {R"({"kind":"req"})", "missing field `id`"},
        {R"({"kind":"req","id":1})", "missing field `cmd`"},
        {R"({"kind":"res"})", "missing field `id`"},
        {R"({"kind":"res","id":1})", "missing field `ok`"},
        {R"({"kind":"res","id":1,"ok":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"res","id":1,"ok":false,"error":{"msg":"m","code":"c"}})", "ok"},
        {R"({"kind":"res","id":1,"ok":false,"error":{"msg":"m"}})", "missing field `code`"},
        {R"({"kind":"res","id":1,"ok":false,"error":"m"})",
         "invalid type: string \"m\", expected struct ErrorBody"},
        {R"({"kind":"res","id":1,"ok":false,"error":["c"]})",
         "invalid length 1, expected struct ErrorBody with 2 elements"},
        {R"({"kind":"res","id":1,"id":1,"ok":true})", "duplicate field `id`"},
        {R"({"id":1})", "missing field `kind`"},
        {R"({"kind":"req","kind":"req","id":1,"cmd":{"cmd":"status"}})", "duplicate field `kind`"},
        {R"({"kind":"rsp"})", "unknown variant `rsp`, expected one of `req`, `res`, `evt`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"req","id":-1,"cmd":{"cmd":"status"}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"req","id":18446744073709551616,"cmd":{"cmd":"status"}})",
         nullptr},  // beyond 64 bits
        {R"("req")", "invalid type: string \"req\", expected internally tagged enum Envelope"},
        {R"(null)", "invalid type: null, expected internally tagged enum Envelope"},
    };
    for (const auto& c : cases) {
        // Null must be caught first, because comparing a std::string with a null const char* is
        // undefined.
        if (c.error) {
            EXPECT_EQ(decode(c.body), c.error) << c.body;
        } else {
            EXPECT_NE(decode(c.body), "ok") << c.body;
        }
    }
    // decode() reports just "ok", so this looks at the values behind a shortened array: data
    // defaults to null and error to absent.
    auto res = decode_envelope(R"(["res",7,true])");
    ASSERT_TRUE(res);
    const Res& r = std::get<Res>(*res);
    EXPECT_EQ(r.id, 7u);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.data.is_null());
    EXPECT_FALSE(r.error);
}

TEST(Envelopes, DataKeepsTheLaterDuplicateAndSortsKeys) {
    // Inside a response's `data` a repeated key is no error, as it is for the envelope's own `id`:
    // the later value replaces the earlier one. Here b is first 1 and then 3, so the tree ends up
    // with b = 3, and sorting puts a in front of it.
    auto env = decode_envelope(R"({"kind":"res","id":1,"ok":true,"data":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(env);
    EXPECT_EQ(encode_envelope(*env), R"({"kind":"res","id":1,"ok":true,"data":{"a":2,"b":3}})");
}
