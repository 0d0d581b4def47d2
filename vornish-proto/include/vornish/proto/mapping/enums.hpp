#pragma once
// Name enumerations: a case name as a string, or as a one-key object
// holding null. Union tags are read the same way.
#include <cstddef>
#include <span>
#include <string_view>

#include "vornish/proto/json.hpp"
#include "vornish/proto/mapping/descriptors.hpp"

namespace vornish::proto::json {

template <class N>
int find_name(const N& names, std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<int>(i);
    return -1;
}

// A case name given as a string, or as a one-key object holding null
// ({} too when reading a socket message). Shared by enumerations and union tags.
template <class V, class N>
bool read_case_name(const V& v, const N& names, int& idx, Ctx& c) {
    std::span<const std::string_view> list(names.data(), names.size());
    if (v.kind() == Kind::String) {
        idx = find_name(names, v.as_string());
        if (idx < 0) return c.fail(unknown_variant(v.as_string(), list));
        return true;
    }
    if (v.kind() == Kind::Object) {
        if (v.size() != 1) return c.fail(invalid_value("map", "map with a single key"));
        bool ok = v.each_member([&](std::string_view k, const V& inner) {
            idx = find_name(names, k);
            if (idx < 0) return c.fail(unknown_variant(k, list));
            if (inner.kind() == Kind::Null) return true;
            if (c.setting == Setting::Buffered && inner.kind() == Kind::Object && inner.size() == 0)
                return true;
            return c.fail(invalid_type(describe(inner), "unit"));
        });
        return ok;
    }
    return c.fail(invalid_type(describe(v), "string or map"));
}

template <class E>
requires IsEnum<E>
struct Codec<E> {
    static constexpr std::string_view expect = "string or map";
    template <class V>
    static bool read(const V& v, E& out, Ctx& c) {
        int idx = -1;
        if (!read_case_name(v, EnumInfo<E>::names, idx, c)) return false;
        out = static_cast<E>(idx);
        return true;
    }
    static std::string_view name(E e) { return EnumInfo<E>::names[static_cast<std::size_t>(e)]; }
    static void write(TextSink& s, E v) { s.string(name(v)); }
    static Json value(E v) { return std::string(name(v)); }
    static bool absent(E) { return false; }
};

}  // namespace vornish::proto::json
