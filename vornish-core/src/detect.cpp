#include "vornish/core/detect.hpp"

#include <algorithm>
#include <array>

namespace vornish::core {
namespace {

constexpr std::string_view kPrefix = "\x1b]133;";
constexpr char kBel = '\x07';
constexpr char kEsc = '\x1b';
// The longest partial prefix worth carrying over to the next batch.
constexpr std::size_t kMaxPartial = kPrefix.size() - 1;

bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t utf8_len(std::string_view s, char32_t* cp = nullptr) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n;
    char32_t v;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!is_cont(b(i))) return 0;
        v = (v << 6) | (b(i) & 0x3F);
    }
    if (cp) *cp = v;
    return n;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = utf8_len(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::optional<SurfaceState> mark_state(std::string_view payload) {
    if (!valid_utf8(payload)) return std::nullopt;
    const auto semi = payload.find(';');
    const std::string_view first = payload.substr(0, semi);
    if (first == "A") return SurfaceState::Idle;
    if (first == "C") return SurfaceState::Work;
    if (first != "D") return std::nullopt;
    if (semi == std::string_view::npos) return SurfaceState::Done;
    std::string_view code = payload.substr(semi + 1);
    code = code.substr(0, code.find(';'));
    return code.empty() || code == "0" ? SurfaceState::Done : SurfaceState::Error;
}

struct Terminator {
    std::size_t at;   // index of its first byte
    std::size_t len;  // 1 for BEL, 2 for ESC "\"
};

// Looks for the terminator starting at an index in [from, last]. An ESC that
// is the final byte of data may still be completed by the next batch.
std::optional<Terminator> find_terminator(std::string_view data, std::size_t from,
                                          std::size_t last) {
    const std::size_t end = std::min(data.size(), last + 1);
    for (std::size_t i = from; i < end; ++i) {
        if (data[i] == kBel) return Terminator{i, 1};
        if (data[i] == kEsc && i + 1 < data.size() && data[i + 1] == '\\') return Terminator{i, 2};
    }
    return std::nullopt;
}

// Where the prefix next starts at or after `pos`, found by its second byte:
// ESC begins every colour change of coloured output, while ']' follows it
// only in operating system commands.
std::size_t find_prefix(std::string_view data, std::size_t pos) {
    for (std::size_t from = pos + 1; from < data.size();) {
        const std::size_t at = data.find(kPrefix[1], from);
        if (at == std::string_view::npos) break;
        if (data.substr(at - 1).starts_with(kPrefix)) return at - 1;
        from = at + 1;
    }
    return std::string_view::npos;
}

// The longest tail of data (at most kMaxPartial bytes) that begins the prefix.
std::string_view partial_prefix_tail(std::string_view data) {
    for (std::size_t k = std::min(kMaxPartial, data.size()); k > 0; --k) {
        const std::string_view tail = data.substr(data.size() - k);
        if (tail == kPrefix.substr(0, k)) return tail;
    }
    return {};
}

}  // namespace

std::vector<SurfaceState> Osc133Scanner::feed(std::string_view bytes) {
    std::vector<SurfaceState> states;

    // Work on the batch itself when nothing is carried over, so the common
    // case copies only what has to be kept.
    const bool own = !buffer_.empty();
    if (own) buffer_.append(bytes);
    const std::string_view data = own ? std::string_view(buffer_) : bytes;

    // Keeps data[from, to) as the carry-over (data may alias buffer_).
    auto keep = [&](std::size_t from, std::size_t to) {
        if (own) {
            buffer_.erase(to);
            buffer_.erase(0, from);
        } else {
            buffer_.assign(data.substr(from, to - from));
        }
    };

    std::size_t resume = resume_;
    resume_ = 0;
    std::size_t pos = 0;
    while (data.size() - pos > kMaxPartial) {
        const std::size_t at = find_prefix(data, pos);
        if (at == std::string_view::npos) break;
        pos = at;
        const std::size_t body = pos + kPrefix.size();
        const std::size_t last_start = body + kMaxPayload;
        const auto term = find_terminator(data, std::max(body, resume), last_start);
        resume = 0;
        if (!term) {
            // Past the cap only once no terminator can start within it any more.
            const bool capped = data.size() > last_start &&
                                !(data.size() == last_start + 1 && data[last_start] == kEsc);
            if (capped) {
                pos = body;
                continue;
            }
            keep(pos, data.size());
            // Everything but a trailing ESC has been searched already.
            resume_ = std::max(kPrefix.size(), buffer_.size() - 1);
            return states;
        }
        if (auto s = mark_state(data.substr(body, term->at - body))) states.push_back(*s);
        pos = term->at + term->len;
    }

    const std::string_view tail = partial_prefix_tail(data.substr(pos));
    keep(data.size() - tail.size(), data.size());
    return states;
}

namespace {

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The last character of a non-empty s and its length in bytes; a byte that
// ends no well-formed sequence counts as one character of its own.
std::pair<char32_t, std::size_t> last_char(std::string_view s) {
    const std::size_t max_back = std::min<std::size_t>(4, s.size());
    for (std::size_t k = 1; k <= max_back; ++k) {
        const std::string_view tail = s.substr(s.size() - k);
        if (is_cont(static_cast<unsigned char>(tail[0]))) continue;
        char32_t cp = 0;
        if (utf8_len(tail, &cp) == k) return {cp, k};
        break;
    }
    return {0xFFFD, 1};
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        const auto [cp, len] = last_char(s);
        if (!is_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

constexpr std::array<std::string_view, 9> kPromptPatterns = {
    "(y/n)", "(Y/n)", "(y/N)", "[y/N]", "[Y/n]", "Press enter", "press enter", "\u276F 1.", "? ",
};

constexpr std::array<char32_t, 14> kSpinners = {
    0x280B, 0x2819, 0x2839, 0x2838, 0x283C, 0x2834, 0x2826,
    0x2827, 0x2807, 0x280F, U'-',   U'/',   U'\\',  U'|',
};

}  // namespace

std::optional<SurfaceState> FallbackScanner::scan(std::string_view text) {
    const std::string_view trimmed = trim_end(text);
    const auto nl = trimmed.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    for (const auto pattern : kPromptPatterns) {
        if (line.find(pattern) != std::string_view::npos) return SurfaceState::Wait;
    }
    line = trim_end(line);
    if (line.empty()) return std::nullopt;
    const char32_t last = last_char(line).first;
    if (std::find(kSpinners.begin(), kSpinners.end(), last) != kSpinners.end()) {
        return SurfaceState::Work;
    }
    return std::nullopt;
}

}  // namespace vornish::core
