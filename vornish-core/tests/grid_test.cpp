#include "vornish/core/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vornish::core::Attrs;
using vornish::core::Cell;
using vornish::core::Color;
using vornish::core::GridSurface;

// The text a line shows, trailing blanks dropped.
std::string row_text(const GridSurface& g, std::uint16_t r) {
    std::string out;
    for (const Cell& c : g.line(r)) vornish::core::append_utf8(out, c.shown());
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string replies(GridSurface& g) {
    const auto bytes = g.take_replies();
    return std::string(bytes.begin(), bytes.end());
}

// Everything observable about a grid, for comparing two of them.
void expect_same_grid(const GridSurface& a, const GridSurface& b) {
    ASSERT_EQ(a.cols(), b.cols());
    ASSERT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.alt_screen(), b.alt_screen());
    EXPECT_EQ(a.cursor().row, b.cursor().row);
    EXPECT_EQ(a.cursor().col, b.cursor().col);
    for (std::uint16_t r = 0; r < a.rows(); ++r) {
        for (std::uint16_t c = 0; c < a.cols(); ++c) {
            const Cell& x = a.line(r)[c];
            const Cell& y = b.line(r)[c];
            EXPECT_TRUE(x.ch == y.ch && x.width == y.width && x.style == y.style &&
                        x.protect == y.protect)
                << "cell " << r << "," << c;
            EXPECT_EQ(a.combining(r, c), b.combining(r, c)) << "cell " << r << "," << c;
        }
    }
    ASSERT_EQ(a.scrollback_size(), b.scrollback_size());
    for (std::size_t i = 0; i < a.scrollback_size(); ++i)
        EXPECT_EQ(a.scrollback_text(i), b.scrollback_text(i));
}

std::string numbered_lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
}

TEST(GridSurface, StartsBlankWithDefaultColours) {
    GridSurface g(80, 24);
    EXPECT_EQ(g.cols(), 80);
    EXPECT_EQ(g.rows(), 24);
    EXPECT_EQ(g.cursor().row, 0);
    EXPECT_EQ(g.cursor().col, 0);
    EXPECT_FALSE(g.alt_screen());
    EXPECT_TRUE(g.take_replies().empty());
    for (std::uint16_t r = 0; r < g.rows(); ++r)
        for (const Cell& c : g.line(r)) {
            ASSERT_EQ(c.ch, 0u);
            ASSERT_EQ(c.width, 1);
            ASSERT_EQ(c.style.fg.kind, Color::Kind::Default);
            ASSERT_EQ(c.style.bg.kind, Color::Kind::Default);
        }
}

TEST(GridSurface, SizesAreClampedToTheSupportedRange) {
    struct Case {
        std::uint16_t cols, rows, want_cols, want_rows;
    };
    for (const Case& k : {Case{0, 0, 1, 1}, Case{1000, 500, 1000, 500}, Case{1001, 501, 1000, 500},
                          Case{65535, 65535, 1000, 500}}) {
        GridSurface g(k.cols, k.rows);
        EXPECT_EQ(g.cols(), k.want_cols);
        EXPECT_EQ(g.rows(), k.want_rows);
        GridSurface h(10, 10);
        h.resize(k.cols, k.rows);
        EXPECT_EQ(h.cols(), k.want_cols);
        EXPECT_EQ(h.rows(), k.want_rows);
        EXPECT_EQ(h.line(h.rows() - 1).size(), k.want_cols);
    }
}

TEST(GridSurface, CursorPositionReportIsTakenOnce) {
    GridSurface g(80, 24);
    g.feed("\x1b[3;5H\x1b[6n");
    EXPECT_EQ(replies(g), "\x1b[3;5R");
    EXPECT_EQ(replies(g), "");

    // Several answers in one feed keep their order.
    g.feed("\x1b[6n\x1b[c\x1b[5n");
    const std::string r = replies(g);
    EXPECT_EQ(r.rfind("\x1b[3;5R\x1b[?", 0), 0u) << r;
    EXPECT_TRUE(r.ends_with("c\x1b[0n")) << r;
}

TEST(GridSurface, QueriesTheCoreDoesNotAnswerGetNoReply) {
    for (std::string_view q : {
             "\x1b]10;?\x07",    // foreground colour
             "\x1b]11;?\x1b\\",  // background colour
             "\x1b]4;1;?\x07",   // palette entry
             "\x1b[14t",         // text-area size in pixels
             "\x1b]52;c;?\x07",  // clipboard read
         }) {
        GridSurface g(20, 3);
        g.feed(q);
        g.feed("ok");
        EXPECT_EQ(replies(g), "") << q.substr(1);
        // The query was consumed whole: nothing of it reached the screen.
        EXPECT_EQ(row_text(g, 0), "ok") << q.substr(1);
    }
}

TEST(GridSurface, FeedSplitAnywhereEqualsOneFeed) {
    const std::string input =
        "\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[48;5;208m \xe4\xb8\xad"  // wide
        "e\xcc\x81"                                                            // combining
        "\xe6!\xe6\xe6\xb8\xad\xd7\xff!\xf8\x80!"  // broken characters, old long forms, FF
        "\x1b]0;ti\x01tle\x1b\\"  // a control inside a string, ended by ESC backslash
        "\x1b]0;title\x07\x1b[2;3H\x1b[6n\xf0\x9f\x98\x80!\x1b[?1049h\x1b[Kalt";
    GridSurface whole(30, 4);
    whole.feed(input);
    const std::string want_replies = replies(whole);
    ASSERT_EQ(want_replies, "\x1b[2;3R");

    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        GridSurface split(30, 4);
        split.feed(std::string_view(input).substr(0, cut));
        split.feed(std::string_view(input).substr(cut));
        EXPECT_EQ(replies(split), want_replies);
        expect_same_grid(whole, split);
    }

    GridSurface bytewise(30, 4);
    for (char c : input) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(replies(bytewise), want_replies);
    expect_same_grid(whole, bytewise);
}

TEST(GridSurface, PenBecomesCellStyle) {
    struct Case {
        const char* sgr;
        Color fg, bg;
        Attrs attrs;
    };
    const Color def{};
    const Case cases[] = {
        {"\x1b[31m", Color::indexed(1), def, {}},
        {"\x1b[97;104m", Color::indexed(15), Color::indexed(12), {}},
        // The core keeps 38;5;1 exactly like 31.
        {"\x1b[38;5;1m", Color::indexed(1), def, {}},
        {"\x1b[38;5;208;48;2;10;20;30m", Color::indexed(208), Color::rgb(10, 20, 30), {}},
        {"\x1b[31;39;41;49m", def, def, {}},
        {"\x1b[1;3;4;5;7;9m",
         def,
         def,
         {.bold = 1, .italic = 1, .underline = 1, .blink = 1, .reverse = 1, .strike = 1}},
        {"\x1b[4:3m", def, def, {.underline = 3}},
        {"\x1b[21m", def, def, {.underline = 2}},
        {"\x1b[1;22m", def, def, {}},
        {"\x1b[2m", def, def, {}},  // faint: dropped by the core
        {"\x1b[13m", def, def, {.font = 3}},
    };
    for (const Case& k : cases) {
        GridSurface g(4, 1);
        g.feed(std::string(k.sgr) + "X");
        const Cell& c = g.line(0)[0];
        EXPECT_EQ(c.ch, U'X');
        EXPECT_TRUE(c.style.fg == k.fg) << k.sgr + 1;
        EXPECT_TRUE(c.style.bg == k.bg) << k.sgr + 1;
        EXPECT_TRUE(c.style.attrs == k.attrs) << k.sgr + 1;
    }
}

TEST(GridSurface, EraseKeepsThePenColoursOnly) {
    GridSurface g(5, 2);
    g.feed("\x1b[1;32;44m\x1b[2J");
    for (const Cell& c : g.line(1)) {
        EXPECT_EQ(c.ch, 0u);
        EXPECT_TRUE(c.style.fg == Color::indexed(2));
        EXPECT_TRUE(c.style.bg == Color::indexed(4));
        EXPECT_TRUE(c.style.attrs == Attrs{});
    }
}

TEST(GridSurface, RepeatCharacterIsApplied) {
    struct Case {
        const char* fed;
        const char* row;
    };
    const Case cases[] = {
        {"a\x1b[3b-", "aaaa-"},
        {"a\x1b]0;t\x07\x1b[2b", "aaa"},
        // Nothing to repeat: the core would loop forever on these.
        {"\x1b[3b-", "-"},
        {"\xe2\x80\x8b\x1b[3b-", "-"},  // after a zero-width glyph
        // The core starts a CSI at ESC [ even after intermediates or bytes it
        // ignores there, and inside a string.
        {"\x1b+[3b-", "-"},
        {"\x1b\xad\xad+[3b-", "-"},
        {"a\x1b+[2b", "aaa"},
        {"\x1b]0;t\x1b[3b-", "-"},
        // DECALN fills the screen but leaves nothing to repeat.
        {"\x1b#8\x1b[3b-", "-EEEEEEEEE"},
        // A byte out of place ends the CSI, and b is text.
        {"\x1b[4?b", "b"},
    };
    for (const Case& k : cases) {
        GridSurface g(10, 1);
        g.feed(k.fed);
        EXPECT_EQ(row_text(g, 0), k.row) << k.fed;
    }
}

// The core keeps 16 arguments and wrote past them: a longer sequence is
// cancelled at the 17th, and what follows is text; the count goes on across
// feeds, whichever way the sequence is cut.
TEST(GridSurface, SequenceWithTooManyArgumentsIsCancelled) {
    std::string fed = "\x1b[";
    for (int i = 0; i < 40; ++i) fed += i % 2 ? "1;" : "22:";
    fed += "mok";
    for (const std::size_t piece : {fed.size(), std::size_t{1}, std::size_t{7}}) {
        GridSurface g(200, 1);
        for (std::size_t at = 0; at < fed.size(); at += piece) g.feed(fed.substr(at, piece));
        EXPECT_TRUE(row_text(g, 0).ends_with(";mok")) << piece << ": " << row_text(g, 0);
        EXPECT_EQ(g.line(0)[0].style.attrs.bold, 0) << piece;
    }
}

TEST(GridSurface, WideCharacterTakesTwoCells) {
    GridSurface g(5, 2);
    g.feed("\xe4\xb8\xadx");  // 中x
    const auto l = g.line(0);
    EXPECT_EQ(l[0].ch, U'中');
    EXPECT_EQ(l[0].width, 2);
    EXPECT_EQ(l[1].width, 0);
    EXPECT_EQ(l[1].shown(), U' ');
    EXPECT_EQ(l[2].ch, U'x');
    EXPECT_EQ(g.cursor().col, 3);

    // One that does not fit in the last column wraps whole.
    GridSurface w(5, 2);
    w.feed("abcd\xe4\xb8\xad");
    EXPECT_EQ(row_text(w, 0), "abcd");
    EXPECT_EQ(row_text(w, 1), "中");
}

TEST(GridSurface, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    struct Case {
        const char* then;  // fed after "中中" at the start of a line
        const char* want;  // the line's cells, a placeholder shown as "_"
    };
    const Case cases[] = {
        {"\x1b[1;2Hy", " y中_"},            // onto the placeholder
        {"\x1b[1;1Hz", "z 中_"},            // onto the head
        {"\x1b[1;2H\xe4\xb8\x80", " 一_"},  // a wide one straddling both
        {"\x1b[1;2H\x1b[X", "  中_"},       // erased placeholder
        {"\x1b[1;1H\x1b[P", " 中_"},        // deleted head leaves its placeholder alone
        {"\x1b[1;2H\x1b[@", "   中_"},      // inserted into the middle
    };
    for (const Case& k : cases) {
        GridSurface g(6, 1);
        g.feed(std::string("\xe4\xb8\xad\xe4\xb8\xad") + k.then);
        std::string got;
        for (const Cell& c : g.line(0)) {
            if (c.width == 0)
                got += '_';
            else
                vornish::core::append_utf8(got, c.shown());
        }
        got.erase(got.find_last_not_of(' ') + 1);
        EXPECT_EQ(got, k.want) << k.then + 1;
    }
}

TEST(GridSurface, CombiningMarksStayOffTheBaseCharacter) {
    GridSurface g(10, 2);
    g.feed("e\xcc\x81");  // e + U+0301
    g.feed("\xcc\xa3x");  // a second mark in a later feed, then x
    EXPECT_EQ(g.line(0)[0].ch, U'e');
    EXPECT_EQ(g.combining(0, 0), U"\u0301\u0323");
    EXPECT_EQ(g.line(0)[1].ch, U'x');
    EXPECT_EQ(g.tail_text(2), "ex\n\n");

    // Writing over the cell drops its marks; inserting moves them along.
    g.feed("\x1b[1;1H\x1b[2@");
    EXPECT_EQ(g.combining(0, 2), U"\u0301\u0323");
    g.feed("\x1b[1;3Ho");
    EXPECT_TRUE(g.combining(0, 2).empty());
}

TEST(GridSurface, AlternateScreenIsSeparateAndLeavesNoScrollback) {
    GridSurface g(10, 3);
    g.feed("main\r\nsecond");
    g.feed("\x1b[?1049h");
    EXPECT_TRUE(g.alt_screen());
    EXPECT_EQ(g.tail_text(3), "\n\n\n");
    g.feed("\x1b[Halt\r\n\r\n\r\n\r\nlast");
    EXPECT_EQ(g.tail_text(3), "\n\nlast\n");
    EXPECT_EQ(g.scrollback_size(), 0u);

    g.feed("\x1b[?1049l");
    EXPECT_FALSE(g.alt_screen());
    EXPECT_EQ(g.tail_text(3), "main\nsecond\n\n");
    EXPECT_EQ(g.cursor().row, 1);
    EXPECT_EQ(g.cursor().col, 6);

    // Entering again starts from a blank screen.
    g.feed("\x1b[?1049h");
    EXPECT_EQ(g.tail_text(3), "\n\n\n");
}

TEST(GridSurface, LinesScrolledOffTheTopGoToTheScrollback) {
    GridSurface g(20, 24);
    g.feed(numbered_lines(1, 30));
    ASSERT_EQ(g.scrollback_size(), 7u);
    EXPECT_EQ(g.scrollback_text(0), "line 1");
    EXPECT_EQ(g.scrollback_text(6), "line 7");
    EXPECT_EQ(row_text(g, 0), "line 8");
    EXPECT_EQ(row_text(g, 22), "line 30");

    // Scrolling inside a region that starts at the top saves lines too; a
    // region below the top does not.
    g.feed("\x1b[1;5r\x1b[5;1H\n");
    EXPECT_EQ(g.scrollback_size(), 8u);
    EXPECT_EQ(g.scrollback_text(7), "line 8");
    EXPECT_EQ(row_text(g, 0), "line 9");
    EXPECT_EQ(row_text(g, 4), "");
    EXPECT_EQ(row_text(g, 5), "line 13");
    g.feed("\x1b[3;6r\x1b[6;1H\n");
    EXPECT_EQ(g.scrollback_size(), 8u);
    EXPECT_EQ(row_text(g, 2), "line 12");
    EXPECT_EQ(row_text(g, 4), "line 13");
    EXPECT_EQ(row_text(g, 5), "");
    EXPECT_EQ(row_text(g, 6), "line 14");
}

TEST(GridSurface, ScrollbackKeepsTheNewestTenThousandLines) {
    GridSurface g(20, 24);
    const int n = 10'050;
    g.feed(numbered_lines(1, n));
    // n lines and the empty line the cursor ends on: n + 1 - 24 scrolled off.
    const int first_kept = (n + 1 - 24) - static_cast<int>(GridSurface::kScrollbackLines) + 1;
    ASSERT_EQ(g.scrollback_size(), GridSurface::kScrollbackLines);
    EXPECT_EQ(g.scrollback_text(0), "line " + std::to_string(first_kept));
    EXPECT_EQ(g.scrollback_text(GridSurface::kScrollbackLines - 1),
              "line " + std::to_string(n - 23));
}

TEST(GridSurface, ScrollRegionsAndLineEditsMoveTheRightLines) {
    GridSurface g(8, 6);
    g.feed("a\r\nb\r\nc\r\nd\r\ne\r\nf");
    auto all = [&] {
        std::string s;
        for (std::uint16_t r = 0; r < g.rows(); ++r) s += row_text(g, r) + "|";
        return s;
    };
    g.feed("\x1b[2;5r\x1b[5;1H\n");  // scroll rows 2-5 up
    EXPECT_EQ(all(), "a|c|d|e||f|");
    g.feed("\x1b[2;1H\x1bM");  // reverse index at the region's top: scroll down
    EXPECT_EQ(all(), "a||c|d|e|f|");
    g.feed("\x1b[r\x1b[1;1H\x1b[2L");  // insert two lines at the top, whole screen
    EXPECT_EQ(all(), "||a||c|d|");
    g.feed("\x1b[1;1H\x1b[3M");  // delete three
    EXPECT_EQ(all(), "|c|d||||");
    g.feed("\x1b[2S");  // scroll up by two
    EXPECT_EQ(all(), "d||||||");
    g.feed("\x1b[1T");  // and down by one
    EXPECT_EQ(all(), "|d|||||");
}

TEST(GridSurface, ResizeCutsLinesAndTradesRowsWithTheScrollback) {
    GridSurface g(10, 10);
    g.feed("0123456789");
    for (int i = 1; i <= 9; ++i) g.feed("\r\nline " + std::to_string(i));
    ASSERT_EQ(g.cursor().row, 9);

    // Fewer rows: the top lines move to the scrollback, the cursor's line stays.
    g.resize(10, 5);
    EXPECT_EQ(g.scrollback_size(), 5u);
    EXPECT_EQ(row_text(g, 0), "line 5");
    EXPECT_EQ(g.cursor().row, 4);

    // More rows: they come back from the scrollback.
    g.resize(10, 10);
    EXPECT_EQ(g.scrollback_size(), 0u);
    EXPECT_EQ(row_text(g, 0), "0123456789");
    EXPECT_EQ(row_text(g, 9), "line 9");
    EXPECT_EQ(g.cursor().row, 9);

    // Narrower cuts, wider pads; nothing is re-wrapped.
    g.resize(4, 10);
    EXPECT_EQ(row_text(g, 0), "0123");
    g.resize(12, 10);
    EXPECT_EQ(row_text(g, 0), "0123");
    EXPECT_EQ(g.line(0).size(), 12u);

    // Blank lines below the cursor are cut before anything is scrolled away.
    GridSurface s(10, 10);
    s.feed("top\r\nprompt");
    s.resize(10, 3);
    EXPECT_EQ(s.scrollback_size(), 0u);
    EXPECT_EQ(s.tail_text(3), "top\nprompt\n\n");
    EXPECT_EQ(s.cursor().row, 1);
}

// A line that goes to the scrollback and comes back is the line it was:
// its characters, wide ones and their placeholders, combining marks and each
// cell's style, whatever the line's length and wherever its styles change.
TEST(GridSurface, LinesComeBackFromTheScrollbackAsTheyLeft) {
    for (const int length : {1, 3, 4, 5, 8, 63, 64, 65, 127, 128, 129, 199}) {
        std::mt19937 rng(static_cast<unsigned>(length));
        std::string text;
        for (int col = 0; col < length;) {
            switch (rng() % 6) {
                case 0:
                    text += "\x1b[3" + std::to_string(rng() % 8) + "m";
                    break;
                case 1:
                    text += "\x1b[1;48;2;" + std::to_string(rng() % 256) + ";7;9m";
                    break;
                case 2:
                    text += "\x1b[0m";
                    break;
                case 3:
                    text += rng() % 2 ? "\x1b[4m" : "\x1b[24m";  // the rendition alone
                    break;
                default:
                    break;
            }
            if (rng() % 6 == 0 && col + 2 <= length) {
                text += "\xe4\xb8\xad";  // a wide character
                col += 2;
            } else if (rng() % 9 == 0) {
                text += "e\xcc\x81";  // with a combining mark
                col += 1;
            } else {
                text += static_cast<char>('a' + rng() % 26);
                col += 1;
            }
        }
        GridSurface g(200, 4);
        g.feed("\x1b[H" + text + "\x1b[0m\x1b[4H");
        const std::vector<Cell> before(g.line(0).begin(), g.line(0).end());
        std::vector<std::u32string> marks;
        for (std::uint16_t c = 0; c < 200; ++c) marks.emplace_back(g.combining(0, c));
        g.resize(200, 1);  // the first three lines go to the scrollback
        ASSERT_EQ(g.scrollback_size(), 3u);
        g.resize(200, 4);
        ASSERT_EQ(g.scrollback_size(), 0u);
        SCOPED_TRACE("length " + std::to_string(length));
        for (std::size_t c = 0; c < before.size(); ++c) {
            const Cell& x = before[c];
            const Cell& y = g.line(0)[c];
            ASSERT_TRUE(x.ch == y.ch && x.width == y.width && x.style == y.style) << "cell " << c;
            ASSERT_EQ(g.combining(0, static_cast<std::uint16_t>(c)), marks[c]) << "cell " << c;
        }
    }
}

TEST(GridSurface, ShrinkingBelowTheScrollMarginsIsSafe) {
    // A top margin below the new last line used to reach the core's scroll.
    GridSurface g(12, 10);
    g.feed("\x1b[7r\x1b[3;4H");
    g.resize(9, 4);
    EXPECT_EQ(g.cursor().row, 2);
    EXPECT_EQ(g.cursor().col, 3);
    g.feed("x\n\n\n\n\n\x1bM\x1b[S\x1b[T\x1b[L\x1b[M\x1b[4;1Hend");
    EXPECT_EQ(g.tail_text(1), "end\n");
}

TEST(GridSurface, ResizeCutsAWideCharacterAtTheNewEdge) {
    GridSurface g(6, 1);
    g.feed("abc\xe4\xb8\xad");
    g.resize(4, 1);
    EXPECT_EQ(g.line(0)[3].width, 1);
    EXPECT_EQ(row_text(g, 0), "abc");
}

TEST(TailText, BottomLinesTrimmedOfTrailingWhiteSpace) {
    GridSurface g(80, 24);
    g.feed("\x1b[19;1Hbuild ok\x1b[24;1HContinue? (y/n)");
    EXPECT_EQ(g.tail_text(6), "build ok\n\n\n\n\nContinue? (y/n)\n");

    GridSurface small(10, 4);
    small.feed("a\r\nb");
    EXPECT_EQ(small.tail_text(6), "a\nb\n\n\n");
    EXPECT_EQ(small.tail_text(1), "\n");
    EXPECT_EQ(small.tail_text(0), "");

    // Every Unicode white space is trimmed, a blank-looking character that is
    // not white space is kept; a wide character's placeholder is a blank.
    GridSurface u(12, 4);
    u.feed("a\u3000\u00a0\r\n\u00a0b\u2007\r\nc\u2800\r\n\u4e2d");
    EXPECT_EQ(u.tail_text(4), "a\n\u00a0b\nc\u2800\n\u4e2d\n");

    g.resize(100, 30);
    const std::string t = g.tail_text(40);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 30);
    g.feed("\x1b[30;100HZ");
    EXPECT_EQ(g.tail_text(1), std::string(99, ' ') + "Z\n");
}

// Random edits, margins, modes and resizes must never leave a broken wide
// pair, a line of the wrong length or a cursor off the screen.
TEST(GridSurface, RandomInputKeepsTheGridConsistent) {
    // clang-format off
    const char* pieces[] = {
        "\x1b[", "1", "3", "7", "12", ";", "H", "J", "K", "@", "P", "L", "M", "S", "T", "X",
        "r", "m", "b", "\x1b[?1049h", "\x1b[?1049l", "\r\n", "\n", "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80", "e\xcc\x81", "abc", "\x1b[4h", "\x1b[4l", "\x1b[?69h\x1b[3;7s",
        "\x1b[?69l", "\x1bM", "\x1b[1\"q", "\x1b[0\"q", "\x1b[?2K", "\x1b[?2J", "\x1b#8",
        "\t", "\x1b[?7l", "\x1b[?7h", "\x1b[2;5r", "\x1b[41m", "\x1b[0m", "\xe4", "\xb8",
        "\x1b#6",
    };
    // clang-format on
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        GridSurface g(12, 6);
        for (int step = 0; step < 10'000; ++step) {
            if (rng() % 200 == 0) {
                const auto cols = static_cast<std::uint16_t>(1 + rng() % 20);
                const auto rows = static_cast<std::uint16_t>(1 + rng() % 10);
                g.resize(cols, rows);
            } else {
                g.feed(pieces[rng() % std::size(pieces)]);
            }
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            ASSERT_LT(g.cursor().row, g.rows()) << where;
            ASSERT_LT(g.cursor().col, g.cols()) << where;
            // The tail is read from the written part of each line only: it
            // must still be what the cells show.
            std::string tail;
            for (std::uint16_t r = 0; r < g.rows(); ++r) tail += row_text(g, r) + "\n";
            ASSERT_EQ(g.tail_text(g.rows()), tail) << where;
            for (std::uint16_t r = 0; r < g.rows(); ++r) {
                const auto l = g.line(r);
                ASSERT_EQ(l.size(), g.cols()) << where;
                for (std::size_t c = 0; c < l.size(); ++c) {
                    if (l[c].width == 2) {
                        ASSERT_TRUE(c + 1 < l.size() && l[c + 1].width == 0) << where;
                    }
                    if (l[c].width == 0) {
                        ASSERT_TRUE(c > 0 && l[c - 1].width == 2) << where;
                    }
                }
            }
        }
    }
}

// The grid writes runs of plain ASCII itself; whatever came before them,
// fed whole or cut anywhere, every cell, the cursor, the scrollback and what
// later output and queries see must be what the core gives for the same feeds
// when it writes each character itself.
TEST(GridSurface, FastTextEqualsTheCoreForAnyOutput) {
    // clang-format off
    const char* pieces[] = {
        "ab", "word ", "longer words here ", "0123456789abcdefghijklmnopqrstuvwxyz", "x",
        "\r\n", "\r", "\n", "\b", "\t", "\x7f", std::string_view("\0", 1).data(),
        "\xe4\xb8\xad", "e\xcc\x81", "\xcc\x81", "\xe6", "\xe6\x97", "ab\xe6", "\xf0\x9f\x98\x80",
        "\xe3\x82\x8f\xe3\x82\x9a", "\xe3\x82\x9a",  // a kana with a sound mark, the mark alone
        "\x1b[31m", "\x1b[1;38;2;10;20;30m", "\x1b[0m", "\x1b[38;5;208m",
        // Arguments of every length, some past what a colour can take.
        "\x1b[38;2;255;128;7m", "\x1b[1234567;48;5;9999m", "\x1b[0004h", "\x1b[00000000004l",
        "\x1b[4:3m", "\x1b[9999;10000m",
        "\x1b[2;5H", "\x1b[H", "\x1b[99;99H", "\x1b[3C", "\x1b[2D", "\x1b[5G",
        "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[;4h", "\x1b[4;20h", "\x1b[4:1h",
        "\x1b[18446744073709551620h", "\x1b[?6h", "\x1b[?6l", "\x1b[?6;7h", "\x1b[>4h",
        "\x1b[4$h", "\x1b[2;4r", "\x1b[r", "\x1b[?69h\x1b[3;7s", "\x1b[?69l",
        "\x1b(0", "\x1b(B", "\x1b(A", "\x1b)0", "\x1b*0", "\x1b+A", "\x1b((0", "\x1b(Z",
        "\x0e", "\x0f", "\x1bn", "\x1bo", "\x1bN", "\x1bO", "\x1b[1\"q", "\x1b[0\"q",
        "\x1b[\"q", "\x1b[2\"q", "\x1b[?1\"q", "\x1b[1 \"q", "\xc3", "\xfe", "ok\xe4\xb8",
        "\x1b""c", "\x1b[3b", "\x1b#8", "\x1b#6", "\x1b" "7", "\x1b" "8", "\x1b[s", "\x1b[u",
        "\x1b[!p", "\x1b[?1049h", "\x1b[?1049l", "\x1b]0;title\x0e\x07", "\x1bP$q\"q\x1b\\",
        "\x1b[2J", "\x1b[K", "\x1b[3X", "\x1b[2@", "\x1b[P", "\x1bM", "\x1b[6n", "\x1b",
        "\x1b[", "\x1b[?", "\x18", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m",
    };
    // clang-format on
    for (unsigned seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        const auto cols = static_cast<std::uint16_t>(1 + rng() % 24);
        const auto rows = static_cast<std::uint16_t>(1 + rng() % 8);
        constexpr auto kCore = GridSurface::TextPath::Core;
        GridSurface whole(cols, rows), whole_core(cols, rows, kCore);
        GridSurface split(cols, rows), split_core(cols, rows, kCore);
        std::string carry;  // what the split pair has yet to be fed
        auto feed_split = [&](std::string_view bytes) {
            split.feed(bytes);
            split_core.feed(bytes);
        };
        for (int step = 0; step < 1500; ++step) {
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            if (rng() % 300 == 0) {
                feed_split(std::exchange(carry, {}));
                const auto c = static_cast<std::uint16_t>(1 + rng() % 24);
                const auto r = static_cast<std::uint16_t>(1 + rng() % 8);
                for (GridSurface* g : {&whole, &whole_core, &split, &split_core}) g->resize(c, r);
            }
            const char* piece = pieces[rng() % std::size(pieces)];
            const std::string_view bytes(piece, *piece == 0 ? 1 : std::strlen(piece));
            whole.feed(bytes);
            whole_core.feed(bytes);
            carry += bytes;
            while (!carry.empty() && rng() % 3 == 0) {  // cut anywhere
                const std::size_t cut = 1 + rng() % carry.size();
                feed_split(std::string_view(carry).substr(0, cut));
                carry.erase(0, cut);
            }
            if (step % 50 == 49) {
                feed_split(std::exchange(carry, {}));
                SCOPED_TRACE(where);
                expect_same_grid(whole, whole_core);
                expect_same_grid(split, split_core);
                ASSERT_EQ(replies(whole), replies(whole_core));
                ASSERT_EQ(replies(split), replies(split_core));
                if (HasFailure()) return;
            }
        }
    }
}

// The states of the core that decide where and as what printable ASCII
// lands, each set just before a run the grid would write itself.
TEST(GridSurface, FastTextFollowsTheCoresModes) {
    // clang-format off
    const char* cases[] = {
        "\x1b(0lqqqqk\x1b(B done",              // line drawing in G0, then ASCII again
        "\x1b)0\x0elqqqqk\x0f done",            // line drawing shifted in from G1
        "\x1b(Aa#b#c#d\x1b(B #e",               // the UK set turns # into a pound sign
        "\x1b*0\x1bnlqqqk\x1b(B\x1b""c abcd",   // G2 locked in, then a full reset
        "ab\xe6\x1bOqrst uvwx",                // a single shift with a broken character waiting
        "abcdefgh\r\x1b[4hXYZW\x1b[4l tail",     // insert mode pushes the line right
        "\x1b[2;3r\x1b[?6h\x1b[5Cabcdefghijklmnop",  // origin mode inside a scroll region
        "\x1b[1\"qprotected\x1b[0\"q plain\x1b[1\"q\x1b[\"q plain",  // protected cells
        "\x1b[1\"q\x1b[?0\"q\x1b[1 \"q\x1b[3\"qstill protected",  // ignored forms
        "ab\xe6\rcdefgh",                       // a broken character waits in G0's decoder
        "ab\xe4\xb8\x0f" "cdefgh\x1b(B\x1b(\x1b""c" "ijkl",  // cut short, then redesignated
        "\x1b[?7labcdefghijklmnopqrstuvwxyz\x1b[?7h", // no wrap: the last column is rewritten
        "abcdefghijklmnopqrstuvwxyz0123456789",  // wraps across lines and scrolls
        "\xe4\xb8\xad\xe4\xb8\xad" "abcdefghijklm\x1b[3b",  // wide characters before, repeat after
    };
    // clang-format on
    for (const char* text : cases) {
        for (std::size_t cut = 0; cut <= std::strlen(text); ++cut) {
            GridSurface fast(9, 3), core(9, 3, GridSurface::TextPath::Core);
            for (GridSurface* g : {&fast, &core}) {
                g->feed(std::string_view(text, cut));
                g->feed(std::string_view(text + cut));
                g->feed("\x1b[6n+\xcc\x81");  // where the cursor is; what a mark joins
            }
            SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
            expect_same_grid(fast, core);
            ASSERT_EQ(replies(fast), replies(core));
            if (HasFailure()) return;
        }
    }
    // What a dropped string held (too long for the core, or broken by a
    // control after an ESC), or the sequence that ends it, never reaches the
    // core, so it changes none of its modes.
    const std::string dropped[] = {
        "\x1b)0\x0e\x1b]0;" + std::string(100, 'x') + "\x0f" + std::string(5000, 'x') +
            "\x07lqqqqk\x0f",
        std::string("ab\xe6\r\x1b]0;x\x1b\0nabcdefgh", 20),
        // A shift between the ESC and the byte that opens the string goes
        // with it.
        "\x1b(0\x1b\x0eP\x1b\tabcdefgh",
        "\x1b(0\x1b\x0e]" + std::string(5000, 'x') + "\x07lqqqqk",
    };
    for (const std::string& text : dropped) {
        GridSurface fast(9, 3), core(9, 3, GridSurface::TextPath::Core);
        for (GridSurface* g : {&fast, &core}) g->feed(text);
        expect_same_grid(fast, core);
    }
}

// Text with UTF-8 in it is written by the grid too when every character is
// one the core gives one or two cells of its own; whatever the characters,
// the width of the screen and where the output is cut, the result must be
// the core's.
TEST(GridSurface, FastUnicodeTextEqualsTheCore) {
    // clang-format off
    const char* cases[] = {
        "d\xc3\xa9j\xc3\xa0 \xc3\xbc" "ber na\xc3\xafve caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9 \xc3\xa0 la",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe7\xab\xaf\xe6\x9c\xab a\xe6\x97\xa5" "b\xe6\x9c\xac"
            "c\xe8\xaa\x9e\xe7\xab\xaf\xe6\x9c\xab\xe6\x97\xa5\xe6\x9c\xac",  // wide at every column
        "\xe2\x86\x92 \xe2\x9c\x93 ok \xe2\x94\x9c\xe2\x94\x80\xe2\x94\x80 \xe2\x94\x82 tree",
        "\xf0\x9f\x98\x80 smile \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\xa0\x80\x80 ext",  // astral
        "e\xcc\x81 \xc3\xa9\xcc\x81x a\xe2\x80\x8b" "b c\xef\xb8\x8f d\xc2\xad",  // combining, zero width
        "\xc2\x85 c1 \xc2\x9b[1m \xed\xa0\x80 \xef\xbf\xbe \xef\xbf\xbf \xe0\x80\xaf \xf4\x90\x80\x80",
        "ab\xe6" "cd\xc3 \xe6\x97 x\xc3\xa9\xe6\x97\xa5\xf8\x80\x80\x80\x80 y",  // broken characters
        "\xea\xb0\x80\xed\x9e\xa3 \xef\xbc\xa1\xef\xbd\x9d \xe3\x80\x80\xe3\x80\xbf",
        "\x1b[?7l\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xc3\xa9\x1b[?7h",
        "\x1b[4h\xc3\xa9t\xc3\xa9\x1b[4l \x1b[1\"q\xc3\xa9t\xc3\xa9\x1b[0\"q \x1b(0\xc3\xa9lqk\x1b(B",
        "\x1b\x4e\xc3\xa9t\xc3\xa9 \x1b\x4fx\xc3\xa9 \x0e\xc3\xa9\x0f",  // single shifts, shifts
        "\xe6\x97\xa5\x1b[3b\xc3\xa9t\xc3\xa9\x1b[2b\x1b#8\xc3\xa9t\xc3\xa9",  // repeat, screen fill
        "\x1b[3;1H\x1b#6d\xc3\xa9j\xc3\xa0 vu\x1b[1;4H\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
        "\x1b[1;1H\xe6\x97\xa5\xe6\x9c\xac\x1b[1;2Hx\xc3\xa9\xc3\xa9\x1b[1;6H\xc3\xa9\xe6\x97\xa5z",  // halves
        // A run that starts on a placeholder, ends on a wide character's
        // first half and passes a marked cell.
        "\x1b[1;1He\xcc\x81\xe6\x97\xa5" "a\xcc\x81\xe6\x9c\xac\x1b[1;3Hxy\xc3\xa9\x1b[1;3Hxyz",
        // C1 characters from the first column: the core's cursor goes left
        // of the line, and writes there until it comes back.
        "\xc2\x85\xc2\x82\x13 \xe7\xb5\x82\xc3\xa9t\xc3\xa9 \xc2\x9b\r"
            "\xc2\x85\xe7\xb5\x82" "abc",
        // The kana sound marks and the ideographic tone marks combine but
        // take two cells each: a character with them is as wide as all of
        // them together, and one that reaches the end of the line leaves
        // the cursor on its first cell with the wrap due, further from the
        // end than a wide character can. Much that leaves the cursor where
        // it is keeps it due: a line feed on the bottom line, a return on
        // the first column, a bell, a colour change, a screen fill; a
        // repeat of it leaves one due too.
        "\x1b[9Hab\xe3\x82\x8f\xe3\x82\x9a\n\xed\x95\x9cx",
        "abc\xe3\x82\x99\x07xyzw\r\xe3\x82\x8f\xe3\x82\x9a\xe3\x82\x9a\rabcd",
        "abc\xe3\x80\x81\xe3\x80\xaa\x1b[1mxyzw a\xe3\x82\x8f\xe3\x82\x9a\xe3\x82\x9a\x1b[mxyzw",
        "abc\xe3\x80\x81\xe3\x80\xaa\x1b#8xyzw",
        "\xe3\x82\x8f\xe3\x82\x9a\x1b[b\x1b[1mabcd",
    };
    // clang-format on
    // Where the cursor is, what a mark then joins and what a repeat repeats.
    const char* probe = "\x1b[6n\xcc\x81\x1b[2b";
    for (const char* text : cases) {
        for (std::uint16_t cols : {4, 5, 6, 7, 12}) {
            for (std::size_t cut = 0; cut <= std::strlen(text); ++cut) {
                GridSurface fast(cols, 4), core(cols, 4, GridSurface::TextPath::Core);
                for (GridSurface* g : {&fast, &core}) {
                    g->feed(std::string_view(text, cut));
                    g->feed(std::string_view(text + cut));
                    g->feed(probe);
                }
                SCOPED_TRACE(std::string(text) + " at " + std::to_string(cols) +
                             " columns cut at " + std::to_string(cut));
                expect_same_grid(fast, core);
                ASSERT_EQ(replies(fast), replies(core));
                if (HasFailure()) return;
            }
        }
    }
}

// Text whose first character ends a broken one still waiting in the
// decoder it goes through decodes to one character more than it has bytes
// (the U+FFFD first). At the end of a feed, or of what the grid hands the
// core at once, every one of them must land, as they do with more output
// after them: the core keeps room for as many characters as it is given
// bytes, and past that it writes beyond its buffer or takes the rest
// through another decoder. '?' stands for U+FFFD.
TEST(GridSurface, TextAfterABrokenCharacterLandsWhole) {
    const struct {
        std::vector<std::string> feeds;
        const char* row;
    } cases[] = {
        // clang-format off
        {{std::string("\xfd\0", 2), "\xff\xff\xff" "a"}, "????a"},
        {{"\xe2\x1b;", "\xe2m\xe2" "d"}, "??m?d"},
        {{"\xc3\x1bm", "\xfe\xfe\xd7r"}, "????r"},
        {{"ab\xe6\r", "c"}, "?c"},
        {{"\xe6\r", "ab\xe6\r", "c\x80"}, "?c?"},    // the rest in the same decoder
        {{"\x1b(0\xce\r", "\xce" "0m"}, "??0m"},  // a call from 0x80 on takes ASCII as it is
        {{"\xe6\r", "\xff" "b\x1b]0;t", "\x07"}, "??b"},  // before a string held back
        // clang-format on
    };
    for (const auto& c : cases) {
        std::string want;
        for (const char* ch = c.row; *ch != 0; ++ch)
            want += *ch == '?' ? "\xef\xbf\xbd" : std::string(1, *ch);
        GridSurface fast(12, 3), core(12, 3, GridSurface::TextPath::Core);
        for (GridSurface* g : {&fast, &core})
            for (const std::string& f : c.feeds) g->feed(f);
        std::string fed;
        for (const std::string& f : c.feeds) fed += f;
        SCOPED_TRACE(fed);
        EXPECT_EQ(row_text(core, 0), want);
        expect_same_grid(fast, core);
    }
}

// The grid takes the common SGRs into its pen without the core; cells, the
// pen the core saves and restores, its answer to a query of the rendition and
// the cursor after each must still be the core's, whatever came before and
// wherever the output is cut.
TEST(GridSurface, FastPenEqualsTheCore) {
    // clang-format off
    const char* cases[] = {
        "\x1b[1;31mred\x1b[0m plain\x1b[m\x1b[;4mline",
        "\x1b[3;5;7;9;21mall\x1b[22;23;24;25;27;29mnone",
        "\x1b[12mfont\x1b[10m\x1b[19mlast\x1b[39;49m",
        "\x1b[38;5;208;48;2;1;2;3mboth\x1b[100;47;91;107mbright",
        "\x1b[38;2;255;0;255m\x1b[48;5;0m\x1b[1;38;2;10;20;30mrgb",
        "\x1b[4:3mcurly\x1b[2;6;8mignored\x1b[38;5mno index\x1b[38mbare",
        "\x1b[38;2;300;1;2mout of range\x1b[48;2;1;2mshort\x1b[00000031mzeros",
        "\x1b[31m\x1b" "7\x1b[32mgreen\x1b" "8restored\x1b[33m\x1b[s\x1b[0m\x1b[u",
        "\x1b[1;4;38;5;9m\x1b[?1049halt\x1b[0m\x1b[?1049lback",
        "\x1b[1;3;21;5;7;9;15;38;2;1;2;3;48;5;6m\x1bP$qm\x1b\\",
        "\x1b[31m\x1bP$qm\x1b\\\x1b[4:3;38;5;77m\x1bP$qm\x1b\\",
        "ab\xe6\x1b[31mc\xe6\x1b[1m\x1b[Kd\xc3\xa9\x1b[32me\xcc\x81",
        "abcdefghijkl\x1b[31mmnop\x1b[1mq\x1b[0m",   // after a wrap that is due
        "\x1b[2;3r\x1b[?6h\x1b[?69h\x1b[2;4s\x1b[99;99Hab\x1b[1;31mcd",  // origin mode
        "\x1b[5;1H\x1b[?7labcdefghijklmnop\x1b[35mq\x1b[?7h",
        "\x1b[44m\x1b[2J\x1b[K\x1b[3X\x1b[2@\x1b[L\n\n\n\n",  // erases take the pen's colours
        "\x1b[1\"q\x1b[31mprot\x1b[0m\x1b[0\"q",
        "\x1b[31m\x1b[!p\x1b[32m\x1b""c\x1b[33mreset",
        // A broken character waiting in the decoder that the text before a
        // colour change goes through, and one more U+FFFD than that text
        // has bytes: the core path's write goes on past it, the grid's
        // ends there.
        "\x1b(0\xce\x13\xce" "0m\x1b[m",  // the rest as line drawing
        "\xe2\x1b;\xe2m\xe2" "d\x1b[m",
        "\xc3\x1bm\xfe\xfe\xd7r\x1b[m",
        "\xfd\x13\xff\xff\xff" "a\x1b[m",
        "\xe7\x13" "d\xfd\x13\xfemr\x1b[m",
        "ab\xe6\r\x1b[31mc\x1b[0m\xe6\rdef\x1b[1m",  // through the set shifted in
        // A C1 control decoded from UTF-8 moves the cursor back, off the
        // line from the first column, where only a sequence bounds it.
        "\x1b[m\xc2\x9b\x1b;;",
        "\x1b[31m\xc2\x85\x1b[6n\x1b[32m\xc2\r\x9b\x1b" "7;\x1b" "8",
        "\x1b[1m\r\xc2\x9b\x1b[34mab\xc2\x9b\x1b[35m\x1b[D\xc2\x9b\x1bP$qm\x1b\\",
        // FE or FF between its two bytes is a U+FFFD of its own, which here
        // wraps, so that the C1 control lands on the first column.
        "\x1b[12G\x1b[m\xc2\xff\x84\x1bJ\x80",
        // Text and colour changes with nothing else between, then what
        // goes by the last character: a repeat, a mark, an insert.
        "ab\x1b[31mcd\x1b[1m\x1b[3bef\x1b[0m\x1b[2b",
        "d\xc3\xa9j\xc3\xa0\x1b[32m\xcc\x81x\x1b[33m\xe6\x97\xa5\x1b[m\x1b[b",
        "word\x1b[44m\x1b[2@more\x1b[0m\x1b[1;1H\x1b[4h\xc3\xa9\x1b[4l",
    };
    // clang-format on
    // What the core then shows of its pen: a query, a save and restore
    // around a change, and text.
    const char* probe =
        "\x1bP$qm\x1b\\\x1b"
        "7\x1b[0m\x1b"
        "8x\x1b[6n";
    for (const char* text : cases) {
        for (std::size_t cut = 0; cut <= std::strlen(text); ++cut) {
            GridSurface fast(12, 5), core(12, 5, GridSurface::TextPath::Core);
            for (GridSurface* g : {&fast, &core}) {
                g->feed(std::string_view(text, cut));
                g->feed(std::string_view(text + cut));
                g->feed(probe);
            }
            SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
            expect_same_grid(fast, core);
            ASSERT_EQ(replies(fast), replies(core));
            if (HasFailure()) return;
        }
    }
}

// A cursor saved on a line or column that a smaller screen no longer has
// comes back on the screen's edge: the core would keep it off the screen and
// read its line table past the end.
TEST(GridSurface, RestoredCursorStaysOnAScreenThatShrank) {
    // clang-format off
    const struct {
        const char* save;
        const char* restore;
        std::uint16_t cols, rows;
        const char* last_line;
    } cases[] = {
        {"\x1b[4;2H\x1b" "7", "\x1b" "8ab", 9, 2, " ab"},
        {"\x1b[4;2H\x1b[?1048h", "\x1b[?1048lab", 9, 2, " ab"},
        {"\x1b[2;8H\x1b[?1049h", "\x1b[?1049la", 4, 2, "   a"},
    };
    // clang-format on
    for (const auto& c : cases) {
        GridSurface g(9, 4);
        g.feed(c.save);
        g.resize(c.cols, c.rows);
        g.feed(c.restore);
        SCOPED_TRACE(c.restore);
        EXPECT_EQ(row_text(g, c.rows - 1).substr(0, std::strlen(c.last_line)), c.last_line);
        g.feed("\x1b[6n");
        EXPECT_EQ(replies(g), "\x1b[" + std::to_string(c.rows) + ";" +
                                  std::to_string(std::min<int>(c.cols, 4)) + "R");
    }
}

TEST(GridSurface, MovedGridKeepsWorking) {
    GridSurface a(10, 2);
    a.feed("abc");
    GridSurface b(std::move(a));
    b.feed("\x1b[6n");
    EXPECT_EQ(replies(b), "\x1b[1;4R");
    EXPECT_EQ(row_text(b, 0), "abc");
}

}  // namespace
