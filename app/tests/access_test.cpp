/*
 * Pins what a page may do, first as yes-or-no answers for a given caller, then as the contents of
 * the derived tables. A caller is a local flag with two labels, and the table from
 * build_access_table() is asked about an operation or a command name. The catalogue tests count
 * operations, permissions and default sets, and the last test feeds small configurations to
 * derive_access_table(). The counts are exact and depend on each other, so adding an operation or
 * moving one into a default set means changing the numbers in more than one test.
 */
#include "lib/access.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using namespace vornish::app;

TEST(Access, LocalMainPageGetsTheDefaultSetsOnly) {
    PageAccessTable t = build_access_table();
    Caller page{true, "main", "main"};
    for (const char* op :
         {"event.listen", "event.unlisten", "window.is_focused", "window.inner_size",
          "window.title", "notification.is_permission_granted", "notification.request_permission",
          "notification.notify", "window_state.save", "window_state.restore",
          "window_state.filename"})
        EXPECT_TRUE(t.allows_operation(op, page)) << op;
    // Near misses count here: the bare facility name event and the longer event.listen.extra are
    // refused although event.listen is granted, so an operation name has to match whole and not by
    // its beginning.
    for (const char* op :
         {"window.set_title", "window.set_size", "window.set_position", "window.set_theme",
          "window.close", "window.hide", "window.new", "webview.new", "webview.set_zoom",
          "app.hide", "event", "", "event.listen.extra"})
        EXPECT_FALSE(t.allows_operation(op, page)) << op;
    EXPECT_TRUE(t.allows_command("health", page));
    EXPECT_TRUE(t.allows_command("no_such_command", page));  // the dispatcher says "not found"
}

TEST(Access, RemoteContentAndOtherWindowsAreRefusedEverything) {
    PageAccessTable t = build_access_table();
    // Both callers differ from the accepted one in one respect: the first has the right labels but
    // is not local, the second is local but carries other labels. Either difference is enough for
    // a refusal.
    Caller remote{false, "main", "main"};
    Caller other_window{true, "settings", "settings"};
    for (const char* op : {"event.listen", "window.is_focused", "notification.notify"}) {
        EXPECT_FALSE(t.allows_operation(op, remote)) << op;
        EXPECT_FALSE(t.allows_operation(op, other_window)) << op;
    }
    EXPECT_FALSE(t.allows_command("health", remote));
    EXPECT_EQ(operation_refused("window.set_title"), "window.set_title not allowed");
    EXPECT_EQ(command_refused("health"), "command health not allowed");
}

TEST(Access, DenyEntriesWinOverGrants) {
    PageAccessTable t = build_access_table();
    // The entry goes into a table that is already built, and its pattern ma* covers main. The
    // grant for event.listen stays in place and still loses, while event.unlisten, with no deny
    // entry, shows that the refusal is limited to the one operation.
    t.denies["event.listen"].push_back(AccessGrant{true, {"ma*"}, {}, std::nullopt});
    EXPECT_FALSE(t.allows_operation("event.listen", Caller{true, "main", "main"}));
    EXPECT_TRUE(t.allows_operation("event.unlisten", Caller{true, "main", "main"}));
}

// The catalogue against the facility table: operations, permissions (an
// allow and a deny for each) and the size of each default set.
TEST(AccessCatalogue, EveryFacilityHasItsOperationsPermissionsAndDefaultSet) {
    FacilityCatalogue c = facility_catalogue();
    // The gap between the two numbers is what a page is refused: 15 - 8 = 7 for app, 18 - 4 = 14
    // for webview, 78 - 28 = 50 for window. The grant table test expects the same three figures.
    struct Row {
        const char* facility;
        std::size_t operations, in_default;
    } rows[] = {
        {"app", 15, 8},     {"event", 4, 4},          {"image", 5, 5},        {"menu", 22, 22},
        {"path", 8, 8},     {"resource", 1, 1},       {"tray", 12, 12},       {"webview", 18, 4},
        {"window", 78, 28}, {"notification", 16, 16}, {"window_state", 3, 3},
    };
    // The eleven rows plus core, which has no operations and is checked after the loop.
    ASSERT_EQ(c.size(), 12u);
    std::size_t permissions = 0;
    for (const auto& r : rows) {
        ASSERT_TRUE(c.contains(r.facility)) << r.facility;
        const PermissionList& list = c.at(r.facility);
        EXPECT_EQ(list.permissions.size(), 2 * r.operations) << r.facility;
        EXPECT_EQ(list.default_set.entries.size(), r.in_default) << r.facility;
        EXPECT_EQ(list.default_set.id, "default");
        EXPECT_EQ(list.default_set.description, "");
        // insert() reports false for a repeat, so an operation allowed twice or denied twice fails
        // at once. Comparing the sets afterwards finds an operation with only one of the two,
        // which the permission count could miss.
        std::set<std::string> allowed, denied;
        for (const auto& p : list.permissions) {
            EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << r.facility << " " << p.id;
            for (const auto& op : p.allow) EXPECT_TRUE(allowed.insert(op).second) << op;
            for (const auto& op : p.deny) EXPECT_TRUE(denied.insert(op).second) << op;
        }
        EXPECT_EQ(allowed, denied) << r.facility << ": every operation needs both";
        EXPECT_EQ(allowed.size(), r.operations) << r.facility;
        // The default set names only this facility's allowing permissions.
        for (const auto& e : list.default_set.entries)
            EXPECT_TRUE(e.starts_with(std::string(r.facility) + ":allow-")) << e;
        permissions += list.permissions.size();
    }
    // The rows add up to 182 operations, and two permissions for each make 364.
    EXPECT_EQ(permissions, 364u);
    const PermissionList& core = c.at("core");
    EXPECT_TRUE(core.permissions.empty());
    // The entries of core are names of other sets, in a fixed order. The sets of notification and
    // window_state are not among the nine.
    EXPECT_EQ(core.default_set.entries,
              (std::vector<std::string>{"path:default", "event:default", "window:default",
                                        "webview:default", "app:default", "image:default",
                                        "resource:default", "menu:default", "tray:default"}));
}

TEST(AccessCatalogue, TheGrantTableIsTheUnionOfTheElevenDefaultSets) {
    PageAccessTable t = build_access_table();
    // The sum of the in_default column above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 16 + 3 = 111.
    EXPECT_EQ(t.grants.size(), 111u);
    EXPECT_TRUE(t.denies.empty());
    EXPECT_TRUE(t.scopes.empty());
    EXPECT_TRUE(t.facility_scopes.empty());
    EXPECT_FALSE(t.program_has_permissions);
    std::map<std::string, std::size_t> per_facility;
    for (const auto& [op, grants] : t.grants) {
        // Cutting at the first dot keeps window_state.save apart from the window operations.
        per_facility[op.substr(0, op.find('.'))]++;
        ASSERT_EQ(grants.size(), 1u) << op;
        EXPECT_TRUE(grants[0].local_only) << op;
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << op;
        EXPECT_TRUE(grants[0].webview_patterns.empty()) << op;
        EXPECT_FALSE(grants[0].scope) << op;
    }
    EXPECT_EQ(per_facility, (std::map<std::string, std::size_t>{{"app", 8},
                                                                {"event", 4},
                                                                {"image", 5},
                                                                {"menu", 22},
                                                                {"path", 8},
                                                                {"resource", 1},
                                                                {"tray", 12},
                                                                {"webview", 4},
                                                                {"window", 28},
                                                                {"notification", 16},
                                                                {"window_state", 3}}));
    // What stays out: in the catalogue, absent from the table.
    std::map<std::string, std::size_t> refused;
    // A facility gets a key in refused only when one of its operations has no grant, which is why
    // three entries are expected and not eleven.
    for (const auto& [facility, list] : t.catalogue)
        for (const auto& p : list.permissions)
            for (const auto& op : p.allow)
                if (!t.grants.contains(facility + "." + op)) refused[facility]++;
    EXPECT_EQ(refused,
              (std::map<std::string, std::size_t>{{"app", 7}, {"webview", 14}, {"window", 50}}));
}

TEST(AccessCatalogue, DerivationFollowsTheConfiguration) {
    // A deny permission lands in the deny table and wins over the default set.
    PageAccessTable t = derive_access_table(
        facility_catalogue(),
        AccessConfig{{"tool*"}, {"event:default", "event:deny-emit", "event:default"}});
    // All four event operations are granted, emit included. A deny does not remove the grant; it
    // stands beside it in its own table and wins when the operation is asked for.
    EXPECT_EQ(t.grants.size(), 4u);
    ASSERT_EQ(t.denies.size(), 1u);
    EXPECT_TRUE(t.denies.contains("event.emit"));
    EXPECT_EQ(t.grants.at("event.listen").size(), 1u);  // the set named twice counts once
    Caller tools{true, "tools-1", "tools-1"};
    EXPECT_TRUE(t.allows_operation("event.listen", tools));
    EXPECT_FALSE(t.allows_operation("event.emit", tools));
    // The configured pattern tool* takes the place of main and is not added to it.
    EXPECT_FALSE(t.allows_operation("event.listen", Caller{true, "main", "main"}));

    // One bad entry at a time: an operation the facility lacks, an unknown facility, a name
    // without a colon, and a permission under core, which has none of its own.
    for (const char* bad : {"event:allow-fly", "nowhere:default", "event", "core:allow-x"})
        EXPECT_THROW(derive_access_table(facility_catalogue(), AccessConfig{{"main"}, {bad}}),
                     std::invalid_argument)
            << bad;
    // An unclosed bracket and a trailing backslash. The permission list is empty, so patterns are
    // checked even when nothing is granted to them.
    for (const char* pattern : {"ma[in", "main\\"})
        EXPECT_THROW(derive_access_table(facility_catalogue(), AccessConfig{{pattern}, {}}),
                     std::invalid_argument)
            << pattern;
    // By the usual glob rules a ] straight after the opening bracket is a member of the class and
    // the next one closes it, so m[]]n is well formed.
    EXPECT_NO_THROW(
        derive_access_table(facility_catalogue(), AccessConfig{{"[!x]*", "m[]]n"}, {}}));
}
