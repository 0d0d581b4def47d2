/*
 * Builds the argument failure texts and holds the two reads that need more than the generic
 * template: byte arrays usable in place, and float arrays converted number by number.
 */
#include "bridge/args.hpp"

namespace vornish::app {

bool Args::missing(std::string_view key) {
    return unsuitable(key,
                      "command " + std::string(cmd_) + " missing required key " + std::string(key));
}

// Returns false in every case, so a caller can record the error and fail in one return statement;
// a later failure overwrites the earlier text.
bool Args::unsuitable(std::string_view key, std::string reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) +
             "`: " + reason;
    return false;
}

bool Args::required_bytes(std::string_view key, std::span<const std::uint8_t>& out,
                          std::vector<std::uint8_t>& scratch) {
    auto v = find(key);
    if (!v) return missing(key);
    if (auto b = v->bytes()) {
        out = *b;
        return true;
    }
    if (!read(key, *v, scratch)) return false;
    // The span now points into scratch, so the caller must keep scratch alive and unresized while
    // using it.
    out = scratch;
    return true;
}

bool Args::read(std::string_view key, const PageValue& v, std::vector<float>& out) {
    using proto::json::Kind;
    const proto::json::DocView view = v.view();
    bool numbers = view.kind() == Kind::Array;
    // An empty array keeps this true and gives an empty result.
    if (numbers) {
        view.each_element([&](proto::json::DocView e) {
            numbers = e.kind() == Kind::UInt || e.kind() == Kind::NegInt || e.kind() == Kind::Float;
            return numbers;
        });
    }
    // The explicit template argument picks the generic reader; without it this overload would call
    // itself.
    if (!numbers) return read<std::vector<float>>(key, v, out);  // the reader's failure text
    out.clear();
    out.reserve(view.size());
    view.each_element([&](proto::json::DocView e) {
        // For [1, -2, 0.5] the three cases run in turn.
        switch (e.kind()) {
            case Kind::UInt:
                out.push_back(proto::json::narrow_to_f32(double(e.as_uint())));
                break;
            case Kind::NegInt:
                out.push_back(proto::json::narrow_to_f32(double(e.as_int())));
                break;
            default:
                out.push_back(proto::json::narrow_to_f32(e.as_double()));
                break;
        }
        return true;
    });
    return true;
}

std::string describe_value(const PageValue& v) {
    return proto::json::describe(v.view());
}

}  // namespace vornish::app
