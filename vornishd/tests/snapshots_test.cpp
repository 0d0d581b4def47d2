// The JSON descriptors of PersistState and EventLogState.
#include "store/snapshots.hpp"

#include <gtest/gtest.h>

namespace vornish::daemon {
namespace {

// The text is compared exactly, so key order, the two-space indent, the one-line form of an empty
// list and the lack of a final newline are all fixed here. Parsing the same literal back ties
// reader and writer to one known form, not merely to each other.
TEST(PersistStateJson, ExampleFileForm) {
    PersistState s;
    s.groups.push_back(proto::Group{"g_0", "work", "blue", 0});
    const char* want =
        "{\n"
        "  \"version\": 1,\n"
        "  \"groups\": [\n"
        "    {\n"
        "      \"id\": \"g_0\",\n"
        "      \"name\": \"work\",\n"
        "      \"color\": \"blue\",\n"
        "      \"order\": 0\n"
        "    }\n"
        "  ],\n"
        "  \"workspaces\": []\n"
        "}";
    EXPECT_EQ(proto::to_pretty(s), want);
    auto back = proto::from_text<PersistState>(want);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back, s);
}

TEST(PersistStateJson, RoundTripWithWorkspace) {
    PersistState s;
    proto::Workspace w;
    w.id = "w_1";
    w.path = "/p";
    w.name = "p";
    w.group_id = "g_0";
    w.layout = proto::LayoutNode::leaf("s_2");
    // The map key matches the id in the layout's leaf, so the workspace is consistent in itself.
    w.surfaces["s_2"] = proto::SurfaceSpec{"/bin/sh", {"-l"}, "/p", "claude", 80, 24, false};
    s.workspaces.push_back(w);
    auto back = proto::from_text<PersistState>(proto::to_pretty(s));
    // The assertion ends the test on a failed parse, before the result is dereferenced below.
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back, s);
}

TEST(PersistStateJson, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"version":1})", true},
        {R"({"version":7,"groups":[],"workspaces":[],"other":1})", true},
        {R"({"groups":[]})", false},              // version required
        {R"({"version":1,"version":1})", false},  // duplicate key
        {R"({"version":"1"})", false},            // wrong type
        {R"([1,[],[]])", true},                   // array form
        {R"({"version":1} x)", false},            // trailing text
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = proto::from_text<PersistState>(c.text);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << " " << r.error;
    }
    // Acceptance alone does not show what absent lists become: they read as empty, and only the
    // version is required.
    auto only = proto::from_text<PersistState>(R"({"version":1})");
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->groups.empty());
    EXPECT_TRUE(only->workspaces.empty());
}

// A default state starts with next_id 1 and writes its empty record list explicitly. The filled
// state keeps next_id one above the highest record id, here 5 after 4.
TEST(EventLogStateJson, FormsAndRules) {
    EventLogState s;
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.next_id, 1u);
    EXPECT_EQ(proto::to_pretty(s), "{\n  \"version\": 1,\n  \"next_id\": 1,\n  \"records\": []\n}");
    proto::EventRecord r;
    r.id = 4;
    r.surface_id = "s_1";
    r.workspace_id = "w_0";
    r.workspace_name = "p";
    r.kind = proto::EventKind::Wait;
    r.ts = 12;
    s.records.push_back(r);
    s.next_id = 5;
    auto back = proto::from_text<EventLogState>(proto::to_pretty(s));
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back, s);
    // The record's agent_label was not set, so its key is left out of the text altogether instead
    // of being written as null.
    EXPECT_EQ(proto::to_pretty(s).find("agent_label"), std::string::npos);

    EXPECT_FALSE(
        proto::from_text<EventLogState>(R"({"version":1,"records":[]})"));  // next_id required
    // Unlike next_id, the record list may be absent, and the given counter is still kept as read.
    auto no_records = proto::from_text<EventLogState>(R"({"version":1,"next_id":3})");
    ASSERT_TRUE(no_records);
    EXPECT_TRUE(no_records->records.empty());
    EXPECT_EQ(no_records->next_id, 3u);
}

}  // namespace
}  // namespace vornish::daemon
