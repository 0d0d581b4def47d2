#include "vornish/proto/wire.hpp"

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
