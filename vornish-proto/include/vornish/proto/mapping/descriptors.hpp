#pragma once
// What a type declares to be read and written as JSON: its fields, case
// names or union keys, and the reading context a Codec<T> fails through.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vornish/proto/json.hpp"

namespace vornish::proto::json {

struct Ctx {
    Setting setting = Setting::Buffered;
    std::string error;

    bool fail(std::string e) {
        error = std::move(e);
        return false;
    }
};

template <class T>
struct Codec;  // specialised in the other mapping/ headers and by the model headers

enum class Presence : std::uint8_t {
    Required,   // present in objects and arrays
    Optional,   // absent in an object is none; required in the array form
    Defaulted,  // absent anywhere keeps the default
};

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    Presence presence;
    bool omit_absent;  // the writer leaves the key out when the value is absent
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member,
                            Presence presence = Presence::Required, bool omit_absent = false) {
    return {key, member, presence, omit_absent};
}

// Specialised per record: static constexpr std::string_view name ("struct T"),
// static constexpr auto fields = std::make_tuple(field(...), ...).
template <class T>
struct RecordInfo;

// Specialised per name enumeration: names in catalogue order.
template <class E>
struct EnumInfo;

// Specialised per adjacently tagged union: union name, tag and content keys,
// wire names and case names in catalogue order (the two lists from
// NamedCases, below, when the cases carry their wire names).
template <class U>
struct UnionInfo;

// The two name lists of a union whose cases each carry their wire name
// (static constexpr std::string_view wire_name = "set_ratios"), in the order of
// the variant: the wire names, and the case names made from them by
// capitalising each underscore-separated word ("SetRatios"), which error
// messages use. A UnionInfo takes them by deriving from NamedCases<U::variant>.
template <class A>
struct CaseName {
    static constexpr std::string_view wire = A::wire_name;
    static constexpr std::size_t size =
        wire.size() - static_cast<std::size_t>(std::count(wire.begin(), wire.end(), '_'));
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> out{};
        std::size_t n = 0;
        bool word_start = true;
        for (char ch : wire) {
            if (ch == '_') {
                word_start = true;
                continue;
            }
            out[n++] =
                word_start && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
            word_start = false;
        }
        return out;
    }();
    static constexpr std::string_view value{text.data(), size};
};

template <class Variant>
struct NamedCases;
template <class... Cases>
struct NamedCases<std::variant<Cases...>> {
    static constexpr std::array<std::string_view, sizeof...(Cases)> wire{Cases::wire_name...};
    static constexpr std::array<std::string_view, sizeof...(Cases)> cases{
        CaseName<Cases>::value...};
};

template <class T>
concept IsRecord = requires {
    RecordInfo<T>::fields;
};
template <class T>
concept IsEnum = requires {
    EnumInfo<T>::names;
};
template <class T>
concept IsUnion = requires {
    UnionInfo<T>::wire;
};

}  // namespace vornish::proto::json
