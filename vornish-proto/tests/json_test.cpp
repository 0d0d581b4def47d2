// The JSON layer: numbers, strings, indentation, depth and document rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornish/proto/wire.hpp"

using namespace vornish::proto;
using json::format_f32;
using json::format_f64;

// Plain notation covers decimal exponents -6 to 12: 1e-6f prints "0.000001" but 1e-7f prints
// "1e-7", and 1e12f stays plain while 1e13f becomes "1e+13". A whole number in plain form keeps
// ".0", so it reads back as floating point; the exponent form has no such suffix.
TEST(Numbers, F32ShortestWithPlainRangeMinus6To12) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.5f, "0.5"},
        {1.0f / 3, "0.33333334"},
        {0.05f, "0.05"},
        {0.1f, "0.1"},
        {-2.25f, "-2.25"},
        {123456.7f, "123456.7"},
        {1e-6f, "0.000001"},
        {1.5e-6f, "0.0000015"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {2.5e13f, "2.5e+13"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

// A float widened to double shows the double's shortest digits, so double(0.1f) gives
// "0.10000000149011612" where format_f32 gives "0.1". The limits differ as well: 1e-6 already
// needs an exponent here, and 1e15 is still plain.
TEST(Numbers, F64InValuesUsesPlainRangeMinus5To15) {
    EXPECT_EQ(format_f64(double(1.0f / 3)), "0.3333333432674408");
    EXPECT_EQ(format_f64(double(0.1f)), "0.10000000149011612");
    EXPECT_EQ(format_f64(0.5), "0.5");
    EXPECT_EQ(format_f64(1e-5), "0.00001");
    EXPECT_EQ(format_f64(1e-6), "1e-6");
    EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
    EXPECT_EQ(format_f64(1e16), "1e+16");
    EXPECT_EQ(format_f64(18446744073709551616.0), "1.8446744073709552e+19");
}

// The text 4e+38 lies just above the largest float, about 3.4028235e38, so narrowing it gives
// infinity back with its sign. NaN has no such number and becomes null.
TEST(Numbers, InfinityIsWrittenJustBeyondTheRangeAndNaNAsNull) {
    float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(format_f32(inf), "4e+38");
    EXPECT_EQ(format_f32(-inf), "-4e+38");
    EXPECT_EQ(json::narrow_to_f32(4e+38), inf);
    EXPECT_EQ(json::narrow_to_f32(-4e+38), -inf);
    EXPECT_EQ(format_f32(std::nanf("")), "null");
    EXPECT_EQ(format_f64(double(inf)), "null");
    cmd::SetRatios r{"w_1", {}, {inf, 0.5f, std::nanf("")}};
    EXPECT_EQ(to_compact(r), R"({"workspace_id":"w_1","node_path":[],"ratios":[4e+38,0.5,null]})");
    // For the same infinite ratio the value tree holds null where the direct text above holds
    // 4e+38, so the two ways of writing are not interchangeable.
    EXPECT_TRUE(to_value(r)["ratios"][0].is_null());
}

TEST(Numbers, NarrowingRoundsToNearestAndSaturatesToInfinity) {
    EXPECT_EQ(json::narrow_to_f32(0.1), 0.1f);
    EXPECT_EQ(json::narrow_to_f32(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::narrow_to_f32(-1e39), -std::numeric_limits<float>::infinity());
    // Just above the largest float but below the halfway point: stays finite.
    EXPECT_EQ(json::narrow_to_f32(3.4028235e38 * (1 + 1e-9)), std::numeric_limits<float>::max());
    // This is 2^128 - 2^103, exactly halfway between the largest float and 2^128. The tie goes to
    // the even neighbour, which here is the step into infinity.
    EXPECT_EQ(json::narrow_to_f32(340282356779733661637539395458142568448.0),
              std::numeric_limits<float>::infinity());
}

TEST(Strings, EscapesControlsAndReplacesInvalidUtf8) {
    // clang-format off
    struct Case {
        // Both texts are std::string so that a row can give an explicit length and keep an
        // embedded NUL. Literals such as "a\xFF" "b" are split because b is a hex digit and would
        // otherwise join the escape. One replacement character stands for the cut-off sequence,
        // but the surrogate's three bytes give three and the overlong's two bytes give two.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x9D\xAF \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x9D\xAF \xF0\x9F\x98\x80\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},                      // truncated sequence
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},      // overlong
        {std::string("n\0ul", 4), "\"n\\u0000ul\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string out;
        json::TextSink::append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Strings, WrittenTextAlwaysParsesBack) {
    // A workspace name taken from a damaged path still makes a readable frame.
    Group g{"g_1", "bad\xFFname", "#fff", 0};
    // Success is the whole check: the bad byte is written as a replacement character, so the name
    // read back differs from g's and comparing the two would fail.
    auto env = decode_envelope(encode_envelope(Envelope{Evt{evt::GroupsChanged{{g}}}}));
    ASSERT_TRUE(env) << env.error;
}

TEST(Pretty, TwoSpacesOneItemPerLineEmptyContainersInline) {
    Workspace w;
    w.id = "w_1";
    w.path = "/p";
    w.name = "p";
    // An unset optional is written as null here, while the optional command arguments leave their
    // key out. Keys follow a fixed order, not the sorted one of a value tree.
    EXPECT_EQ(to_pretty(w), R"({
  "id": "w_1",
  "path": "/p",
  "name": "p",
  "group_id": null,
  "order": 0,
  "unread": false,
  "pinned": false,
  "layout": null,
  "zoomed": null,
  "surfaces": {}
})");
    EXPECT_EQ(to_pretty(std::vector<std::string>{}), "[]");
    EXPECT_EQ(to_pretty(std::vector<std::uint32_t>{1, 2}), "[\n  1,\n  2\n]");
}

TEST(Documents, DepthLimitIs127) {
    auto nested = [](int d) { return std::string(d, '[') + std::string(d, ']'); };
    EXPECT_TRUE(from_text<Json>(nested(127), Setting::Buffered));
    auto deep = from_text<Json>(nested(128), Setting::Buffered);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error, "recursion limit exceeded");
    // The depth error wins over the type error: an array is no Workspace either, yet the limit is
    // what gets reported.
    EXPECT_EQ(from_text<Workspace>(nested(200)).error, "recursion limit exceeded");
    // A value at the bottom of 127 levels still fits.
    EXPECT_TRUE(from_text<Json>(std::string(127, '[') + "1" + std::string(127, ']')));
    std::string obj127;
    for (int i = 0; i < 127; ++i) obj127 += "{\"a\":";
    obj127 += "\"x\"" + std::string(127, '}');
    EXPECT_TRUE(from_text<Json>(obj127));
    // Objects count as levels too.
    std::string objs;
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    objs += "1" + std::string(128, '}');
    EXPECT_EQ(from_text<Json>(objs).error, "recursion limit exceeded");
}

TEST(Documents, ExactlyOneValueWithWhitespaceAround) {
    EXPECT_TRUE(from_text<ConfigView>(
        " \n\t{\"default_shell\":\"a\",\"font_family\":\"b\",\"font_size\":1,\"theme\":\"c\","
        "\"accent\":\"d\"}\r\n "));
    EXPECT_FALSE(from_text<Json>("{} {}"));
    EXPECT_FALSE(from_text<Json>("{}x"));
    EXPECT_FALSE(from_text<Json>(""));
    EXPECT_FALSE(from_text<Json>("   "));
    EXPECT_FALSE(from_text<Json>("\xEF\xBB\xBF{}"));  // a byte-order mark is no white space
    EXPECT_FALSE(from_text<Json>("\"\xFF\""));        // invalid UTF-8
    // The explicit length keeps the NUL in the input, where it counts as text after the document
    // and not as its end.
    EXPECT_FALSE(from_text<Json>(std::string("{}\0", 3)));
}

// The kind follows the spelling, not the value: 5.0 and 1e2 are whole yet floating point, and 1e2
// is shown as `100.0`.
TEST(Describe, FoundValues) {
    struct Case {
        const char* json;
        const char* found;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"3.5", "floating point `3.5`"},
        {"5.0", "floating point `5.0`"},
        {"1e2", "floating point `100.0`"},
        {"\"yes\"", "string \"yes\""},
        {"\"a\\\"b\"", "string \"a\\\"b\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        json::Parser p;
        json::DocView v;
        std::string err;
        ASSERT_TRUE(p.parse(c.json, v, err)) << c.json;
        EXPECT_EQ(json::describe(v), c.found);
    }
}

// The wording turns on the length of the list: one name alone, two joined by "or", three listed
// after "one of".
TEST(Describe, CaseLists) {
    std::array<std::string_view, 1> one{"a"};
    std::array<std::string_view, 2> two{"a", "b"};
    std::array<std::string_view, 3> three{"a", "b", "c"};
    EXPECT_EQ(json::unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_variant("x", three),
              "unknown variant `x`, expected one of `a`, `b`, `c`");
}
