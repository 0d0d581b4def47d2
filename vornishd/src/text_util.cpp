/*
 * Tests text for UTF-8 and mends what fails. One decoding step, sequence(), serves both ways:
 * valid_utf8() stops at its first 0, while lossy_utf8() puts in U+FFFD and goes on after the bytes
 * counted in bad. Environment values take the strict way, so a malformed one counts as unset.
 */
#include "text_util.hpp"

#include <cstdint>
#include <cstdlib>

namespace vornish::daemon::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid; `bad` is the
// number of bytes forming the maximal invalid prefix (at least 1) otherwise.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t n;
    // lo and hi narrow the second byte alone: they shut out overlong forms after E0 and F0,
    // surrogates after ED and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c == 0xE0) {
        n = 3;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        n = 3;
    else if (c == 0xED) {
        n = 3;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        n = 3;
    else if (c == 0xF0) {
        n = 4;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        n = 4;
    else if (c == 0xF4) {
        n = 4;
        hi = 0x8F;
    } else
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        // Counts the bytes accepted so far: E2 82 41 fails at k = 2 with bad = 2, so lossy_utf8()
        // writes one U+FFFD and then reads 41 afresh as 'A'.
        bad = k + 1;
    }
    return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence(s, i, bad);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string_view sv(v);
    if (!valid_utf8(sv)) return std::nullopt;
    return std::string(sv);
}

}  // namespace vornish::daemon::text
