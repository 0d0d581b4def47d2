// Text helpers for system text entering the daemon.
#include "text_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vornish::daemon::text {
namespace {

// Table-driven checks of the UTF-8 validator, the lossy converter and the environment reader.
// Valid text, embedded NUL included, must come through the converter unchanged, while invalid
// bytes become replacement characters. The environment checks reuse one process-wide variable, so
// each step overwrites what the step before it set.
TEST(TextUtil, Utf8) {
    // The UTF-8 bytes of U+FFFD. A cut-off but well-begun sequence yields one, bytes that can
    // begin nothing valid yield one each: F0 9F 98 gives one, C0 AF two.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xff"
         "b",
         false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},          // overlong
        {"\xED\xA0\x80", false, R + R + R},  // surrogate
        {"\xE2\x82", false, R},              // truncated: one replacement
        {"\xF0\x9F\x98", false, R},
        {"\xE2\x82x", false, R + "x"},
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
}

TEST(TextUtil, EnvText) {
    ::setenv("VORNISH_TEXT_TEST", "value", 1);
    EXPECT_EQ(env_text("VORNISH_TEXT_TEST"), "value");
    ::setenv("VORNISH_TEXT_TEST", "", 1);
    EXPECT_FALSE(env_text("VORNISH_TEXT_TEST"));
    ::setenv("VORNISH_TEXT_TEST", "bad\xff", 1);
    // Text that is not UTF-8 reads as no value, not as a repaired string.
    EXPECT_FALSE(env_text("VORNISH_TEXT_TEST"));
    ::unsetenv("VORNISH_TEXT_TEST");
    EXPECT_FALSE(env_text("VORNISH_TEXT_TEST"));
}

}  // namespace
}  // namespace vornish::daemon::text
