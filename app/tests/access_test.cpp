#include "lib/access.hpp"

#include <gtest/gtest.h>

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
    t.denies["event.listen"].push_back(AccessGrant{true, {"ma*"}, {}});
    EXPECT_FALSE(t.allows_operation("event.listen", Caller{true, "main", "main"}));
    EXPECT_TRUE(t.allows_operation("event.unlisten", Caller{true, "main", "main"}));
}
