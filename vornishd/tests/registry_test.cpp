// Registry, with creation-order ties and a saturating id counter.
#include "model/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <limits>

#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;
using proto::Group;
using proto::LayoutNode;
using proto::Orient;
using proto::SurfaceSpec;
using proto::SurfaceState;
using proto::Workspace;

SurfaceSpec spec(std::string cmd = "/bin/sh") {
    SurfaceSpec s;
    s.command = std::move(cmd);
    s.cwd = "/tmp";
    s.cols = 80;
    s.rows = 24;
    return s;
}

using vornish::test::TempDir;

// Makes handles and keeps the receiving end of each one's queue, so a test can tell when the
// registry has let go of a sender. The index taken by closed() is the order of the handle() calls.
// io is never run; it gives the queues an executor, and being declared first it outlives the
// receivers.
struct Live {
    boost::asio::io_context io;
    std::vector<Receiver<SurfaceMsg>> receivers;
    SurfaceHandle handle(const std::string& sid, const std::string& wid) {
        auto [tx, rx] = make_queue<SurfaceMsg>(io.get_executor(), kUnbounded);
        receivers.push_back(std::move(rx));
        return SurfaceHandle{sid, wid, std::move(tx)};
    }
    bool closed(std::size_t i) {
        // Nothing is sent on these queues, so the return value is dropped; try_recv() reports
        // through c whether the last sender is gone. The handle given to the registry holds the
        // one sender, so that means it was released.
        bool c = false;
        receivers[i].try_recv(c);
        return c;
    }
};

// An id is one letter, an underscore and lower-case hex digits that fit 64 bits. Parsing takes
// leading zeros, so s_00ff gives 0xff, while make_id() writes none: 255 becomes g_ff.
TEST(RegistryIds, MakeAndParse) {
    struct Case {
        std::string_view id;
        std::optional<std::uint64_t> n;
    } cases[] = {
        {"w_0", 0},
        {"s_1a", 0x1a},
        {"g_ff", 0xff},
        {"s_00ff", 0xff},
        {"s_", {}},
        {"s_1A", {}},
        {"x", {}},
        {"s1", {}},
        {"_1", {}},
        {"ss_1", {}},
        {"s_-1", {}},
        {"s_ffffffffffffffff", UINT64_MAX},
        {"s_10000000000000000", {}},  // does not fit 64 bits
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Registry::id_number(c.id), c.n) << c.id;
    EXPECT_EQ(Registry::make_id('w', 0), "w_0");
    EXPECT_EQ(Registry::make_id('s', 0x1a), "s_1a");
    EXPECT_EQ(Registry::make_id('g', 255), "g_ff");
    EXPECT_EQ(Registry::make_id('s', UINT64_MAX), "s_ffffffffffffffff");
}

// Workspaces, surfaces and groups draw from one counter, so kinds do not share a number. It holds
// the next number to hand out: after 0, 1, 2 and 3 it stands at 4.
TEST(Registry, OneSequenceForAllKinds) {
    TempDir d{"vornish-reg"};
    Registry r;
    auto [w, created] = r.open_workspace(d.path().string());
    EXPECT_TRUE(created);
    EXPECT_EQ(w, "w_0");
    EXPECT_EQ(r.new_surface_id(), "s_1");
    EXPECT_EQ(r.new_surface_id(), "s_2");
    EXPECT_EQ(r.create_group("work", "blue"), "g_3");
    EXPECT_EQ(r.id_counter(), 4u);
}

TEST(Registry, OpenSameFolderTwice) {
    TempDir d{"vornish-reg"};
    fs::create_directory(d.path() / "proj");
    // The link makes one of the forms below differ in more than spelling: it has to be resolved on
    // disk to reach the same folder.
    fs::create_directory_symlink(d.path() / "proj", d.path() / "link");
    Registry r;
    auto [id, created] = r.open_workspace((d.path() / "proj").string());
    ASSERT_TRUE(created);
    const std::string forms[] = {(d.path() / "proj").string(), (d.path() / "proj").string() + "/",
                                 (d.path() / "link").string(),
                                 (d.path() / "proj/../proj/.").string()};
    for (const auto& f : forms) {
        auto [again, c2] = r.open_workspace(f);
        EXPECT_EQ(again, id) << f;
        EXPECT_FALSE(c2) << f;
    }
    const Workspace* ws = r.workspace(id);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->path, (d.path() / "proj").string());
    EXPECT_EQ(ws->name, "proj");
    EXPECT_EQ(ws->order, 0u);
    EXPECT_FALSE(ws->group_id);
    EXPECT_FALSE(ws->unread);
    EXPECT_FALSE(ws->pinned);
    EXPECT_FALSE(ws->layout);
    EXPECT_FALSE(ws->zoomed);
    EXPECT_TRUE(ws->surfaces.empty());
    EXPECT_EQ(r.workspace_table().size(), 1u);
}

// An existing path is stored resolved, one that does not exist as given, trailing slash included.
// The name is the last part without that slash, or the whole text when the path ends in "..". A
// byte that is not UTF-8 becomes U+FFFD in both, written EF BF BD, and the explicit length 6 keeps
// the text after the NUL.
TEST(Registry, OpenNamesAndKeys) {
    struct Case {
        std::string path, key, name;
    } cases[] = {
        {"/", "/", "/"},
        {"/nonexistent-vornish/a/b", "/nonexistent-vornish/a/b", "b"},
        {"/nonexistent-vornish/a/b/", "/nonexistent-vornish/a/b/", "b"},
        {"/nonexistent-vornish/a/..", "/nonexistent-vornish/a/..", "/nonexistent-vornish/a/.."},
        {"relative-nonexistent-vornish", "relative-nonexistent-vornish",
         "relative-nonexistent-vornish"},
        {std::string("/nonexistent-vornish/bad\xff"), "/nonexistent-vornish/bad\xEF\xBF\xBD",
         "bad\xEF\xBF\xBD"},
        {std::string("/tmp\0x", 6), std::string("/tmp\0x", 6),
         std::string("tmp\0x", 5)},  // NUL: realpath fails
    };
    for (const auto& c : cases) {
        Registry r;
        auto [id, created] = r.open_workspace(c.path);
        ASSERT_TRUE(created);
        const Workspace* ws = r.workspace(id);
        EXPECT_EQ(ws->path, c.key) << c.path;
        EXPECT_EQ(ws->name, c.name) << c.path;
        EXPECT_EQ(r.path_index().at(c.key), id);
    }
}

// A new workspace's order is the number held when it is opened, not one more than the largest.
// Opening a and b gives 0 and 1; closing a leaves one, so c gets 1 as well, and status() settles
// the tie by id: w_1 before w_2.
TEST(Registry, OrderCountsHeldWorkspaces) {
    Registry r;
    auto a = r.open_workspace("/nonexistent-vornish/a").first;
    auto b = r.open_workspace("/nonexistent-vornish/b").first;
    EXPECT_EQ(r.workspace(a)->order, 0u);
    EXPECT_EQ(r.workspace(b)->order, 1u);
    r.close_workspace(a);
    auto c = r.open_workspace("/nonexistent-vornish/c").first;
    EXPECT_EQ(r.workspace(c)->order, 1u);  // equal to b's
    // Equal order: creation order by id number.
    auto st = r.status();
    ASSERT_EQ(st.workspaces.size(), 2u);
    EXPECT_EQ(st.workspaces[0].id, b);
    EXPECT_EQ(st.workspaces[1].id, c);
}

TEST(Registry, CloseThenReopenGivesNewId) {
    Registry r;
    auto a = r.open_workspace("/nonexistent-vornish/a").first;
    // new_surface_id() hands out a number and stores nothing; the surface belongs to the workspace
    // once its spec is added. This takes number 1, so the reopened folder gets w_2: closing does
    // not give numbers back.
    r.add_surface_spec(a, r.new_surface_id(), spec());
    auto closed = r.close_workspace(a);
    EXPECT_EQ(closed, std::vector<std::string>{"s_1"});
    EXPECT_EQ(r.workspace(a), nullptr);
    EXPECT_TRUE(r.path_index().empty());
    auto [b, created] = r.open_workspace("/nonexistent-vornish/a");
    EXPECT_TRUE(created);
    EXPECT_EQ(b, "w_2");
    EXPECT_TRUE(r.close_workspace("w_nope").empty());
}

TEST(Registry, CloseWorkspaceReleasesHandlesKeepsState) {
    Live live;
    Registry r;
    auto w = r.open_workspace("/nonexistent-vornish/a").first;
    auto s1 = r.new_surface_id(), s2 = r.new_surface_id();
    r.add_surface_spec(w, s1, spec());
    r.add_surface_spec(w, s2, spec());
    // s1 alone gets a live handle, yet closing returns both ids: the result lists the workspace's
    // surfaces, running or not.
    r.set_live(live.handle(s1, w));
    r.set_state(s1, SurfaceState::Work);
    EXPECT_FALSE(live.closed(0));
    auto ids = r.close_workspace(w);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{s1, s2}));
    EXPECT_TRUE(live.closed(0));
    EXPECT_FALSE(r.is_running(s1));
    EXPECT_EQ(r.state(s1), SurfaceState::Work);  // state_table not touched
}

TEST(Registry, SurfaceSpecLookups) {
    Registry r;
    auto a = r.open_workspace("/nonexistent-vornish/a").first;
    auto b = r.open_workspace("/nonexistent-vornish/b").first;
    auto s = r.new_surface_id();
    r.add_surface_spec(b, s, spec("zsh"));
    r.add_surface_spec("w_missing", "s_99", spec());  // discarded
    EXPECT_EQ(r.workspace_of(s), b);
    EXPECT_EQ(r.surface_spec(s)->command, "zsh");
    EXPECT_FALSE(r.workspace_of("s_99"));
    EXPECT_FALSE(r.surface_spec("s_99"));
    r.add_surface_spec(b, s, spec("bash"));  // replaces
    EXPECT_EQ(r.surface_spec(s)->command, "bash");
    EXPECT_EQ(r.workspace(b)->surfaces.size(), 1u);
    EXPECT_TRUE(r.workspace(a)->surfaces.empty());
}

TEST(Registry, RemoveSurface) {
    Live live;
    Registry r;
    auto w = r.open_workspace("/nonexistent-vornish/a").first;
    auto s1 = r.new_surface_id(), s2 = r.new_surface_id();
    r.add_surface_spec(w, s1, spec());
    r.add_surface_spec(w, s2, spec());
    Workspace* ws = r.workspace_mut(w);
    // Layout and zoom are written directly, so that s2 is referred to from the layout, the zoom,
    // the surface table and the live table; remove_surface() has to clear all four.
    ws->layout =
        LayoutNode::split(Orient::H, {0.5f, 0.5f}, {LayoutNode::leaf(s1), LayoutNode::leaf(s2)});
    ws->zoomed = s2;
    r.set_live(live.handle(s2, w));
    r.set_state(s2, SurfaceState::Done);

    r.remove_surface(s2);
    EXPECT_TRUE(live.closed(0));
    EXPECT_FALSE(r.is_running(s2));
    EXPECT_FALSE(r.workspace(w)->zoomed);  // the zoomed surface was removed
    // A split left with one child gives way to that child, so the layout becomes the bare leaf of
    // s1 and not a split with a single share.
    EXPECT_EQ(r.workspace(w)->layout, LayoutNode::leaf(s1));
    EXPECT_FALSE(r.workspace(w)->surfaces.contains(s2));
    EXPECT_EQ(r.state(s2), SurfaceState::Done);  // not touched

    r.remove_surface(s1);  // the only pane
    EXPECT_FALSE(r.workspace(w)->layout);
    r.remove_surface("s_nothing");  // changes nothing
    EXPECT_TRUE(r.workspace(w)->surfaces.empty());
}

TEST(Registry, LiveAndState) {
    Live live;
    Registry r;
    // Both handles name s_1, but each has a queue of its own, receivers 0 and 1, which shows which
    // of the two was dropped.
    r.set_live(live.handle("s_1", "w_0"));
    r.set_live(live.handle("s_1", "w_0"));  // the earlier handle is released
    EXPECT_TRUE(live.closed(0));
    EXPECT_FALSE(live.closed(1));
    EXPECT_TRUE(r.is_running("s_1"));
    ASSERT_NE(r.live("s_1"), nullptr);
    EXPECT_EQ(r.live("s_1")->surface_id, "s_1");
    EXPECT_EQ(r.live("s_2"), nullptr);
    r.set_state("s_anything", SurfaceState::Wait);
    EXPECT_EQ(r.state("s_anything"), SurfaceState::Wait);
    r.remove_live("s_1");
    r.remove_state("s_anything");
    EXPECT_TRUE(live.closed(1));
    EXPECT_FALSE(r.state("s_anything"));
}

TEST(Registry, Views) {
    Live live;
    Registry r;
    auto w = r.open_workspace("/nonexistent-vornish/a").first;
    auto s1 = r.new_surface_id(), s2 = r.new_surface_id();
    r.add_surface_spec(w, s1, spec());
    r.add_surface_spec(w, s2, spec());
    r.set_live(live.handle(s1, w));
    r.set_state(s1, SurfaceState::Wait);
    // The view joins three sources: the specs of the workspace, the live table for running and the
    // state table for state. s2 is in neither table, so it shows as not running and Idle.
    auto v = r.workspace_view(w);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id, w);
    EXPECT_EQ(v->path, "/nonexistent-vornish/a");
    EXPECT_TRUE(v->surfaces.at(s1).running);
    EXPECT_EQ(v->surfaces.at(s1).state, SurfaceState::Wait);
    EXPECT_FALSE(v->surfaces.at(s2).running);
    EXPECT_EQ(v->surfaces.at(s2).state, SurfaceState::Idle);  // nothing reported
    EXPECT_EQ(v->surfaces.at(s2).spec, spec());
    EXPECT_FALSE(r.workspace_view("w_zz"));
}

TEST(Registry, Groups) {
    Registry r;
    auto w = r.open_workspace("/nonexistent-vornish/a").first;
    auto g1 = r.create_group("one", "blue");
    auto g2 = r.create_group("two", "red");
    EXPECT_EQ(r.group(g1)->order, 0u);
    EXPECT_EQ(r.group(g2)->order, 1u);
    r.group_mut(g1)->order = 5;
    auto list = r.groups();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, g2);
    EXPECT_EQ(list[1], (Group{g1, "one", "blue", 5}));
    EXPECT_EQ(r.group_mut("g_none"), nullptr);

    r.workspace_mut(w)->group_id = "g_ghost";
    r.delete_group("g_ghost");  // no such group: still clears the workspaces
    EXPECT_FALSE(r.workspace(w)->group_id);
    r.workspace_mut(w)->group_id = g1;
    r.delete_group(g1);
    EXPECT_FALSE(r.workspace(w)->group_id);
    EXPECT_EQ(r.group(g1), nullptr);
    EXPECT_EQ(r.groups().size(), 1u);
    // A new group's order counts the groups held now.
    auto g3 = r.create_group("three", "x");
    // g1 is gone and g2 alone is left, so the order is 1, the same as g2's.
    EXPECT_EQ(r.group(g3)->order, 1u);
}

TEST(Registry, SortingEqualOrderKeepsCreationOrder) {
    Registry r;
    std::vector<std::string> ids;
    // Twenty groups take the numbers 0 to 19, g_0 to g_13, enough for two-digit ids: compared as
    // text, g_10 would come before g_2.
    for (int i = 0; i < 20; ++i) ids.push_back(r.create_group("g" + std::to_string(i), "c"));
    for (auto& id : ids) r.group_mut(id)->order = 7;
    r.group_mut(ids[3])->order = 1;
    auto list = r.groups();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0].id, ids[3]);
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < list.size(); ++i) rest.push_back(list[i].id);
    std::vector<std::string> want = ids;
    want.erase(want.begin() + 3);
    EXPECT_EQ(rest, want);  // by id number: g_a after g_9, not by text
}

TEST(Registry, StatusAndPersistState) {
    Registry r;
    auto a = r.open_workspace("/nonexistent-vornish/a").first;
    auto b = r.open_workspace("/nonexistent-vornish/b").first;
    // a was created first but now has order 3 against b's 1, so b has to come first in both
    // status() and persist_state().
    r.workspace_mut(a)->order = 3;
    auto g = r.create_group("work", "blue");
    auto s = r.new_surface_id();
    r.add_surface_spec(a, s, spec());
    auto st = r.status();
    ASSERT_EQ(st.workspaces.size(), 2u);
    EXPECT_EQ(st.workspaces[0].id, b);
    EXPECT_EQ(st.workspaces[1].id, a);
    ASSERT_EQ(st.groups.size(), 1u);
    EXPECT_EQ(st.groups[0].id, g);
    PersistState p = r.persist_state();
    EXPECT_EQ(p.version, 1u);
    ASSERT_EQ(p.workspaces.size(), 2u);
    EXPECT_EQ(p.workspaces[0].id, b);
    EXPECT_EQ(p.workspaces[1], *r.workspace(a));
    EXPECT_EQ(p.groups, r.groups());
}

// The ids use the numbers 0, 1, 2, 3 and 5, so the largest is the group's 5 and a restored
// registry goes on at 6.
PersistState restored_example() {
    // Workspaces w_0 and w_3 with surfaces s_1 and s_2, and group g_5.
    PersistState p;
    p.groups.push_back(Group{"g_5", "work", "blue", 0});
    Workspace w0;
    w0.id = "w_0";
    w0.path = "/p/zero";
    w0.name = "zero";
    w0.surfaces["s_1"] = spec();
    w0.layout = LayoutNode::leaf("s_1");
    w0.zoomed = "s_1";
    Workspace w3;
    w3.id = "w_3";
    w3.path = "/p/three/";  // the stored text is used unchanged
    w3.name = "three";
    w3.order = 1;
    w3.surfaces["s_2"] = spec();
    w3.zoomed = "s_9";  // not in its surfaces: dropped
    p.workspaces = {w0, w3};
    return p;
}

TEST(RegistryRestore, ContinuesPastLargestId) {
    Live live;
    Registry r;
    // The registry starts with a w_0, a live surface and a state of its own, to show that
    // restore() replaces what is held instead of merging: the w_0 looked up later is the restored
    // one.
    r.open_workspace("/nonexistent-vornish/old");
    r.set_live(live.handle("s_77", "w_0"));
    r.set_state("s_77", SurfaceState::Work);
    r.restore(restored_example());
    EXPECT_TRUE(live.closed(0));  // live and state tables emptied
    EXPECT_TRUE(r.live_table().empty());
    EXPECT_TRUE(r.state_table().empty());
    EXPECT_EQ(r.workspace_table().size(), 2u);
    EXPECT_EQ(r.path_index().at("/p/three/"), "w_3");
    EXPECT_EQ(r.path_index().size(), 2u);
    EXPECT_EQ(r.workspace("w_0")->zoomed, "s_1");
    EXPECT_FALSE(r.workspace("w_3")->zoomed);
    EXPECT_EQ(r.id_counter(), 6u);
    auto [w, created] = r.open_workspace("/nonexistent-vornish/new");
    EXPECT_TRUE(created);
    EXPECT_EQ(w, "w_6");
    // The stored path finds its workspace again without being resolved.
    EXPECT_EQ(r.open_workspace("/p/three/").first, "w_3");
    // Restored surfaces: not running, idle.
    auto v = r.workspace_view("w_3");
    EXPECT_FALSE(v->surfaces.at("s_2").running);
    EXPECT_EQ(v->surfaces.at("s_2").state, SurfaceState::Idle);
}

// The counter is set one past the largest number that parses among group, workspace and surface
// ids: s_ff gives 0x100, g_abc gives 0xabd. An id without a valid number is passed over, so 17 hex
// digits beside w_4 give 5. At the top value adding one would wrap to 0, so it stays there.
TEST(RegistryRestore, CounterCases) {
    struct Case {
        const char* what;
        std::vector<std::string> group_ids, workspace_ids, surface_ids;
        std::uint64_t counter;
    } cases[] = {
        {"empty", {}, {}, {}, 0},
        {"no numbers", {"group"}, {"ws"}, {"s-1", "s_X", "s_"}, 0},
        {"surface largest", {"g_1"}, {"w_2"}, {"s_ff"}, 0x100},
        {"group largest", {"g_abc"}, {"w_2"}, {"s_3"}, 0xabd},
        {"too big passed over", {"g_10000000000000000"}, {"w_4"}, {}, 5},
        {"top saturates", {}, {"w_ffffffffffffffff"}, {}, UINT64_MAX},
    };
    for (const auto& c : cases) {
        PersistState p;
        for (const auto& g : c.group_ids) p.groups.push_back(Group{g, "n", "c", 0});
        for (std::size_t i = 0; i < c.workspace_ids.size(); ++i) {
            Workspace w;
            w.id = c.workspace_ids[i];
            // A path of its own for each workspace, since the path index holds one id per path.
            // The surfaces of the case all go to the first workspace.
            w.path = "/p/" + std::to_string(i);
            if (i == 0)
                for (const auto& s : c.surface_ids) w.surfaces[s] = spec();
            p.workspaces.push_back(w);
        }
        Registry r;
        r.restore(p);
        EXPECT_EQ(r.id_counter(), c.counter) << c.what;
    }
}

// Entries with the same id are taken in order and the last one wins, so both tables end with one
// entry each. The workspaces differ in path as well, so the index is checked too: a path leading
// to an id that is not held would show as null.
TEST(RegistryRestore, LaterDuplicatesReplace) {
    PersistState p;
    p.groups = {Group{"g_1", "first", "c", 0}, Group{"g_1", "second", "c", 1}};
    Workspace a;
    a.id = "w_2";
    a.path = "/p/a";
    a.name = "a";
    Workspace b = a;
    b.name = "b";
    b.path = "/p/b";
    p.workspaces = {a, b};
    Registry r;
    r.restore(p);
    EXPECT_EQ(r.group_table().size(), 1u);
    EXPECT_EQ(r.group("g_1")->name, "second");
    EXPECT_EQ(r.workspace_table().size(), 1u);
    EXPECT_EQ(r.workspace("w_2")->name, "b");
    for (const auto& [path, id] : r.path_index()) EXPECT_NE(r.workspace(id), nullptr);
}

TEST(RegistryRestore, SaturatedCounterNeverRepeatsAnId) {
    // The counter saturates and skips numbers in use.
    PersistState p;
    Workspace w;
    w.id = "w_ffffffffffffffff";
    w.path = "/p/top";
    w.surfaces["s_0"] = spec();
    w.surfaces["s_1"] = spec();
    p.workspaces = {w};
    Registry r;
    r.restore(p);
    EXPECT_EQ(r.id_counter(), UINT64_MAX);
    // The numbers the restored state uses: the workspace's top value and the surfaces' 0 and 1.
    // insert() reports false for a number seen before, so a repeated id fails the check. With the
    // counter stuck at the top, free numbers are sought from the bottom, and the five groups get 2
    // to 6.
    std::set<std::uint64_t> seen{UINT64_MAX, 0, 1};
    for (int i = 0; i < 5; ++i) {
        auto g = r.create_group("g", "c");
        auto n = Registry::id_number(g);
        ASSERT_TRUE(n);
        EXPECT_TRUE(seen.insert(*n).second) << g;
    }
    EXPECT_EQ(r.group_table().size(), 5u);
    EXPECT_NE(r.workspace("w_ffffffffffffffff"), nullptr);
    EXPECT_EQ(r.new_surface_id(), "s_7");  // 2..6 went to the groups
}

// The restored number is one below the top, so the counter reaches the top value without that
// number being in use, and it may be handed out once. No table shows it as taken afterwards and
// the counter cannot move past it, so the registry has to remember by itself that it was given.
TEST(RegistryRestore, NearTopHandsOutTheLastNumberOnce) {
    PersistState p;
    p.groups.push_back(Group{"g_fffffffffffffffe", "n", "c", 0});
    Registry r;
    r.restore(p);
    EXPECT_EQ(r.id_counter(), UINT64_MAX);
    EXPECT_EQ(r.new_surface_id(), "s_ffffffffffffffff");
    // That surface id is not held anywhere yet, so the next one must still differ.
    auto next = r.new_surface_id();
    EXPECT_NE(next, "s_ffffffffffffffff");
    EXPECT_NE(next, "s_fffffffffffffffe");
}

}  // namespace
}  // namespace vornish::daemon
