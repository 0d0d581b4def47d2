// The shared records: their three written forms and what their readers refuse.
#include <gtest/gtest.h>

#include "vornish/proto/wire.hpp"

using namespace vornish::proto;

namespace {

// "ok", or the reader's failure text.
template <class T>
std::string rd(std::string_view text, Setting s = Setting::Buffered) {
    // The setting matters to callers: the same text can read under Buffered and fail under Text,
    // or fail with other words, so tests that depend on it pass it explicitly.
    auto r = from_text<T>(text, s);
    return r ? "ok" : r.error;
}

// Reads by way of a parsed Json value instead of straight from text. The parse runs before the
// reader, so what comes back here is the reader's verdict on an already built value, which can be
// worded differently from rd's for the same text.
template <class T>
std::string rv(std::string_view text) {
    auto r = from_value<T>(Json::parse(text));
    return r ? "ok" : r.error;
}

// Reads a value the test needs for further checks. A failed read is recorded but does not stop the
// test: the caller then gets a default T, so T must be default constructible and callers that
// index into the result need their own guard.
template <class T>
T must(std::string_view text, Setting s = Setting::Buffered) {
    auto r = from_text<T>(text, s);
    EXPECT_TRUE(r) << text << ": " << r.error;
    return r ? *r : T{};
}

// The fields are set by position: command, args, cwd, agent_label, cols, rows, autostart.
// Autostart and the label are given here, unlike in the second surface of workspace(), so between
// them the two cover both states.
SurfaceSpec spec() {
    return SurfaceSpec{"zsh", {"-l"}, "/home/u", std::string("claude"), 80, 24, true};
}

// A workspace with its optional fields all filled in, so a round trip that drops one shows up as a
// difference. Only pinned keeps its default of false.
Workspace workspace() {
    Workspace w;
    w.id = "w_1";
    w.path = "/home/u/p";
    w.name = "p";
    w.group_id = "g_2";
    w.order = 3;
    w.unread = true;
    // 0.5 is exact in a float, so the ratios print as 0.5 both in the text forms and after
    // widening in a Json value.
    w.layout = LayoutNode::split(Orient::V, {0.5f, 0.5f},
                                 {LayoutNode::leaf("s_10"), LayoutNode::leaf("s_2")});
    // The ids s_10 and s_2 are picked up again by the written-form test, where s_10 comes first
    // because keys compare as text and '1' sorts before '2'.
    w.zoomed = "s_2";
    w.surfaces["s_10"] = spec();
    w.surfaces["s_2"] = SurfaceSpec{"ls", {}, "/", std::nullopt, 1, 1, false};
    return w;
}

}  // namespace

// ---- record mapping rules ---------------------------------------------------------

TEST(RecordRules, KeysInAnyOrderAndUnknownKeysSkipped) {
    // The second text holds the same seven fields in reverse order, with an unknown key x in the
    // middle. Its nested array and object must be skipped whole, or the keys after it would be
    // misread.
    auto a = must<SurfaceSpec>(
        R"({"command":"ls","args":["-a"],"cwd":"/","agent_label":null,"cols":80,"rows":24,"autostart":true})");
    auto b = must<SurfaceSpec>(
        R"({"autostart":true,"rows":24,"x":{"deep":[1,{"y":null}]},"cols":80,"agent_label":null,"cwd":"/","args":["-a"],"command":"ls"})");
    EXPECT_EQ(a, b);
}

// Missing fields are reported in the order id, name, color, order, and only the first one is
// named: with just id given, the error is about name although color and order are absent too.
TEST(RecordRules, ReadingFailures) {
    // For order the u32 edge lies between 4294967295, which reads, and 4294967296, which does not.
    // A number written with a point or an exponent counts as floating point even when it is whole,
    // so 3.0 and 1e2 are refused, the latter quoted back as 100.0. An array that is too short
    // names the struct, while one that is too long states only the element count.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id":"g","name":"n","color":"c","order":1,"id":"g"})", "duplicate field `id`"},
        {R"({"id":"g","name":"n","x":1,"x":2,"color":"c","order":1})",
         "ok"},  // unknown keys may repeat
        {R"({"id":"g"})", "missing field `name`"},
        {R"({"id":"g","name":"n"})", "missing field `color`"},
        {R"({"id":"g","name":"n","color":"c"})", "missing field `order`"},
        {R"({"id":"g","name":"n","color":"c","order":4294967295})", "ok"},
        {R"({"id":"g","name":"n","color":"c","order":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"g","name":"n","color":"c","order":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id":"g","name":"n","color":"c","order":3.0})",
         "invalid type: floating point `3.0`, expected u32"},
        {R"({"id":"g","name":"n","color":"c","order":1e2})",
         "invalid type: floating point `100.0`, expected u32"},
        {R"({"id":"g","name":"n","color":"c","order":"1"})",
         "invalid type: string \"1\", expected u32"},
        {R"({"id":5,"name":"n","color":"c","order":1})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":null,"name":"n","color":"c","order":1})",
         "invalid type: null, expected a string"},
        {R"(["g","n","c",1])", "ok"},
        {R"(["g","n","c"])", "invalid length 3, expected struct Group with 4 elements"},
        {R"(["g","n","c",1,2])", "invalid length 5, expected 4 elements in sequence"},
        {R"("g")", "invalid type: string \"g\", expected struct Group"},
        {R"(7)", "invalid type: integer `7`, expected struct Group"},
    };
    // rd returns a std::string, so the comparison is by content and not by pointer. The JSON text
    // is printed on failure to tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(rd<Group>(c.json), c.error) << c.json;
}

// One text with a fifth element gives three different errors. Buffered and the value reader both
// count all 5 elements but word the expectation differently, while Text complains about what
// follows the fourth element and gives no count.
TEST(RecordRules, SurplusArrayElementsDifferBySetting) {
    const char* text = R"(["g","n","c",1,2])";
    EXPECT_EQ(rd<Group>(text, Setting::Buffered),
              "invalid length 5, expected 4 elements in sequence");
    EXPECT_EQ(rd<Group>(text, Setting::Text), "trailing characters");
    EXPECT_EQ(rv<Group>(text), "invalid length 5, expected fewer elements in array");
}

// The u16 cases go through a field of a real command, the rest through bare numbers. Each width is
// probed at its limit and one step beyond it.
TEST(RecordRules, IntegerWidths) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {"65535", "ok"},
        {"0", "ok"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"5.0", "invalid type: floating point `5.0`, expected u16"},
        {"80.5", "invalid type: floating point `80.5`, expected u16"},
        {"\"80\"", "invalid type: string \"80\", expected u16"},
        {"null", "invalid type: null, expected u16"},
    };
    for (const auto& c : cases) {
        // Splices the case in as the cols value, so the row 65536 becomes
        // {"surface_id":"s","cols":65536,"rows":1}. The string case carries its own quotes for
        // this reason.
        std::string text = std::string(R"({"surface_id":"s","cols":)") + c.json + R"(,"rows":1})";
        auto r = from_text<cmd::Resize>(text, Setting::Buffered);
        EXPECT_EQ(r ? "ok" : r.error, std::string(c.error)) << c.json;
    }
    // The i32 range is lopsided: -2147483648 reads, but its positive counterpart 2147483648 is
    // already one too many.
    EXPECT_EQ(rd<std::int32_t>("2147483647"), "ok");
    EXPECT_EQ(rd<std::int32_t>("-2147483648"), "ok");
    EXPECT_EQ(rd<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(rd<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32");
    // The largest u64 fits neither a signed 64-bit integer nor, exactly, a double, so this would
    // fail if the reader passed it through either of them.
    EXPECT_EQ(rd<std::uint64_t>("18446744073709551615"), "ok");
    EXPECT_EQ(rd<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
}

// Integers are accepted where a float is expected, though the reverse is refused for integer
// fields. The checks compare exactly, so each number must become the nearest float and not just a
// close one.
TEST(RecordRules, F32ReadsAnyNumberAsNearestFloat) {
    // 3.4028235e38 is slightly above the largest float, about 3.40282347e38, but nearer to it than
    // to the next step, so it rounds down to the maximum and stays finite.
    auto split = must<LayoutSplit>(
        R"({"orient":"h","ratios":[1,-2,0.1,3.4028235e38,-3.4028235e38,0.33333334],"children":[]})");
    // Stops the test if the read failed, because must would then have returned a default split and
    // the indexing below would run past its ratios.
    ASSERT_EQ(split.ratios.size(), 6u);
    EXPECT_EQ(split.ratios[0], 1.0f);
    EXPECT_EQ(split.ratios[1], -2.0f);
    EXPECT_EQ(split.ratios[2], 0.1f);
    EXPECT_EQ(split.ratios[3], std::numeric_limits<float>::max());
    EXPECT_EQ(split.ratios[4], -std::numeric_limits<float>::max());
    EXPECT_EQ(split.ratios[5], 1.0f / 3);
    // Null is no number here. This is why a ratio must never be written as null: the text could
    // not be read back.
    EXPECT_EQ(rd<LayoutSplit>(R"({"orient":"h","ratios":[0.5,null],"children":[]})"),
              "invalid type: null, expected f32");
}

// Beyond the float range, where an infinity would be written on as null: a
// socket message reads the signed infinity (its command then floors or refuses
// it), a file the largest float of that sign (so that saving it again never
// writes null), and a page value is refused.
TEST(RecordRules, F32BeyondTheRangeDependsOnWhereItIsRead) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    // The columns follow the three readers: message is text under Buffered, file is text under
    // Text, and page is the error from reading a Json value. The largest float is 2^128 - 2^104,
    // so the third row's number is 2^128 - 2^103, an exact tie that rounds to the even neighbour
    // 2^128 and so leaves the range.
    struct Case {
        const char* ratio;
        float message;
        float file;
        const char* page;
    } cases[] = {
        {"1e39", inf, big, "invalid value: floating point `1e+39`, expected f32"},
        {"-1e39", -inf, -big, "invalid value: floating point `-1e+39`, expected f32"},
        // Halfway between the largest float and 2^128 rounds away.
        {"340282356779733661637539395458142568448.0", inf, big,
         "invalid value: floating point `3.4028235677973366e+38`, expected f32"},
    };
    for (const auto& c : cases) {
        // Adds the ratio to any failure in this round of the loop, including those raised inside
        // must.
        SCOPED_TRACE(c.ratio);
        // The tested ratio is placed after a plain 0.5, so it is element 1 below. Reading it with
        // at() throws if a failed read left the list empty, instead of reading out of bounds.
        const std::string text =
            std::string(R"({"orient":"h","ratios":[0.5,)") + c.ratio + R"(],"children":[]})";
        EXPECT_EQ(must<LayoutSplit>(text, Setting::Buffered).ratios.at(1), c.message);
        EXPECT_EQ(rv<LayoutSplit>(text), c.page);
        const LayoutSplit file = must<LayoutSplit>(text, Setting::Text);
        EXPECT_EQ(file.ratios.at(1), c.file);
        // Writes the split that was read as a file back out. Nothing else in this record can be
        // null, so any null found would come from the clamped ratio.
        EXPECT_EQ(to_compact(file).find("null"), std::string::npos) << to_compact(file);
    }
}

// ---- enumerations ------------------------------------------------------------------

TEST(Enumerations, NamesAndTheirForms) {
    // A name may stand alone as a string or as the only key of an object whose value is empty.
    // Buffered takes both null and {} as that empty value, but Text takes only null. Names are
    // case sensitive, and an object with no key or with two is refused before any name is looked
    // at.
    struct Case {
        const char* json;
        Setting setting;
        const char* error;
    } cases[] = {
        {R"("error")", Setting::Buffered, "ok"},
        {R"({"done":null})", Setting::Buffered, "ok"},
        {R"({"done":{}})", Setting::Buffered, "ok"},
        {R"({"done":{}})", Setting::Text, "invalid type: map, expected unit"},
        {R"({"done":1})", Setting::Buffered, "invalid type: integer `1`, expected unit"},
        {R"("Work")", Setting::Buffered,
         "unknown variant `Work`, expected one of `work`, `wait`, `done`, `error`, `idle`"},
        {R"("")", Setting::Buffered,
         "unknown variant ``, expected one of `work`, `wait`, `done`, `error`, `idle`"},
        {R"({"busy":null})", Setting::Buffered,
         "unknown variant `busy`, expected one of `work`, `wait`, `done`, `error`, `idle`"},
        {R"(3)", Setting::Buffered, "invalid type: integer `3`, expected string or map"},
        {R"(null)", Setting::Buffered, "invalid type: null, expected string or map"},
        {R"({})", Setting::Buffered, "invalid value: map, expected map with a single key"},
        {R"({"done":null,"wait":null})", Setting::Buffered,
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) EXPECT_EQ(rd<SurfaceState>(c.json, c.setting), c.error) << c.json;
    EXPECT_EQ(*from_text<SurfaceState>(R"("idle")"), SurfaceState::Idle);
    // EventKind shares done, wait and error with SurfaceState but also has exit, so the two lists
    // of accepted names must be kept apart.
    EXPECT_EQ(*from_text<EventKind>(R"("exit")"), EventKind::Exit);
    EXPECT_EQ(rd<EventKind>(R"("Exit")"),
              "unknown variant `Exit`, expected one of `done`, `wait`, `error`, `exit`");
    // With two variants the error lists them joined by "or"; with three or more it says "one of"
    // and separates them with commas.
    EXPECT_EQ(rd<SplitDir>(R"("left")"), "unknown variant `left`, expected `right` or `down`");
    EXPECT_EQ(rd<Edge>(R"("down")"),
              "unknown variant `down`, expected one of `left`, `right`, `top`, `bottom`");
    EXPECT_EQ(rd<Orient>(R"("H")"), "unknown variant `H`, expected `h` or `v`");
    // The single-key form must also yield the right value, not merely be accepted.
    EXPECT_EQ(*from_text<Orient>(R"({"v":null})"), Orient::V);
}

// ---- workspaces and surfaces ------------------------------------------------------------

TEST(Workspaces, ThreeWrittenForms) {
    Workspace w = workspace();
    // The layout still names s_10 after this. Writing does not check leaves against the surfaces
    // map, so the expected text below has a leaf without a matching surface.
    w.surfaces.erase("s_10");
    // Compact text keeps the record's own field order, starting with id and path, and writes an
    // absent agent_label as null instead of leaving the key out.
    EXPECT_EQ(
        to_compact(w),
        R"({"id":"w_1","path":"/home/u/p","name":"p","group_id":"g_2","order":3,"unread":true,"pinned":false,)"
        R"("layout":{"split":{"orient":"v","ratios":[0.5,0.5],"children":[{"leaf":{"surface_id":"s_10"}},{"leaf":{"surface_id":"s_2"}}]}},)"
        R"("zoomed":"s_2","surfaces":{"s_2":{"command":"ls","args":[],"cwd":"/","agent_label":null,"cols":1,"rows":1,"autostart":false}}})");
    // Built by position, so the order of these entries must match the view's fields. Each surface
    // holds its spec, whether it runs, and its state. s_10 takes a fresh spec() because its entry
    // was erased from w above.
    WorkspaceView v{w.id,
                    w.path,
                    w.name,
                    w.group_id,
                    w.order,
                    w.unread,
                    w.pinned,
                    w.layout,
                    w.zoomed,
                    {{"s_10", {spec(), true, SurfaceState::Wait}},
                     {"s_2", {w.surfaces["s_2"], false, SurfaceState::Idle}}}};
    // A Json value dumps its keys in alphabetical order at every level, so group_id now precedes
    // id and children precedes orient, unlike the compact text of the same data.
    EXPECT_EQ(
        to_value(v).dump(),
        R"({"group_id":"g_2","id":"w_1","layout":{"split":{"children":[{"leaf":{"surface_id":"s_10"}},{"leaf":{"surface_id":"s_2"}}],"orient":"v","ratios":[0.5,0.5]}},)"
        R"("name":"p","order":3,"path":"/home/u/p","pinned":false,"surfaces":{)"
        R"("s_10":{"running":true,"spec":{"agent_label":"claude","args":["-l"],"autostart":true,"cols":80,"command":"zsh","cwd":"/home/u","rows":24},"state":"wait"},)"
        R"("s_2":{"running":false,"spec":{"agent_label":null,"args":[],"autostart":false,"cols":1,"command":"ls","cwd":"/","rows":1},"state":"idle"}},)"
        R"("unread":true,"zoomed":"s_2"})");
}

// The output of to_pretty is not compared letter by letter in these tests; it is checked by
// reading it back under Text and comparing the values.
TEST(Workspaces, RoundTripInEverySetting) {
    Workspace w = workspace();
    EXPECT_EQ(must<Workspace>(to_pretty(w), Setting::Text), w);
    EXPECT_EQ(must<Workspace>(to_compact(w), Setting::Buffered), w);
    // The counterpart to the full workspace: no group, layout or zoom and an empty surfaces map,
    // so the absent values must survive the trip as absent.
    WorkspaceView v{w.id,  w.path, w.name,       std::nullopt, 0,
                    false, true,   std::nullopt, std::nullopt, {}};
    EXPECT_EQ(must<WorkspaceView>(to_compact(v)), v);
}

// A record may leave out unread and gets false, while a view must state it. Both may leave out
// pinned, group_id, layout and zoomed.
TEST(Workspaces, PresenceDiffersBetweenRecordAndView) {
    const char* minimal = R"({"id":"w","path":"/","name":"n","order":0,"surfaces":{}})";
    auto w = must<Workspace>(minimal, Setting::Text);
    EXPECT_FALSE(w.unread);
    EXPECT_FALSE(w.pinned);
    EXPECT_FALSE(w.group_id || w.layout || w.zoomed);
    EXPECT_EQ(rd<WorkspaceView>(minimal), "missing field `unread`");
    // The same text with only unread added is enough for the view, which shows that unread was the
    // one thing lacking.
    EXPECT_EQ(rd<WorkspaceView>(
                  R"({"id":"w","path":"/","name":"n","order":0,"unread":false,"surfaces":{}})"),
              "ok");
    // Leaving a key out is not the same as giving null: unread may be absent but not null, while
    // the optional fields accept both. In the array form the reported length is the position of
    // the first element that has no default, not the number given. ["w","/","n"] has 3 elements,
    // but the absent group_id is filled in and order, at index 4, is what fails, hence "invalid
    // length 4".
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id":"w","path":"/","name":"n","surfaces":{}})", "missing field `order`"},
        {R"({"id":"w","path":"/","name":"n","order":0})", "missing field `surfaces`"},
        {R"({"path":"/","name":"n"})", "missing field `id`"},
        {R"({"id":"w","path":"/","name":"n","order":0,"surfaces":{},"unread":null})",
         "invalid type: null, expected a boolean"},
        {R"({"id":"w","path":"/","name":"n","order":0,"surfaces":{},"group_id":null,"layout":null,"zoomed":null})",
         "ok"},
        {R"({"id":"w","id":"w","path":"/","name":"n","order":0,"surfaces":{}})",
         "duplicate field `id`"},
        {R"({"id":"w","path":"/","name":"n","order":0,"surfaces":null})",
         "invalid type: null, expected a map"},
        {R"(["w","/","n",null,0,false,false,null,null])",
         "invalid length 9, expected struct Workspace with 10 elements"},
        {R"(["w","/","n"])", "invalid length 4, expected struct Workspace with 10 elements"},
        {R"(["w","/","n",null,0,false,false,null,null,{}])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(rd<Workspace>(c.json), c.error) << c.json;
    // The view's array form needs group_id and layout in place.
    EXPECT_EQ(rd<WorkspaceView>(R"(["w","/","n"])"),
              "invalid length 3, expected struct WorkspaceView with 10 elements");
}

// Surface ids are data and not field names, so a repeated one is no error as a repeated id field
// would be. The later entry replaces the earlier one, and the map ends with a single s_1.
TEST(Workspaces, SurfacesMapKeepsTheLaterDuplicate) {
    auto w = must<Workspace>(
        R"({"id":"w","path":"/","name":"n","order":0,"surfaces":{)"
        R"("s_1":{"command":"a","cwd":"/","cols":1,"rows":1},"s_1":{"command":"b","cwd":"/","cols":2,"rows":2}}})",
        Setting::Text);
    // Ends the test on a wrong size, since the lookup below would otherwise quietly insert an
    // empty s_1.
    ASSERT_EQ(w.surfaces.size(), 1u);
    EXPECT_EQ(w.surfaces["s_1"].command, "b");
}

TEST(Surfaces, SpecAndViewForms) {
    // Six of seven elements suffice because autostart, the last one, falls back to false.
    auto s = must<SurfaceSpec>(R"(["ls", [], "/tmp", null, 80, 24])");
    EXPECT_FALSE(s.autostart);
    // Only command is given. Args at index 1 has a default, so the failure falls on cwd at index 2
    // and the error says length 2 for an array of one.
    EXPECT_EQ(rd<SurfaceSpec>(R"(["ls"])"),
              "invalid length 2, expected struct SurfaceSpec with 7 elements");
    EXPECT_EQ(rd<SurfaceSpec>(R"({"command":"ls","cols":1,"rows":1})"), "missing field `cwd`");
    // Args may be left out, but when present it must be a list; null is not taken as empty.
    EXPECT_EQ(rd<SurfaceSpec>(R"({"command":"ls","cwd":"/","cols":1,"rows":1,"args":null})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(rd<SurfaceSpec>(R"({"command":"ls","cwd":"/","cols":65536,"rows":1})"),
              "invalid value: integer `65536`, expected u16");
    auto spec_text = to_compact(SurfaceSpec{"ls", {}, "/", std::nullopt, 1, 2, false});
    EXPECT_EQ(
        spec_text,
        R"({"command":"ls","args":[],"cwd":"/","agent_label":null,"cols":1,"rows":2,"autostart":false})");
    // Embeds the written spec as the first element of a view's array form. State is missing from
    // the end and becomes Idle, whereas running has no default, as the last check shows.
    auto v = must<SurfaceView>("[" + spec_text + ", true]");
    EXPECT_EQ(v.state, SurfaceState::Idle);
    EXPECT_TRUE(v.running);
    EXPECT_EQ(rd<SurfaceView>("{\"spec\":" + spec_text + "}"), "missing field `running`");
}

// ---- groups ---------------------------------------------------------------------------------

TEST(Groups, KeyOrdersAndEmptyTexts) {
    // Empty name and color are real values: they are written as "" in both forms and read back,
    // not dropped as if absent.
    Group g{"g_1", "", "", 7};
    EXPECT_EQ(to_compact(g), R"({"id":"g_1","name":"","color":"","order":7})");
    EXPECT_EQ(to_value(g).dump(), R"({"color":"","id":"g_1","name":"","order":7})");
    EXPECT_EQ(must<Group>(to_pretty(g), Setting::Text), g);
}

// ---- layout trees ------------------------------------------------------------------------

TEST(Layout, WrittenForms) {
    LayoutNode leaf = LayoutNode::leaf("s_1");
    EXPECT_EQ(to_compact(leaf), R"({"leaf":{"surface_id":"s_1"}})");
    // One ratio for two children reads back unchanged, so neither writing nor reading requires the
    // counts to match. Code that uses a layout cannot rely on them being equal.
    LayoutNode odd =
        LayoutNode::split(Orient::H, {0.5f}, {LayoutNode::leaf("a"), LayoutNode::leaf("b")});
    EXPECT_EQ(must<LayoutNode>(to_compact(odd)), odd);
    LayoutNode empty = LayoutNode::split(Orient::V, {}, {});
    EXPECT_EQ(to_compact(empty), R"({"split":{"orient":"v","ratios":[],"children":[]}})");
    // Text prints the shortest digits that give the same float back, so a third becomes
    // 0.33333334. In a Json value the float is widened to a double first, which exposes its exact
    // contents as 0.3333333432674408.
    LayoutNode third = LayoutNode::split(Orient::H, {1.0f / 3, 0.1f, 1.0f}, {});
    EXPECT_EQ(to_compact(third),
              R"({"split":{"orient":"h","ratios":[0.33333334,0.1,1.0],"children":[]}})");
    EXPECT_EQ(
        to_value(third).dump(),
        R"({"split":{"children":[],"orient":"h","ratios":[0.3333333432674408,0.10000000149011612,1.0]}})");
    // Exact equality after the trip confirms that the short digits lose nothing.
    EXPECT_EQ(must<LayoutNode>(to_compact(third), Setting::Text), third);
}

// Leaf and split carry fields, so unlike plain names they cannot be written as a bare string. When
// the body has the wrong type, Text names the variant in the error and Buffered says only "struct
// variant". Inside the body the usual record rules hold: unknown keys are skipped and the array
// form is allowed.
TEST(Layout, ReadingFailuresBySetting) {
    struct Case {
        const char* json;
        Setting setting;
        const char* error;
    } cases[] = {
        {R"({"leaf":{"surface_id":"s","x":1}})", Setting::Buffered, "ok"},
        {R"({"leaf":["s"]})", Setting::Buffered, "ok"},
        {R"({"split":["h",[0.5],[{"leaf":["s"]}]]})", Setting::Text, "ok"},
        {R"({"leaf":[]})", Setting::Buffered,
         "invalid length 0, expected struct variant LayoutNode::Leaf with 1 element"},
        {R"({"split":["h"]})", Setting::Buffered,
         "invalid length 1, expected struct variant LayoutNode::Split with 3 elements"},
        {R"({"leaf":"s"})", Setting::Buffered,
         "invalid type: string \"s\", expected struct variant"},
        {R"({"leaf":"s"})", Setting::Text,
         "invalid type: string \"s\", expected struct variant LayoutNode::Leaf"},
        {R"({"split":1})", Setting::Text,
         "invalid type: integer `1`, expected struct variant LayoutNode::Split"},
        {R"({"leaf":{"surface_id":"s"},"split":{}})", Setting::Buffered,
         "invalid value: map, expected map with a single key"},
        {R"({})", Setting::Buffered, "invalid value: map, expected map with a single key"},
        {R"("leaf")", Setting::Buffered, "invalid type: unit variant, expected struct variant"},
        {R"("tree")", Setting::Buffered, "unknown variant `tree`, expected `leaf` or `split`"},
        {R"({"Leaf":{"surface_id":"s"}})", Setting::Buffered,
         "unknown variant `Leaf`, expected `leaf` or `split`"},
        {R"(5)", Setting::Buffered, "invalid type: integer `5`, expected string or map"},
        {R"({"split":{}})", Setting::Buffered, "missing field `orient`"},
        {R"({"split":{"orient":"h","ratios":[]}})", Setting::Buffered, "missing field `children`"},
        {R"({"split":{"orient":"H","ratios":[],"children":[]}})", Setting::Buffered,
         "unknown variant `H`, expected `h` or `v`"},
    };
    for (const auto& c : cases) EXPECT_EQ(rd<LayoutNode>(c.json, c.setting), c.error) << c.json;
}

namespace {
// A leaf inside `depth` nested splits.
LayoutNode nested(int depth) {
    // Builds from the inside out: each pass wraps the tree so far as the only child of a new
    // split, so nested(0) is the bare leaf. n is moved from and then assigned the new split within
    // the same statement, so it is whole again for the next pass.
    LayoutNode n = LayoutNode::leaf("s_1");
    for (int i = 0; i < depth; ++i) n = LayoutNode::split(Orient::H, {1.0f}, {std::move(n)});
    return n;
}
}  // namespace

// Each split adds three levels of JSON nesting: the outer object, the split body and the children
// array. With two levels for the leaf, 40 splits come to 122 and 41 to 125, before anything that
// encloses the tree. The reader limits total nesting, so how deep a layout may go depends on the
// message around it.
TEST(Layout, FortyNestedSplitsReadBackEverywhere) {
    LayoutNode deep = nested(40);
    Workspace w;
    w.id = "w";
    w.layout = deep;
    EXPECT_EQ(must<Workspace>(to_pretty(w), Setting::Text).layout, deep);  // state file element
    WorkspaceView v;
    v.id = "w";
    v.layout = deep;
    auto changed = decode_envelope(encode_envelope(Envelope{Evt{evt::WorkspaceChanged{v}}}));
    EXPECT_TRUE(changed) << changed.error;
    // A status reply surrounds the layout most heavily here, with a workspace inside a list inside
    // the status inside the reply, so it is the message that sets the practical limit of 40.
    StatusReply status{{}, {v}};
    auto reply = decode_envelope(encode_envelope(Envelope{Res::success(1, to_value(status))}));
    EXPECT_TRUE(reply) << reply.error;
    // This event carries the tree beside the workspace id, without a whole workspace around it, so
    // the levels saved leave room for a 41st split.
    auto layout41 =
        decode_envelope(encode_envelope(Envelope{Evt{evt::LayoutChanged{"w", nested(41)}}}));
    EXPECT_TRUE(layout41) << layout41.error;
    // One more split no longer fits in a status reply.
    StatusReply too_deep{{}, {v}};
    too_deep.workspaces[0].layout = nested(41);
    // Encoding raises no objection to the deeper tree; the refusal comes when the reply is
    // decoded, and as an ordinary error result.
    auto refused = decode_envelope(encode_envelope(Envelope{Res::success(1, to_value(too_deep))}));
    EXPECT_EQ(refused.error, "recursion limit exceeded");
}

// ---- event records and mark-read targets ------------------------------------------------------

TEST(EventRecords, AgentLabelLeftOutWhenNone) {
    // An absent label removes the key altogether, whereas a surface spec writes it as null. The
    // timestamp needs more than 32 bits, so it also checks that wide integers are written in full.
    EventRecord r{7, "s_1", "w_1", "proj", std::nullopt, EventKind::Wait, 1700000000000, false};
    EXPECT_EQ(
        to_compact(r),
        R"({"id":7,"surface_id":"s_1","workspace_id":"w_1","workspace_name":"proj","kind":"wait","ts":1700000000000,"read":false})");
    // The same record with a label, so the key must now appear; in the value form it sorts to the
    // front.
    r.agent_label = "claude";
    EXPECT_EQ(
        to_value(r).dump(),
        R"({"agent_label":"claude","id":7,"kind":"wait","read":false,"surface_id":"s_1","ts":1700000000000,"workspace_id":"w_1","workspace_name":"proj"})");
    EXPECT_EQ(must<EventRecord>(to_pretty(r), Setting::Text), r);
}

TEST(EventRecords, ReadingFailures) {
    // The fields shared by the object cases, without braces and without read, so that each row can
    // add its own ending.
    const std::string base =
        R"("id":1,"surface_id":"s","workspace_id":"w","workspace_name":"n","kind":"done","ts":0)";
    // The texts are joined at run time, so the rows own them as strings; a plain pointer to such a
    // temporary would dangle. In the array form agent_label keeps its slot at index 4: four
    // elements pass it by default and fail on kind with length 5, while three fail on
    // workspace_name with length 3.
    struct Case {
        std::string json;
        const char* error;
    } cases[] = {
        {"{" + base + R"(,"read":true})", "ok"},
        {"{" + base + R"(,"read":true,"agent_label":null})", "ok"},
        {"{" + base + "}", "missing field `read`"},
        {"{" + base + R"(,"read":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":1,"surface_id":"s","workspace_id":"w","workspace_name":"n","kind":"done","ts":-1,"read":true})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":1,"surface_id":"s","workspace_id":"w","workspace_name":"n","kind":"done","ts":1.5,"read":true})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"([1,"s","w","n"])", "invalid length 5, expected struct EventRecord with 8 elements"},
        {R"([1,"s","w"])", "invalid length 3, expected struct EventRecord with 8 elements"},
        {R"([1,"s","w","n",null,"exit",5,false])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(rd<EventRecord>(c.json), c.error) << c.json;
}

// The kind goes under target and its data under value. All has no data and writes no value key,
// but an empty id list still writes [], so that "none of them" cannot be mistaken for missing
// data.
TEST(MarkRead, FormsAndFailures) {
    EXPECT_EQ(to_compact(MarkReadTarget{mark::All{}}), R"({"target":"all"})");
    EXPECT_EQ(to_compact(MarkReadTarget{mark::Ids{{3, 7}}}), R"({"target":"ids","value":[3,7]})");
    EXPECT_EQ(to_compact(MarkReadTarget{mark::Ids{}}), R"({"target":"ids","value":[]})");
    EXPECT_EQ(to_compact(MarkReadTarget{mark::Surface{"s_1"}}),
              R"({"target":"surface","value":"s_1"})");
    // The data may come before the tag that says how to read it, so the reader has to cope with
    // either order. The extra parentheses keep the macro from splitting the expected value at the
    // comma in {1, 2}.
    EXPECT_EQ(*from_text<MarkReadTarget>(R"({"value":[1,2],"target":"ids"})"),
              (MarkReadTarget{mark::Ids{{1, 2}}}));
    // Each row gives the result from buffered text and then from a Json value. They part on the
    // tag: only text accepts {"all":{}} as a name, and only text accepts a variant index, and then
    // just in the array form, where 0 stands for All and 3 is out of range. In the object form an
    // integer tag is refused by both.
    struct Case {
        const char* json;
        const char* buffered;
        const char* value;
    } cases[] = {
        {R"({"target":"all"})", "ok", "ok"},
        {R"({"target":"all","value":null})", "ok", "ok"},
        {R"({"target":"all","value":[]})",
         "invalid type: sequence, expected unit variant MarkReadTarget::All",
         "invalid type: sequence, expected unit variant MarkReadTarget::All"},
        {R"({"target":"ids"})", "missing field `value`", "missing field `value`"},
        {R"({"target":"ids","value":[]})", "ok", "ok"},
        {R"({"value":[1]})", "missing field `target`", "missing field `target`"},
        {R"({})", "missing field `target`", "missing field `target`"},
        {R"({"target":"ids","value":[1],"target":"ids"})", "duplicate field `target`", nullptr},
        {R"({"target":"surface","value":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"target":"some"})", "unknown variant `some`, expected one of `all`, `ids`, `surface`",
         "unknown variant `some`, expected one of `all`, `ids`, `surface`"},
        {R"({"target":{"all":{}}})", "ok", "invalid type: map, expected unit"},
        {R"({"target":0})", "invalid type: integer `0`, expected string or map",
         "invalid type: integer `0`, expected string or map"},
        {R"(["all",null])", "ok", "ok"},
        {R"(["all"])", "invalid length 1, expected adjacently tagged enum MarkReadTarget",
         "invalid length 1, expected adjacently tagged enum MarkReadTarget"},
        {R"([])", "invalid length 0, expected adjacently tagged enum MarkReadTarget",
         "invalid length 0, expected adjacently tagged enum MarkReadTarget"},
        {R"([0,null])", "ok", "invalid type: integer `0`, expected variant identifier"},
        {R"([3,null])", "invalid value: integer `3`, expected variant index 0 <= i < 3",
         "invalid type: integer `3`, expected variant identifier"},
        {R"(["ids",[1],2])", "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence"},
        {R"("all")", "invalid type: string \"all\", expected adjacently tagged enum MarkReadTarget",
         "invalid type: string \"all\", expected adjacently tagged enum MarkReadTarget"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum MarkReadTarget",
         "invalid type: null, expected adjacently tagged enum MarkReadTarget"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rd<MarkReadTarget>(c.json), c.buffered) << c.json;
        // A null entry skips the value reader. It is used for the repeated target key, which is
        // checked only from text because rv reads an object that has already been parsed.
        if (c.value) {
            EXPECT_EQ(rv<MarkReadTarget>(c.json), c.value) << c.json;
        }
    }
}

// ---- settings view, preset slots ---------------------------------------------------------

TEST(ConfigViews, FormsAndFailures) {
    // No field of this view is optional in the checks below: a short array, a missing key and a
    // null are each refused.
    ConfigView cv{"/bin/zsh", "JetBrains Mono", 13, "dark", "blue"};
    EXPECT_EQ(
        to_compact(cv),
        R"({"default_shell":"/bin/zsh","font_family":"JetBrains Mono","font_size":13,"theme":"dark","accent":"blue"})");
    EXPECT_EQ(
        to_value(cv).dump(),
        R"({"accent":"blue","default_shell":"/bin/zsh","font_family":"JetBrains Mono","font_size":13,"theme":"dark"})");
    EXPECT_EQ(rd<ConfigView>(R"(["a","b",13,"c","d"])"), "ok");
    EXPECT_EQ(rd<ConfigView>(R"(["a","b",13,"c"])"),
              "invalid length 4, expected struct ConfigView with 5 elements");
    // The count of five is right here but the size sits in font_family's place, so position alone
    // decides what type is expected.
    EXPECT_EQ(rd<ConfigView>(R"(["a",13,"b","c","d"])"),
              "invalid type: integer `13`, expected a string");
    EXPECT_EQ(
        rd<ConfigView>(R"({"default_shell":"a","font_family":"b","font_size":1,"theme":"c"})"),
        "missing field `accent`");
    // Theme and accent are both missing, and the error names theme, the earlier of the two.
    EXPECT_EQ(rd<ConfigView>(R"({"default_shell":"a","font_family":"b","font_size":1})"),
              "missing field `theme`");
    EXPECT_EQ(
        rd<ConfigView>(
            R"({"default_shell":"a","font_family":"b","font_size":13.5,"theme":"c","accent":"d"})"),
        "invalid type: floating point `13.5`, expected u16");
    EXPECT_EQ(
        rd<ConfigView>(
            R"({"default_shell":"a","font_family":"b","font_size":1,"theme":null,"accent":"d"})"),
        "invalid type: null, expected a string");
}

TEST(PresetSlots, ObjectAndArrayForms) {
    // Both fields are optional, so arrays of zero, one or two elements all read. Null in the first
    // place means no command, which is how a slot gives only args in this form. Writing always
    // yields objects and leaves out what is absent, so [null, ["-l"]] becomes {"args":["-l"]}.
    auto slots = must<std::vector<PresetSlot>>(R"([[], ["zsh"], [null, ["-l"]]])");
    EXPECT_EQ(to_compact(slots), R"([{},{"command":"zsh"},{"args":["-l"]}])");
    // The object form must come back letter for letter, which also fixes command before args.
    auto objs = R"([{},{"command":"zsh"},{"command":"zsh","args":["-l"]}])";
    EXPECT_EQ(to_compact(must<std::vector<PresetSlot>>(objs)), objs);
    // Short arrays are filled in, but a surplus element is still an error, with different wording
    // from text and from a value.
    EXPECT_EQ(rd<PresetSlot>(R"(["zsh",[],"x"])"),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(rv<PresetSlot>(R"(["zsh",[],"x"])"),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(rd<PresetSlot>(R"("zsh")"),
              "invalid type: string \"zsh\", expected struct PresetSlot");
    // Null is accepted for command but not for args, which may only be left out or given as a
    // list.
    EXPECT_EQ(rd<PresetSlot>(R"({"args":null})"), "invalid type: null, expected a sequence");
}
