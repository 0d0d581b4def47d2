#pragma once
// How records, unions and enumerations map onto JSON. Each type gets a
// Codec<T>: read from a view, write to text, build a JSON value. The codecs
// live in mapping/ by kind; this header adds the calls the rest of the
// system makes.
#include <string>
#include <string_view>

#include "vornish/proto/json.hpp"
#include "vornish/proto/mapping/descriptors.hpp"
#include "vornish/proto/mapping/enums.hpp"
#include "vornish/proto/mapping/primitives.hpp"
#include "vornish/proto/mapping/records.hpp"
#include "vornish/proto/mapping/unions.hpp"

namespace vornish::proto {

// Compact JSON text of any record, union or enumeration.
template <class T>
std::string to_compact(const T& v) {
    std::string out;
    out.reserve(128);
    json::TextSink s(out, json::TextSink::Style::Compact);
    json::Codec<T>::write(s, v);
    return out;
}

// The same, indented by two spaces per level (the daemon's files).
template <class T>
std::string to_pretty(const T& v) {
    std::string out;
    json::TextSink s(out, json::TextSink::Style::Pretty);
    json::Codec<T>::write(s, v);
    return out;
}

// A JSON value: keys sorted, 32-bit floats widened.
template <class T>
Json to_value(const T& v) {
    return json::Codec<T>::value(v);
}

// Reads T from JSON text in the given setting (files use Text).
template <class T>
Decoded<T> from_text(std::string_view text, Setting setting = Setting::Text) {
    Decoded<T> r;
    json::Parser parser;
    json::DocView root;
    if (!parser.parse(text, root, r.error)) return r;
    json::Ctx c{setting, {}};
    T v{};
    if (!json::Codec<T>::read(root, v, c)) {
        r.error = std::move(c.error);
        return r;
    }
    r.value = std::move(v);
    return r;
}

// Reads T from a value the page handed over.
template <class T>
Decoded<T> from_value(const Json& j) {
    Decoded<T> r;
    json::Ctx c{Setting::Value, {}};
    T v{};
    if (!json::Codec<T>::read(json::ValueView(j), v, c)) {
        r.error = std::move(c.error);
        return r;
    }
    r.value = std::move(v);
    return r;
}

}  // namespace vornish::proto
