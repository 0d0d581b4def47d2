#include "vornish/proto/wire.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornish::proto {

std::string_view Cmd::name() const {
    return json::UnionInfo<Cmd>::wire[index()];
}
std::string_view Evt::name() const {
    return json::UnionInfo<Evt>::wire[index()];
}

void encode_envelope(std::string& out, const Envelope& env) {
    json::TextSink s(out, json::TextSink::Style::Compact);
    json::Codec<Envelope>::write(s, env);
}

std::string encode_envelope(const Envelope& env) {
    std::string out;
    out.reserve(128);
    encode_envelope(out, env);
    return out;
}

namespace {

// An output event, the bulk of what a client reads, in the exact form the
// encoder writes it, is read straight from the text: building the document's
// tape costs several times more for a long array of small numbers. Anything
// that departs from that form in any way (spacing, escapes, field order,
// numbers out of range, other members) is left to the general reader, so the
// result is always the one it gives.
constexpr std::string_view kOutputHead = R"({"kind":"evt","evt":"output","data":{"surface_id":")";
constexpr std::string_view kBytesHead = R"(","bytes":[)";
constexpr std::string_view kOutputTail = "}}";
constexpr std::size_t kPlainIdMax = 256;

bool plain_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

#if defined(__SSE2__)
// Four numbers of the array from the sixteen bytes at `p`, which begin one,
// into `out`. Sixteen bytes hold at least four numbers of up to three digits
// with their commas; finding the four commas at once spares each number the
// wait for where the one before it ended. The bytes taken, through the
// fourth comma, or 0 unless they are four such numbers with no leading zero
// and none past 255 (the careful way then reads the next one). Reads up to
// three bytes past the sixteen.
std::size_t four_numbers(const char* p, std::uint8_t* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto commas =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v))));
    // Fewer than four commas: a longer number, or the end of the array.
    unsigned at[4];
    unsigned rest = commas;
#pragma GCC unroll 4
    for (unsigned& a : at) {
        if (rest == 0) return 0;
        a = static_cast<unsigned>(std::countr_zero(rest));
        rest &= rest - 1;
    }
    const unsigned taken = at[3] + 1;
    const unsigned span = (1u << taken) - 1;
    bool bad = ((digits | commas) & span) != span;
    unsigned start = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const unsigned len = at[k] - start;
        bad |= len - 1 > 2;
        const unsigned n = std::min(std::max(len, 1u), 3u);
        const auto* b = reinterpret_cast<const unsigned char*>(p + start);
        const std::uint32_t x =
            (b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24) ^ 0x30303030u;
        // The digits moved to the top three bytes, as hundreds, tens and ones.
        const std::uint32_t top = x << (32 - 8 * n);
        const unsigned value = (top >> 8 & 0xff) * 100 + (top >> 16 & 0xff) * 10 + (top >> 24);
        bad |= (value > 255) | ((len > 1) & ((x & 0xff) == 0));
        out[k] = static_cast<std::uint8_t>(value);
        start = at[k] + 1;
    }
    return bad ? 0 : taken;
}
#endif

}  // namespace

std::optional<Envelope> read_plain_output_event(std::string_view t) {
    if (!t.starts_with(kOutputHead)) return std::nullopt;
    std::size_t i = kOutputHead.size();
    const std::size_t id_at = i;
    while (i < t.size() && i - id_at <= kPlainIdMax && plain_id_char(t[i])) ++i;
    if (i == id_at || i - id_at > kPlainIdMax) return std::nullopt;
    const std::string_view id = t.substr(id_at, i - id_at);
    if (t.substr(i, kBytesHead.size()) != kBytesHead) return std::nullopt;
    i += kBytesHead.size();

    // Each number takes at least two characters with its separator.
    std::vector<std::uint8_t> bytes((t.size() - i) / 2 + 1);
    std::uint8_t* out = bytes.data();
    auto digit = [&](std::size_t at) -> unsigned {
        return at < t.size() ? static_cast<unsigned>(t[at] - '0') : 10u;
    };
    if (i < t.size() && t[i] == ']') {
        ++i;
    } else {
        for (;;) {
            // 0, or one to three digits without a leading zero, at most 255.
#if defined(__SSE2__)
            while (i + 19 < t.size()) {
                const std::size_t taken = four_numbers(t.data() + i, out);
                if (taken == 0) break;
                i += taken;
                out += 4;
            }
#endif
            unsigned v = digit(i);
            if (v > 9) return std::nullopt;
            ++i;
            if (v != 0) {
                for (int more = 0; more < 2; ++more) {
                    const unsigned d = digit(i);
                    if (d > 9) break;
                    v = v * 10 + d;
                    ++i;
                }
                if (v > 255) return std::nullopt;
            }
            *out++ = static_cast<std::uint8_t>(v);
            if (i >= t.size()) return std::nullopt;
            if (t[i] == ',') {
                ++i;
                continue;
            }
            if (t[i] != ']') return std::nullopt;  // a fourth digit, or anything else
            ++i;
            break;
        }
    }
    if (t.substr(i) != kOutputTail) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return Envelope(Evt{evt::Output{std::string(id), std::move(bytes)}});
}

Decoded<Envelope> decode_envelope_padded(json::Parser& parser, const char* padded,
                                         std::size_t len) {
    Decoded<Envelope> r;
    if (auto fast = read_plain_output_event(std::string_view(padded, len))) {
        r.value = std::move(*fast);
        return r;
    }
    json::DocView root;
    if (!parser.parse_padded(padded, len, root, r.error)) return r;
    json::Ctx c{Setting::Buffered, {}};
    Envelope env;
    if (!json::Codec<Envelope>::read(root, env, c)) {
        r.error = std::move(c.error);
        return r;
    }
    r.value = std::move(env);
    return r;
}

Decoded<Envelope> decode_envelope(std::string_view body) {
    return from_text<Envelope>(body, Setting::Buffered);
}

std::string event_payload(const Evt& e) {
    return to_compact(e);
}

}  // namespace vornish::proto
