/*
 * Tests saved window records at three stages: through a real file in a temporary folder, from raw
 * text given to the parser, and fitted to a list of monitors. The monitors are plain rectangles
 * made up by the test, so no display is needed. Damaged input is expected to show as missing
 * entries or fields, not as an error.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vornish/test/temp_dir.hpp"

using namespace vornish::app::shell;
namespace fs = std::filesystem;

TEST(WindowState, SavedAtomicallyAndReadBack) {
    vornish::test::TempDir tmp{"vornish-ws"};
    const fs::path& dir = tmp.path();
    fs::path file = dir / "dev.vornish.app" / "window-state.json";
    WindowStates s;
    s["main"] = WindowState{1200, 800, 40, 30, true, false, true, true};
    ASSERT_TRUE(save_window_states(file, s));  // creates the folder
    // The second record differs from the first in width and position, so reading back 900 and no x
    // proves the old content is gone, while height 800 shows the rest survived.
    s["main"].width = 900;
    s["main"].x.reset();
    s["main"].y.reset();
    ASSERT_TRUE(save_window_states(file, s));  // replaces the file
    auto back = load_window_states(file);
    ASSERT_EQ(back.count("main"), 1u);
    EXPECT_EQ(back["main"].width, 900);
    EXPECT_EQ(back["main"].height, 800);
    EXPECT_FALSE(back["main"].x.has_value());
    EXPECT_TRUE(back["main"].maximized);
    int entries = 0;
    for (auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);  // no temporary file left behind
    // A folder where the file should be: the save fails, nothing breaks.
    fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked);
    EXPECT_FALSE(save_window_states(blocked, s));
}

TEST(WindowState, DamagedRecordsRestoreNothing) {
    EXPECT_TRUE(parse_window_states("").empty());
    EXPECT_TRUE(parse_window_states("[1,2]").empty());
    EXPECT_TRUE(parse_window_states(R"({"main":{"width":0,"height":10}})").empty());
    EXPECT_TRUE(parse_window_states(R"({"main":{"width":"wide","height":10}})").empty());
    // The entry "other" is a number, not an object. It is dropped alone and does not take "main"
    // with it, which leaves one record.
    auto partial = parse_window_states(R"({"main":{"width":800,"height":600,"x":5},"other":3})");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_FALSE(partial["main"].x.has_value());  // half a position is none
    EXPECT_TRUE(partial["main"].visible);
}

TEST(WindowState, HiddenIsNeverRestoredAndOffScreenPositionsAreDropped) {
    std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    // Each window is 1100x760. At x = 2000 it hangs below the second monitor (500 + 760 > 1024)
    // and still keeps its place; at y = 1070 only 10 rows of the first monitor are covered, so the
    // position goes.
    struct Case {
        int x, y;
        bool kept;
    } cases[] = {
        {100, 100, true},    {2000, 500, true},  // second monitor
        {-1000, 100, true},                      // mostly off, but 100 px still on screen
        {-1080, 100, false},                     // only 20 px left: cannot be grabbed
        {5000, 5000, false},                     // a monitor that is gone
        {100, 1070, false},
    };
    for (const auto& c : cases) {
        WindowState s{1100, 760, c.x, c.y, false, false, true, false};
        auto r = restorable(s, monitors);
        EXPECT_TRUE(r.visible);
        EXPECT_EQ(r.x.has_value(), c.kept) << c.x << "," << c.y;
        EXPECT_EQ(r.width, 1100);
    }
}
