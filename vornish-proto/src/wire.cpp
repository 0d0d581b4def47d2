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

Decoded<Envelope> decode_envelope_padded(json::Parser& parser, const char* padded,
                                         std::size_t len) {
    Decoded<Envelope> r;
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
