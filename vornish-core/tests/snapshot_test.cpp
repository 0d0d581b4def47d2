/*
 * Checks the text that redraws a terminal grid: clear and home, the rows with their style changes,
 * a reset, then the cursor position. Each test feeds escape sequences to a grid and compares the
 * snapshot. The last one feeds the snapshot to a second grid and compares the two cell by cell.
 */
#include "vornish/core/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vornish/core/grid.hpp"

namespace {

using vornish::core::Cell;
using vornish::core::GridSurface;
using vornish::core::Snapshot;
using vornish::core::snapshot_ansi;

const std::string kHead = "\x1b[2J\x1b[H";
// Every style sequence starts with 0 and names both colours, so it does not depend on the style
// before it.
const std::string kDefault = "\x1b[0;39;49m";

TEST(SnapshotAnsi, BlankGrid) {
    GridSurface g(3, 2);
    const Snapshot s = snapshot_ansi(g);
    // The line break stands between rows and not after the last, where it would scroll the screen.
    // Cursor positions count from 1.
    EXPECT_EQ(s.text, kHead + kDefault + "   \r\n   \x1b[0m\x1b[1;1H");
    EXPECT_EQ(s.cols, 3);
    EXPECT_EQ(s.rows, 2);
    EXPECT_EQ(s.cursor_row, 1);
    EXPECT_EQ(s.cursor_col, 1);
}

TEST(SnapshotAnsi, StyleSequences) {
    struct Case {
        const char* fed;    // before "X" on a 2 x 1 grid
        const char* cells;  // the text between the head and the line end
    };
    // Attributes come out in a fixed order whatever order they were fed in: 7;1;31 is written as
    // 1;7;31.
    const Case cases[] = {
        {"\x1b[38;5;208;48;2;10;20;30m", "\x1b[0;38;5;208;48;2;10;20;30mX\x1b[0;39;49m "},
        {"\x1b[7;1;31m", "\x1b[0;1;7;31;49mX\x1b[0;39;49m "},
        {"\x1b[3;4m", "\x1b[0;3;4;39;49mX\x1b[0;39;49m "},
        {"\x1b[91;102m", "\x1b[0;91;102mX\x1b[0;39;49m "},
        {"\x1b[37;40m", "\x1b[0;37;40mX\x1b[0;39;49m "},
        {"\x1b[38;5;16;48;5;255m", "\x1b[0;38;5;16;48;5;255mX\x1b[0;39;49m "},
        {"\x1b[38;2;0;0;0m", "\x1b[0;38;2;0;0;0;49mX\x1b[0;39;49m "},
        // The core keeps 38;5;0-15 as 30-37/90-97.
        {"\x1b[38;5;1;48;5;9m", "\x1b[0;31;101mX\x1b[0;39;49m "},
        // Faint is dropped by the core, so nothing changes.
        {"\x1b[2m", "\x1b[0;39;49mX "},
        // Flags that are kept but not expressed still count as a change.
        {"\x1b[21m", "\x1b[0;39;49mX\x1b[0;39;49m "},
        {"\x1b[5m", "\x1b[0;39;49mX\x1b[0;39;49m "},
        {"\x1b[9m", "\x1b[0;39;49mX\x1b[0;39;49m "},
    };
    for (const Case& k : cases) {
        GridSurface g(2, 1);
        g.feed(std::string(k.fed) + "X");
        // Skipping the escape byte keeps the failure message printable.
        EXPECT_EQ(snapshot_ansi(g).text, kHead + k.cells + "\x1b[0m\x1b[1;2H") << k.fed + 1;
    }
}

TEST(SnapshotAnsi, StyleIsWrittenOnlyWhereItChangesAcrossLines) {
    GridSurface g(3, 2);
    g.feed("\x1b[31mabc\r\nde");
    // Red carries over the line break without being repeated. The default style returns at the
    // third cell of row two, which "de" left blank.
    EXPECT_EQ(snapshot_ansi(g).text,
              kHead + "\x1b[0;31;49mabc\r\nde" + kDefault + " \x1b[0m\x1b[2;3H");
}

TEST(SnapshotAnsi, CursorAfterAFullLineIsInTheLastColumn) {
    GridSurface g(3, 2);
    g.feed("\r\nabc");
    const Snapshot s = snapshot_ansi(g);
    EXPECT_TRUE(s.text.ends_with("\x1b[0m\x1b[2;3H"));
    EXPECT_EQ(s.cursor_row, 2);
    EXPECT_EQ(s.cursor_col, 3);
}

TEST(SnapshotAnsi, WideCharacterHasNoPlaceholderAndMarksAreLeftOut) {
    GridSurface g(5, 1);
    g.feed("\xe4\xb8\xadxe\xcc\x81");  // 中, x, e with a combining acute
    // The wide character fills two columns, so with x and e four are used and one blank remains. A
    // space for its second half would push x one column too far.
    EXPECT_EQ(snapshot_ansi(g).text, kHead + kDefault + "\xe4\xb8\xadxe \x1b[0m\x1b[1;5H");
}

TEST(SnapshotAnsi, RendersTheAlternateScreenWhileItIsActive) {
    GridSurface g(4, 2);
    g.feed("main\x1b[?1049h\x1b[Halt");
    // Both cursors land in column 4 for different reasons: "alt" leaves it after three letters,
    // while "main" fills the row and holds it at the edge.
    EXPECT_EQ(snapshot_ansi(g).text, kHead + kDefault + "alt \r\n    \x1b[0m\x1b[1;4H");
    g.feed("\x1b[?1049l");
    EXPECT_EQ(snapshot_ansi(g).text, kHead + kDefault + "main\r\n    \x1b[0m\x1b[1;4H");
}

// Replaying a snapshot into a fresh terminal of the same size repaints every
// cell with its style and puts the cursor back, scrolling nothing.
TEST(SnapshotAnsi, ReplayRepaintsEveryCellAndTheCursor) {
    GridSurface g(20, 6);
    // The input includes blanks with a coloured background, left by erasing a line, and "end"
    // reaches the bottom right corner, where a careless replay would scroll. The final move puts
    // the cursor away from the last text written.
    g.feed(
        "\x1b[1;31mBold red\x1b[0m plain \x1b[3;4;38;5;120mital\x1b[0m\r\n"
        "\x1b[7;48;2;10;20;30m inverse \x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n"
        "\x1b[44m\x1b[K\x1b[0m\r\n"
        "\x1b[92;103mbright\x1b[0m\x1b[5;10Hmid\x1b[6;18Hend\x1b[4;7H");
    const Snapshot s = snapshot_ansi(g);
    EXPECT_EQ(s.cursor_row, 4);
    EXPECT_EQ(s.cursor_col, 7);

    GridSurface replay(20, 6);
    replay.feed(s.text);
    EXPECT_EQ(replay.cursor().row, g.cursor().row);
    EXPECT_EQ(replay.cursor().col, g.cursor().col);
    EXPECT_EQ(replay.scrollback_size(), 0u);
    for (std::uint16_t r = 0; r < g.rows(); ++r) {
        for (std::uint16_t c = 0; c < g.cols(); ++c) {
            const Cell& want = g.line(r)[c];
            const Cell& got = replay.line(r)[c];
            // The acute accent is not in the snapshot, so the comparison uses shown(), which must
            // agree all the same.
            EXPECT_EQ(got.shown(), want.shown()) << r << "," << c;
            EXPECT_EQ(got.width, want.width) << r << "," << c;
            EXPECT_TRUE(got.style == want.style) << r << "," << c;
        }
    }
}

}  // namespace
