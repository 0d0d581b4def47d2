/*
 * Checks the two detectors that turn terminal output into surface states. Osc133Scanner is
 * stateful: it is fed chunks and returns the states of the marks completed in that call, so its
 * tests vary where the stream is cut, how long a payload grows and how much is carried over.
 * FallbackScanner is a static function over a whole text, tested with one table of screens. A
 * missing state in a table means that nothing may be reported.
 */
#include "vornish/core/detect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vornish::core::FallbackScanner;
using vornish::core::Osc133Scanner;
using vornish::core::SurfaceState;
using States = std::vector<SurfaceState>;

constexpr auto Work = SurfaceState::Work;
constexpr auto Wait = SurfaceState::Wait;
constexpr auto Done = SurfaceState::Done;
constexpr auto Error = SurfaceState::Error;
constexpr auto Idle = SurfaceState::Idle;

const std::string ESC = "\x1b";
const std::string BEL = "\x07";
// ST and P are built from ESC, so they must stay below it: globals in one source file are
// initialised in the order they are defined.
const std::string ST = ESC + "\\";
const std::string P = ESC + "]133;";  // the mark prefix

// Builds one complete mark. Tests that need an unfinished one join P and a payload themselves.
std::string mark(const std::string& payload, const std::string& end = BEL) {
    return P + payload + end;
}

// Feeds the chunks one call each; returns what every call gave.
std::vector<States> feed_all(const std::vector<std::string>& chunks) {
    // One scanner serves all chunks, so what a call leaves unfinished reaches the next.
    Osc133Scanner s;
    std::vector<States> out;
    for (const auto& c : chunks) out.push_back(s.feed(c));
    return out;
}

// The first field alone picks the state, except that D also looks at the second: empty, absent or
// 0 means Done, and other values such as 130 or x mean Error. Malformed UTF-8 voids the mark even
// when it sits in an option that would otherwise be ignored.
TEST(Osc133Scanner, PayloadsAndTerminators) {
    struct Case {
        std::string payload;
        std::optional<SurfaceState> state;
    };
    const Case cases[] = {
        {"A", Idle},
        {"C", Work},
        {"D;0", Done},
        {"D", Done},
        {"D;", Done},
        {"D;0;extra", Done},
        {"D;1", Error},
        {"D;130", Error},
        {"D;x", Error},
        {"A;cl=m;aid=7", Idle},  // fields after the first are options
        {"A;\xc3\xa9", Idle},    // valid UTF-8 beyond ASCII
        {"B", std::nullopt},
        {"AB", std::nullopt},
        {"a", std::nullopt},
        {"", std::nullopt},
        {";A", std::nullopt},
        {"C" + ESC + "x", std::nullopt},   // an ESC without "\" belongs to the payload
        {"A;\xff", std::nullopt},          // not UTF-8
        {"A;\xc0\x80", std::nullopt},      // overlong
        {"A;\xed\xa0\x80", std::nullopt},  // surrogate
        {"A;\xe2\x82", std::nullopt},      // truncated
        {"xx" + P + "A", std::nullopt},    // a second prefix inside is payload
    };
    for (const auto& c : cases) {
        // Both terminators must give the same result, so the payload rules cannot depend on how a
        // mark ends.
        for (const std::string& end : {BEL, ST}) {
            SCOPED_TRACE(testing::PrintToString(c.payload) + (end == BEL ? " BEL" : " ST"));
            const States expected = c.state ? States{*c.state} : States{};
            // A fresh scanner for each case keeps a rejected payload from affecting the next one.
            // The text on both sides shows that a mark is found in the middle of output.
            EXPECT_EQ(Osc133Scanner().feed("out" + mark(c.payload, end) + "put"), expected);
        }
    }
}

// expected has one list per chunk, which pins down the call that reports a state as well as the
// state. For the mark spread over eight chunks, the first seven lists are empty and Error comes
// with the final backslash.
TEST(Osc133Scanner, MarksAcrossCalls) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<States> expected;
    };
    const Case cases[] = {
        {"three in one batch",
         {"out" + mark("D;0") + "$ " + mark("A") + "ls" + mark("C", ST) + "file"},
         {{Done, Idle, Work}}},
        {"prefix split after its third byte", {"hello\x1b]1", "33;C" + BEL}, {{}, {Work}}},
        {"terminator in the next call", {P + "C", BEL}, {{}, {Work}}},
        {"ESC \\ split between calls", {P + "C" + ESC, "\\"}, {{}, {Work}}},
        {"ESC at the end, then not \\", {P + "C" + ESC, "x" + BEL}, {{}, {}}},
        {"mark spread over many calls",
         {ESC, "]", "133", ";", "D;", "2", ESC, "\\"},
         {{}, {}, {}, {}, {}, {}, {}, {Error}}},
        {"looked like a prefix, was not", {"\x1b]13", "4;A" + BEL}, {{}, {}}},
        {"a ] without ESC, another command, then a mark after two ESCs",
         {"a]133;C" + BEL + ESC + "]0;t]133;D" + BEL + ESC + ESC + "]133;A" + BEL},
         {{Idle}}},
        {"a finished mark is not kept", {mark("A"), BEL, "3;C" + BEL}, {{Idle}, {}, {}}},
        {"states come from the call that completes them",
         {mark("A") + P + "C", BEL + mark("D;1")},
         {{Idle}, {Work, Error}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed_all(c.chunks), c.expected);
    }
}

// Cuts a stream of three marks, one plain escape sequence and loose text at each position, then
// feeds it byte by byte. The joined results must not depend on the cuts.
TEST(Osc133Scanner, AnySplitOfTheStreamGivesTheSameStates) {
    const std::string stream = "x" + mark("D;1", ST) + "y" + mark("A") + ESC + "[0m" + mark("C");
    const States all = {Error, Idle, Work};
    // k runs up to and including the size, so an empty first call and an empty second call are
    // covered too.
    for (std::size_t k = 0; k <= stream.size(); ++k) {
        SCOPED_TRACE(k);
        Osc133Scanner s;
        States got = s.feed(stream.substr(0, k));
        const States rest = s.feed(stream.substr(k));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, all);
    }
    Osc133Scanner s;
    States got;
    for (char c : stream) {
        const States r = s.feed(std::string(1, c));
        got.insert(got.end(), r.begin(), r.end());
    }
    EXPECT_EQ(got, all);
}

// The cap counts payload bytes only, without prefix or terminator: exactly kMaxPayload bytes still
// make a mark, one more does not. The result must be the same when the terminator arrives in a
// later call.
TEST(Osc133Scanner, PayloadLongerThanTheCapIsNoMark) {
    constexpr std::size_t cap = Osc133Scanner::kMaxPayload;
    // "A;" and filler up to the given payload length.
    auto payload = [](std::size_t len) { return "A;" + std::string(len - 2, 'x'); };
    struct Case {
        std::size_t len;
        std::string end;
        bool split;  // the terminator comes in a call of its own
        States expected;
    };
    const Case cases[] = {
        {cap, BEL, false, {Idle}}, {cap, BEL, true, {Idle}},  {cap, ST, false, {Idle}},
        {cap, ST, true, {Idle}},   {cap + 1, BEL, false, {}}, {cap + 1, BEL, true, {}},
        {cap + 1, ST, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.split ? " split" : ""));
        Osc133Scanner s;
        States got;
        if (c.split) {
            got = s.feed(P + payload(c.len));
            const States r = s.feed(c.end);
            got.insert(got.end(), r.begin(), r.end());
        } else {
            got = s.feed(P + payload(c.len) + c.end);
        }
        EXPECT_EQ(got, c.expected);
    }

    // ESC "\" straddling two calls right at the cap.
    Osc133Scanner s;
    // The trailing ESC may be the first half of a terminator, so it must not count against the cap
    // until the next byte is known. Nothing is reported yet, and the backslash then completes the
    // mark.
    EXPECT_EQ(s.feed(P + payload(cap) + ESC), States{});
    EXPECT_EQ(s.feed("\\"), States{Idle});
}

// An overlong payload costs only its own mark. The next one must be found whether it follows in
// the same call or in a later one.
TEST(Osc133Scanner, ScanningGoesOnAfterAnAbandonedMark) {
    const std::string junk(Osc133Scanner::kMaxPayload + 1000, 'x');
    EXPECT_EQ(Osc133Scanner().feed(P + junk + mark("C")), States{Work});
    EXPECT_EQ(feed_all({P + junk, mark("C")}), (std::vector<States>{{}, {Work}}));
    // The filler may hold the prefix of the next mark.
    EXPECT_EQ(feed_all({P + std::string(Osc133Scanner::kMaxPayload, 'x'), P + "D;0" + BEL}),
              (std::vector<States>{{}, {Done}}));
}

// Sends 256 chunks of 4096 bytes, 1 MiB in all, after a prefix that is never terminated. Memory
// use must not grow with the output.
TEST(Osc133Scanner, CarryOverStaysBounded) {
    Osc133Scanner s;
    EXPECT_TRUE(s.feed(P).empty());
    const std::string chunk(4096, 'y');
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(s.feed(chunk).empty());
        // The most that may be held is the prefix, a full payload and one ESC that could begin a
        // terminator.
        ASSERT_LE(s.pending_bytes(), P.size() + Osc133Scanner::kMaxPayload + 1);
    }
    // A mark right after the flood is still recognised, and once it is complete nothing stays
    // pending.
    EXPECT_EQ(s.feed(mark("A")), States{Idle});
    EXPECT_EQ(s.pending_bytes(), 0u);
    EXPECT_TRUE(s.feed("abc" + ESC + "]13").empty());
    EXPECT_EQ(s.pending_bytes(), 4u);  // only the partial prefix is carried
}

// Only the last line that is not blank counts, after trailing white space is trimmed. A prompt
// pattern on it gives Wait and is preferred to a spinner, which gives Work only as the last
// character. A question mark needs more text after it: "Which one? a or b" waits, while "Are you
// sure?" followed by blanks gives nothing.
TEST(FallbackScanner, LastLineDecides) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<SurfaceState> state;
    };
    // Several cases guard against stale matches: "Proceed (y/n)" followed by a line with "$ "
    // gives no state, and a prompt followed by "building |" gives Work.
    const Case cases[] = {
        {"(y/n) at the end", "Overwrite file? (y/n)\n\n\n", Wait},
        {"[Y/n] inside", "Do you want to continue? [Y/n] please\n", Wait},
        {"(Y/n)", "Proceed (Y/n)", Wait},
        {"(y/N)", "Delete (y/N)", Wait},
        {"[y/N]", "Really [y/N]", Wait},
        {"Press enter", "Press enter to continue", Wait},
        {"press enter", "then press enter", Wait},
        {"numbered choice", "\xe2\x9d\xaf 1. Yes\n", Wait},
        {"question and space inside", "Which one? a or b", Wait},
        {"pattern beats spinner", "Continue (y/n) |", Wait},
        {"braille spinner", "\xe2\xa0\x8b Thinking\n  \xe2\xa0\x8f  \n", Work},
        {"spinner after text", "Compiling \xe2\xa0\xb9", Work},
        {"pipe", "building |", Work},
        {"dash", "working -", Work},
        {"slash", "working /", Work},
        {"backslash", "working \\", Work},
        {"CRLF lines", "Continue (y/n)\r\nbuilding |\r\n", Work},
        {"Unicode blanks trimmed", "Working \xe2\xa0\x8b\xe3\x80\x80\xc2\xa0\n", Work},
        {"zero-width space is not blank", "Working |\xe2\x80\x8b", std::nullopt},
        {"shell prompt", "user@host ~ % ls -la\n", std::nullopt},
        {"dollar prompt", "$ make\n", std::nullopt},
        {"question mark at the end", "Are you sure?   \n   \n", std::nullopt},
        {"pattern only on an earlier line", "Proceed (y/n)\n$ ", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blank lines", "\n   \n\t\n", std::nullopt},
        {"spinner character not last", "| done", std::nullopt},
        {"other braille", "x \xe2\xa0\x80", std::nullopt},
        {"invalid UTF-8 at the end", "working |\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FallbackScanner::scan(c.text), c.state);
    }
}

}  // namespace
