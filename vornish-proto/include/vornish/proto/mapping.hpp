/*
 * Converts C++ values to JSON text or JSON trees and back, choosing the conversion for each type
 * at compile time. A read starts in from_text or from_value, which carry one Ctx through nested
 * Codec<T>::read calls; the first failure returns false through every level and its text ends up
 * in Decoded::error. Writing goes from to_compact or to_pretty through Codec<T>::write into a
 * TextSink, while to_value builds a tree through Codec<T>::value. The descriptor tables drive all
 * of this, and their order carries meaning: it is the position in a record's array form, the
 * numeric value of an enumerator and the index of a variant's case.
 */
#pragma once
// How records, unions and enumerations map onto JSON. Each type gets a
// Codec<T>: read from a view, write to text, build a JSON value.
#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vornish/proto/json.hpp"
#include "vornish/proto/patch.hpp"

namespace vornish::proto {

namespace json {

// State shared by one whole read: the setting that picks between failure rules, and the text of
// the failure. One object is passed by reference through all nested codecs, so a leaf deep in a
// record can report straight to the outermost caller.
struct Ctx {
    Setting setting = Setting::Buffered;
    std::string error;

    // Returns false so that a reader can write "return c.fail(...)". It overwrites any earlier
    // text, so the first failure is the one reported only because callers stop as soon as a read
    // returns false.
    bool fail(std::string e) {
        error = std::move(e);
        return false;
    }
};

// Each specialisation offers the same members: expect (the wanted type as failure texts name it),
// read, write, value and absent. read returns false after c.fail and may leave out half filled, so
// out counts only after true. absent tells whether a field marked omit_absent may be dropped. The
// primary template has no body, so a type without a mapping does not compile.
template <class T>
struct Codec;  // specialised per type below and by the model headers

// ---- descriptors ---------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,   // present in objects and arrays
    Optional,   // absent in an object is none; required in the array form
    Defaulted,  // absent anywhere keeps the default
};

// Ties a JSON key to a member of C through a member pointer. The key is only a view, so it must
// refer to text that lives as long as the descriptor, such as a string literal.
template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    Presence presence;
    // Pairs with Optional or Defaulted: if a Required field were left out here, read_record_object
    // would refuse the written object for the missing key.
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
    // Underscores are dropped from the case name, so the array is sized without them: "set_ratios"
    // has 10 characters and one underscore, which leaves 9 for "SetRatios".
    static constexpr std::size_t size =
        wire.size() - static_cast<std::size_t>(std::count(wire.begin(), wire.end(), '_'));
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> out{};
        std::size_t n = 0;
        // Starts true so that the first word is capitalised too. Only a to z are changed; a digit
        // or a capital at the start of a word is copied as it is and still ends the word start.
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
    // Refers to the static array above, which has no terminating zero, so the length has to travel
    // with the pointer.
    static constexpr std::string_view value{text.data(), size};
};

template <class Variant>
struct NamedCases;
// Expands both lists from the same pack as the variant, so entry i of each list belongs to
// alternative i. The union writers rely on this when they look up the wire name by index().
template <class... Cases>
struct NamedCases<std::variant<Cases...>> {
    static constexpr std::array<std::string_view, sizeof...(Cases)> wire{Cases::wire_name...};
    static constexpr std::array<std::string_view, sizeof...(Cases)> cases{
        CaseName<Cases>::value...};
};

// These three concepts select the constrained Codec specialisations further down by asking whether
// a descriptor was specialised. The descriptor must be declared before Codec<T> is first used with
// the type, and a type should have only one of the three kinds, or the choice of codec is
// ambiguous.
template <class T>
concept IsRecord = requires { RecordInfo<T>::fields; };
template <class T>
concept IsEnum = requires { EnumInfo<T>::names; };
template <class T>
concept IsUnion = requires { UnionInfo<T>::wire; };

// ---- primitives -----------------------------------------------------------

template <>
struct Codec<std::string> {
    static constexpr std::string_view expect = "a string";
    template <class V>
    static bool read(const V& v, std::string& out, Ctx& c) {
        if (v.kind() != Kind::String) return c.fail(invalid_type(describe(v), expect));
        out.assign(v.as_string());
        return true;
    }
    static void write(TextSink& s, const std::string& v) { s.string(v); }
    static Json value(const std::string& v) { return v; }
    static bool absent(const std::string&) { return false; }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expect = "a boolean";
    template <class V>
    static bool read(const V& v, bool& out, Ctx& c) {
        if (v.kind() != Kind::Bool) return c.fail(invalid_type(describe(v), expect));
        out = v.as_bool();
        return true;
    }
    static void write(TextSink& s, bool v) { s.boolean(v); }
    static Json value(bool v) { return v; }
    static bool absent(bool) { return false; }
};

// The type name used in failure texts. For an integer type not listed here no branch returns, so
// the constant expect of its codec cannot be evaluated and reading that type fails to compile.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static constexpr std::string_view expect = int_name<I>();
    template <class V>
    static bool read(const V& v, I& out, Ctx& c) {
        // Split by sign because the views report non-negative integers as UInt whatever type they
        // were stored in. A JSON float such as 3.0 is not an integer here and fails as an invalid
        // type.
        switch (v.kind()) {
            case Kind::UInt: {
                std::uint64_t n = v.as_uint();
                // The limit is widened to 64 bits before comparing, so nothing is cut off first:
                // 300 read as u8 is compared with 255 and refused instead of becoming 44.
                if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    return c.fail(invalid_value(describe_uint(n), expect));
                out = static_cast<I>(n);
                return true;
            }
            case Kind::NegInt: {
                std::int64_t n = v.as_int();
                // A negative number can never fit an unsigned type, so this branch refuses without
                // a range check. For signed types only the lower bound matters, since the value is
                // already known to be below zero.
                if constexpr (std::is_unsigned_v<I>) {
                    return c.fail(invalid_value(describe_int(n), expect));
                } else {
                    if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                        return c.fail(invalid_value(describe_int(n), expect));
                    out = static_cast<I>(n);
                    return true;
                }
            }
            default: return c.fail(invalid_type(describe(v), expect));
        }
    }
    static void write(TextSink& s, I v) {
        if constexpr (std::is_unsigned_v<I>) s.uint(v);
        else s.sint(v);
    }
    static Json value(I v) { return v; }
    static bool absent(I) { return false; }
};

template <>
struct Codec<float> {
    static constexpr std::string_view expect = "f32";
    template <class V>
    static bool read(const V& v, float& out, Ctx& c) {
        switch (v.kind()) {
            // An integer goes through the nearest 64-bit float first.
            case Kind::UInt: out = narrow_to_f32(static_cast<double>(v.as_uint())); return true;
            case Kind::NegInt: out = narrow_to_f32(static_cast<double>(v.as_int())); return true;
            case Kind::Float: {
                // Beyond the float range, where an infinity would be written
                // on as null: a socket message gets the signed infinity, for its
                // command to floor or refuse; a file keeps the largest float of
                // that sign, so the next save is read again; a page value, sent
                // on as it is, is refused.
                const double d = v.as_double();
                out = narrow_to_f32(d);
                // For example, 1e39 in a file narrows to infinity and is stored as about 3.4e38,
                // and -1e39 as the negative of that, because copysign takes the sign from the
                // infinity. The integer cases above need no such check: the largest 64-bit
                // integer, about 1.8e19, is well inside the float range.
                if (!std::isinf(out)) return true;
                if (c.setting == Setting::Text)
                    out = std::copysign(std::numeric_limits<float>::max(), out);
                else if (c.setting == Setting::Value)
                    return c.fail(invalid_value(describe_float(d), expect));
                return true;
            }
            default: return c.fail(invalid_type(describe(v), expect));
        }
    }
    static void write(TextSink& s, float v) { s.f32(v); }
    static Json value(float v) {
        // Matches the text writer, which also puts null for a number that is not finite, so both
        // outputs of one record agree.
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    }
    static bool absent(float) { return false; }
};

// Passes free-form JSON through unchanged in shape. The two views need different work, so read is
// a pair of overloads: a document view is converted node by node, while a page value already is a
// Json and is copied.
template <>
struct Codec<Json> {
    static constexpr std::string_view expect = "any value";
    static bool read(const DocView& v, Json& out, Ctx&) {
        out = to_json_value(v);
        return true;
    }
    static bool read(const ValueView& v, Json& out, Ctx&) {
        out = v.json();
        return true;
    }
    static void write(TextSink& s, const Json& v) { s.value(v); }
    static Json value(const Json& v) { return v; }
    static bool absent(const Json& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expect = "a sequence";
    template <class V>
    static bool read(const V& v, std::vector<T>& out, Ctx& c) {
        if (v.kind() != Kind::Array) return c.fail(invalid_type(describe(v), expect));
        out.clear();
        out.reserve(v.size());
        // Each element is read into a fresh item, so nothing leaks from one element to the next. A
        // failing element ends the loop and leaves the earlier ones in out, which is why callers
        // must drop out after a false result.
        return v.each_element([&](const V& e) {
            T item{};
            if (!Codec<T>::read(e, item, c)) return false;
            out.push_back(std::move(item));
            return true;
        });
    }
    static void write(TextSink& s, const std::vector<T>& v) {
        s.begin_array();
        for (const T& e : v) Codec<T>::write(s, e);
        s.end_array();
    }
    static Json value(const std::vector<T>& v) {
        Json a = Json::array();
        for (const T& e : v) a.push_back(Codec<T>::value(e));
        return a;
    }
    static bool absent(const std::vector<T>& v) { return v.empty(); }
};

// Terminal bytes: read element by element, written through the fast path.
template <>
struct Codec<std::vector<std::uint8_t>> {
    static constexpr std::string_view expect = "a sequence";
    template <class V>
    static bool read(const V& v, std::vector<std::uint8_t>& out, Ctx& c) {
        if (v.kind() != Kind::Array) return c.fail(invalid_type(describe(v), expect));
        // Document views have a bulk reader. When it stops at an element that does not fit, that
        // element is read again as a single u8 purely to produce the usual failure text, for
        // example for 256, -1 or a string.
        if constexpr (std::is_same_v<V, DocView>) {
            DocView bad;
            if (v.byte_array(out, bad)) return true;
            std::uint8_t b;
            return Codec<std::uint8_t>::read(bad, b, c);
        }
        out.clear();
        out.reserve(v.size());
        return v.each_element([&](const V& e) {
            if (e.kind() == Kind::UInt) {
                std::uint64_t n = e.as_uint();
                if (n <= 255) {
                    out.push_back(static_cast<std::uint8_t>(n));
                    return true;
                }
            }
            // Reached only by an element that is not an integer from 0 to 255, so this read fails
            // and sets the error; b is never used.
            std::uint8_t b;
            return Codec<std::uint8_t>::read(e, b, c);
        });
    }
    static void write(TextSink& s, const std::vector<std::uint8_t>& v) { s.byte_array(v); }
    static Json value(const std::vector<std::uint8_t>& v) {
        Json a = Json::array();
        for (std::uint8_t b : v) a.push_back(b);
        return a;
    }
    static bool absent(const std::vector<std::uint8_t>& v) { return v.empty(); }
};

// A map keyed by text; a key given twice keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view expect = "a map";
    template <class V>
    static bool read(const V& v, std::map<std::string, T>& out, Ctx& c) {
        if (v.kind() != Kind::Object) return c.fail(invalid_type(describe(v), expect));
        out.clear();
        return v.each_member([&](std::string_view k, const V& e) {
            T item{};
            if (!Codec<T>::read(e, item, c)) return false;
            out.insert_or_assign(std::string(k), std::move(item));
            return true;
        });
    }
    static void write(TextSink& s, const std::map<std::string, T>& v) {
        s.begin_object();
        for (const auto& [k, e] : v) {
            s.key(k);
            Codec<T>::write(s, e);
        }
        s.end_object();
    }
    static Json value(const std::map<std::string, T>& v) {
        Json o = Json::object();
        for (const auto& [k, e] : v) o[k] = Codec<T>::value(e);
        return o;
    }
    static bool absent(const std::map<std::string, T>&) { return false; }
};

// Null stands for none, and anything else must be a valid T. The expect text is that of T itself,
// so a failure does not mention that null would have been accepted. With T = Json a null therefore
// reads as none, never as a present null.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expect = Codec<T>::expect;
    template <class V>
    static bool read(const V& v, std::optional<T>& out, Ctx& c) {
        if (v.kind() == Kind::Null) {
            out.reset();
            return true;
        }
        T item{};
        if (!Codec<T>::read(v, item, c)) return false;
        out = std::move(item);
        return true;
    }
    static void write(TextSink& s, const std::optional<T>& v) {
        if (v) Codec<T>::write(s, *v);
        else s.null();
    }
    static Json value(const std::optional<T>& v) {
        if (v) return Codec<T>::value(*v);
        return nullptr;
    }
    static bool absent(const std::optional<T>& v) { return !v.has_value(); }
};

// Keeps three states apart: a key that is left out, a null, which reads as clear, and a value,
// which reads as set. Only the record writer can express keep, by omitting the key.
template <class T>
struct Codec<Patch<T>> {
    static constexpr std::string_view expect = Codec<T>::expect;
    template <class V>
    static bool read(const V& v, Patch<T>& out, Ctx& c) {
        if (v.kind() == Kind::Null) {
            out = Patch<T>::clear();
            return true;
        }
        T item{};
        if (!Codec<T>::read(v, item, c)) return false;
        out = Patch<T>::set(std::move(item));
        return true;
    }
    static void write(TextSink& s, const Patch<T>& v) {
        // Whatever is not a set is written as null, and null reads back as clear. A Patch field
        // therefore needs omit_absent in its descriptor, or a keep would turn into a clear on the
        // way.
        if (v.is_set()) Codec<T>::write(s, v.value);
        else s.null();
    }
    static Json value(const Patch<T>& v) {
        if (v.is_set()) return Codec<T>::value(v.value);
        return nullptr;
    }
    static bool absent(const Patch<T>& v) { return v.is_keep(); }
};

// ---- name enumerations ------------------------------------------------------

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
        // An empty object and one with several keys are both refused before any key is looked at,
        // so the visitor below runs exactly once and idx is set on success.
        if (v.size() != 1) return c.fail(invalid_value("map", "map with a single key"));
        bool ok = v.each_member([&](std::string_view k, const V& inner) {
            idx = find_name(names, k);
            if (idx < 0) return c.fail(unknown_variant(k, list));
            if (inner.kind() == Kind::Null) return true;
            // Only socket messages accept {"name": {}}; files and page values need {"name": null}.
            // Any other inner value fails in every setting, because the names read here carry no
            // data of their own.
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
        // The position in names becomes the enumerator, and name() makes the reverse step. The
        // enumerators must therefore count up from 0 without gaps, in the same order as names;
        // inserting one in only one of the two places shifts the rest.
        out = static_cast<E>(idx);
        return true;
    }
    static std::string_view name(E e) { return EnumInfo<E>::names[static_cast<std::size_t>(e)]; }
    static void write(TextSink& s, E v) { s.string(name(v)); }
    static Json value(E v) { return std::string(name(v)); }
    static bool absent(E) { return false; }
};

// ---- records ------------------------------------------------------------------

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::fields)>>;
}

// Calls f once per field, in descriptor order, with the index as a compile-time constant and the
// descriptor. There is no early exit, so the lookups built on it visit every field and decide for
// themselves what to keep.
template <class T, class F, std::size_t... Is>
void for_each_field_impl(F&& f, std::index_sequence<Is...>) {
    (f(std::integral_constant<std::size_t, Is>{}, std::get<Is>(RecordInfo<T>::fields)), ...);
}

template <class T, class F>
void for_each_field(F&& f) {
    for_each_field_impl<T>(std::forward<F>(f), std::make_index_sequence<field_count<T>()>{});
}

// Turns a run-time index into the compile-time one needed to pick the member and its codec. The
// fold over || stops at the matching index because the comma expression yields true there even
// when the read failed; the real result travels in ok. An index outside the range touches nothing
// and returns true, so callers must pass a valid one.
template <class T, class V, std::size_t... Is>
bool read_field_at(std::size_t idx, const V& v, T& out, Ctx& c, std::index_sequence<Is...>) {
    bool ok = true;
    (void)((idx == Is ? (ok = [&] {
        const auto& f = std::get<Is>(RecordInfo<T>::fields);
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        return Codec<M>::read(v, out.*(f.member), c);
    }(), true) : false) || ...);
    return ok;
}

template <class T>
int field_index(std::string_view key) {
    int found = -1;
    for_each_field<T>([&](auto i, const auto& f) {
        // The test on found keeps the first match should a descriptor list a key twice.
        if (found < 0 && f.key == key) found = static_cast<int>(i.value);
    });
    return found;
}

template <class T>
Presence field_presence(std::size_t idx) {
    Presence p = Presence::Required;
    for_each_field<T>([&](auto i, const auto& f) {
        if (i.value == idx) p = f.presence;
    });
    return p;
}

template <class T>
std::string_view field_key(std::size_t idx) {
    std::string_view k;
    for_each_field<T>([&](auto i, const auto& f) {
        if (i.value == idx) k = f.key;
    });
    return k;
}

// Reads a record from an object: keys in any order, unknown keys skipped,
// a known key twice refused, then the first missing required field reported.
template <class T, class V>
bool read_record_object(const V& v, T& out, Ctx& c) {
    constexpr std::size_t n = field_count<T>();
    // seen holds 32 flags, one per field, so a larger record must not compile until the bitset is
    // widened along with this limit.
    static_assert(n <= 32);
    std::bitset<32> seen;
    // Values are read into a fresh record and moved to out only at the end, so a failed read
    // leaves the caller's object untouched. Fields that never appear keep the initial value their
    // type gives them, which is how Optional and Defaulted fields get theirs.
    T rec{};
    bool ok = v.each_member([&](std::string_view k, const V& val) {
        int idx = field_index<T>(k);
        // Skipped keys are not recorded, so an unknown key may appear several times without
        // failing.
        if (idx < 0) return true;
        if (seen[static_cast<std::size_t>(idx)]) return c.fail(duplicate_field(k));
        seen[static_cast<std::size_t>(idx)] = true;
        return read_field_at<T>(static_cast<std::size_t>(idx), val, rec, c,
                                std::make_index_sequence<n>{});
    });
    if (!ok) return false;
    // Runs after all members were read, so a bad value or a duplicate key is reported in
    // preference to a missing field. Missing ones are looked for in descriptor order, not in
    // document order.
    for (std::size_t i = 0; i < n; ++i)
        if (!seen[i] && field_presence<T>(i) == Presence::Required)
            return c.fail(missing_field(field_key<T>(i)));
    out = std::move(rec);
    return true;
}

// Reads a record from the elements of an array, fields in order.
template <class T, class V>
bool read_record_elements(std::span<const V> elems, T& out, Ctx& c, std::string_view name) {
    constexpr std::size_t n = field_count<T>();
    T rec{};
    for (std::size_t i = 0; i < n; ++i) {
        if (i < elems.size()) {
            if (!read_field_at<T>(i, elems[i], rec, c, std::make_index_sequence<n>{}))
                return false;
        } else if (field_presence<T>(i) != Presence::Defaulted) {
            return c.fail(invalid_length(i, with_elements(name, n)));
        }
    }
    // Surplus elements are checked last, so a bad value in one of the first n is reported first.
    // The setting changes only the text: five elements for three fields give length 5 against "3
    // elements in sequence" in a socket message, but "trailing characters" in a file.
    if (elems.size() > n) {
        switch (c.setting) {
            case Setting::Buffered:
                return c.fail(invalid_length(elems.size(), elements_in_sequence(n)));
            case Setting::Text: return c.fail("trailing characters");
            case Setting::Value:
                return c.fail(invalid_length(elems.size(), "fewer elements in array"));
        }
    }
    out = std::move(rec);
    return true;
}

// Gathers the element views so that they can be reached by index. Only views are copied, not the
// values behind them, so the parsed document or Json must outlive the result.
template <class V>
std::vector<V> collect(const V& v) {
    std::vector<V> out;
    out.reserve(v.size());
    v.each_element([&](const V& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

// A record standing by itself, or the record of an externally or internally
// tagged case: an object or an array.
template <class T, class V>
bool read_record(const V& v, T& out, Ctx& c, std::string_view name) {
    if (v.kind() == Kind::Object) return read_record_object(v, out, c);
    if (v.kind() == Kind::Array) {
        auto elems = collect(v);
        return read_record_elements<T, V>(elems, out, c, name);
    }
    return c.fail(invalid_type(describe(v), name));
}

// Writes the members without the surrounding braces, so a caller can place other keys in the same
// object. Keys come out in descriptor order.
template <class T>
void write_record_members(TextSink& s, const T& v) {
    for_each_field<T>([&](auto, const auto& f) {
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        const M& m = v.*(f.member);
        if (f.omit_absent && Codec<M>::absent(m)) return;
        s.key(f.key);
        Codec<M>::write(s, m);
    });
}

template <class T>
void write_record(TextSink& s, const T& v) {
    s.begin_object();
    write_record_members(s, v);
    s.end_object();
}

// The tree counterpart of write_record_members, with the same omission rule. It adds to an object
// that may already hold keys, and a key of the same name is overwritten.
template <class T>
void add_record_values(Json& o, const T& v) {
    for_each_field<T>([&](auto, const auto& f) {
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        const M& m = v.*(f.member);
        if (f.omit_absent && Codec<M>::absent(m)) return;
        o[std::string(f.key)] = Codec<M>::value(m);
    });
}

template <class T>
Json record_value(const T& v) {
    Json o = Json::object();
    add_record_values(o, v);
    return o;
}

template <class T>
    requires IsRecord<T>
struct Codec<T> {
    static constexpr std::string_view expect = RecordInfo<T>::name;
    template <class V>
    static bool read(const V& v, T& out, Ctx& c) {
        return read_record(v, out, c, RecordInfo<T>::name);
    }
    static void write(TextSink& s, const T& v) { write_record(s, v); }
    static Json value(const T& v) { return record_value(v); }
    static bool absent(const T&) { return false; }
};

// ---- adjacently tagged unions -----------------------------------------------

// A case whose content is one value rather than a record (marked by a
// `static constexpr bool newtype = true` and a member `value`).
template <class A>
concept IsNewtype = requires { A::newtype; };

template <class U>
using UnionBase = typename U::variant;

template <class U>
constexpr std::size_t case_count() {
    return std::variant_size_v<UnionBase<U>>;
}

template <class U, std::size_t I>
using CaseType = std::variant_alternative_t<I, UnionBase<U>>;

// Builds the expected part of a failure about content, such as "unit variant " followed by the
// union name and "::All". It uses the capitalised case name, not the wire name.
template <class U>
std::string case_expect(std::size_t i, bool unit) {
    std::string s = unit ? "unit variant " : "struct variant ";
    s += UnionInfo<U>::name;
    s += "::";
    s += UnionInfo<U>::cases[i];
    return s;
}

template <class U, std::size_t I, class V>
bool read_case_content(const V& v, U& out, Ctx& c) {
    using A = CaseType<U, I>;
    if constexpr (std::is_empty_v<A>) {
        if (v.kind() != Kind::Null) return c.fail(invalid_type(describe(v), case_expect<U>(I, true)));
        out.template emplace<I>();
        return true;
    } else if constexpr (IsNewtype<A>) {
        A a{};
        if (!Codec<decltype(a.value)>::read(v, a.value, c)) return false;
        out.template emplace<I>(std::move(a));
        return true;
    } else {
        // A record used as content must be an object; the array form that read_record accepts is
        // refused at this point.
        if (v.kind() != Kind::Object)
            return c.fail(invalid_type(describe(v), case_expect<U>(I, false)));
        A a{};
        if (!read_record_object(v, a, c)) return false;
        out.template emplace<I>(std::move(a));
        return true;
    }
}

// Same short-circuit fold as read_field_at: the matching index ends the search, and ok carries the
// outcome of the read.
template <class U, class V, std::size_t... Is>
bool read_content_at(std::size_t idx, const V& v, U& out, Ctx& c, std::index_sequence<Is...>) {
    bool ok = true;
    (void)((idx == Is ? (ok = read_case_content<U, Is>(v, out, c), true) : false) || ...);
    return ok;
}

template <class U, class V>
bool read_content(std::size_t idx, const V& v, U& out, Ctx& c) {
    return read_content_at(idx, v, out, c, std::make_index_sequence<case_count<U>()>{});
}

template <class U, std::size_t... Is>
bool unit_case_impl(std::size_t idx, std::index_sequence<Is...>) {
    bool unit = false;
    (void)((idx == Is ? (unit = std::is_empty_v<CaseType<U, Is>>, true) : false) || ...);
    return unit;
}

template <class U>
bool is_unit_case(std::size_t idx) {
    return unit_case_impl<U>(idx, std::make_index_sequence<case_count<U>()>{});
}

// Selects a case that has no content. The inner check is needed because the fold is compiled for
// every case, including those that hold data; for these it does nothing.
template <class U, std::size_t... Is>
void emplace_unit_impl(std::size_t idx, U& out, std::index_sequence<Is...>) {
    (void)((idx == Is ? ([&] {
        if constexpr (std::is_empty_v<CaseType<U, Is>>) out.template emplace<Is>();
    }(), true) : false) || ...);
}

// The object form: tag and content in either order, other keys skipped.
template <class U, class V>
bool read_adjacent_object(const V& v, U& out, Ctx& c) {
    using I = UnionInfo<U>;
    int tag = -1;
    bool content_seen = false, content_read = false;
    // Content that comes before the tag cannot be interpreted yet, so its view is kept here. With
    // {"content": X, "tag": T} the visitor stores X, then reads it as soon as T is known. This
    // works because the view stays valid for the whole walk over the object.
    V held{};
    bool ok = v.each_member([&](std::string_view k, const V& val) {
        if (k == I::tag) {
            // tag doubles as the flag for "already seen": it turns non-negative only through a
            // successful read_case_name, and a failed one ends the walk.
            if (tag >= 0) return c.fail(duplicate_field(I::tag));
            if (!read_case_name(val, I::wire, tag, c)) return false;
            if (content_seen) {
                content_read = true;
                return read_content(static_cast<std::size_t>(tag), held, out, c);
            }
            return true;
        }
        if (k == I::content) {
            if (content_seen) return c.fail(duplicate_field(I::content));
            content_seen = true;
            if (tag >= 0) {
                content_read = true;
                return read_content(static_cast<std::size_t>(tag), val, out, c);
            }
            held = val;
            return true;
        }
        return true;
    });
    if (!ok) return false;
    if (tag < 0) return c.fail(missing_field(I::tag));
    // True when the tag came without any content key. That is complete for an empty case, which is
    // then emplaced, but an error for one that carries data. An empty case with an explicit null
    // content was already handled by read_content.
    if (!content_read) {
        if (!is_unit_case<U>(static_cast<std::size_t>(tag))) return c.fail(missing_field(I::content));
        emplace_unit_impl<U>(static_cast<std::size_t>(tag), out,
                             std::make_index_sequence<case_count<U>()>{});
    }
    return true;
}

// The array form: [tag, content]; an index tag only in socket messages.
template <class U, class V>
bool read_adjacent_elements(std::span<const V> elems, U& out, Ctx& c) {
    using I = UnionInfo<U>;
    constexpr std::size_t n = case_count<U>();
    std::string expect = std::string("adjacently tagged enum ") + std::string(I::name);
    if (elems.empty()) return c.fail(invalid_length(0, expect));
    const V& t = elems[0];
    int tag = -1;
    if (t.kind() == Kind::String) {
        tag = find_name(I::wire, t.as_string());
        if (tag < 0)
            return c.fail(unknown_variant(t.as_string(),
                                          std::span<const std::string_view>(I::wire.data(), n)));
    } else if (t.kind() == Kind::UInt && c.setting == Setting::Buffered) {
        std::uint64_t i = t.as_uint();
        if (i >= n)
            return c.fail(invalid_value(describe_uint(i),
                                        "variant index 0 <= i < " + std::to_string(n)));
        tag = static_cast<int>(i);
    } else {
        return c.fail(invalid_type(describe(t), "variant identifier"));
    }
    // Two elements are needed even for a case without content, so such a case is written as [tag,
    // null]; the tag alone fails with length 1.
    if (elems.size() < 2) return c.fail(invalid_length(1, expect));
    if (!read_content(static_cast<std::size_t>(tag), elems[1], out, c)) return false;
    // Checked after the content was read, so bad content is reported before surplus elements. out
    // may already hold the new case when this fails.
    if (elems.size() > 2) return c.fail(invalid_length(elems.size(), elements_in_sequence(2)));
    return true;
}

template <class U, class V>
bool read_adjacent(const V& v, U& out, Ctx& c) {
    if (v.kind() == Kind::Object) return read_adjacent_object(v, out, c);
    if (v.kind() == Kind::Array) {
        auto elems = collect(v);
        return read_adjacent_elements<U, V>(elems, out, c);
    }
    return c.fail(invalid_type(describe(v),
                               std::string("adjacently tagged enum ") + std::string(UnionInfo<U>::name)));
}

template <class A>
void write_case_content(TextSink& s, const A& a) {
    if constexpr (IsNewtype<A>) Codec<decltype(a.value)>::write(s, a.value);
    else write_record(s, a);
}

template <class A>
Json case_content_value(const A& a) {
    if constexpr (IsNewtype<A>) return Codec<decltype(a.value)>::value(a.value);
    else return record_value(a);
}

// Writes the tag and content keys into an object the caller has opened.
template <class U>
void write_adjacent_members(TextSink& s, const U& u) {
    using I = UnionInfo<U>;
    s.key(I::tag);
    s.string(I::wire[u.index()]);
    std::visit(
        [&](const auto& a) {
            using A = std::remove_cvref_t<decltype(a)>;
            // An empty case writes no content key at all, which the object reader accepts for such
            // cases.
            if constexpr (!std::is_empty_v<A>) {
                s.key(I::content);
                write_case_content(s, a);
            }
        },
        static_cast<const UnionBase<U>&>(u));
}

// Builds the same two keys as write_adjacent_members in a Json object supplied by the caller,
// leaving its other keys alone.
template <class U>
void add_adjacent_values(Json& o, const U& u) {
    using I = UnionInfo<U>;
    o[std::string(I::tag)] = std::string(I::wire[u.index()]);
    std::visit(
        [&](const auto& a) {
            using A = std::remove_cvref_t<decltype(a)>;
            if constexpr (!std::is_empty_v<A>) o[std::string(I::content)] = case_content_value(a);
        },
        static_cast<const UnionBase<U>&>(u));
}

template <class U>
    requires IsUnion<U>
struct Codec<U> {
    static constexpr std::string_view expect = UnionInfo<U>::name;
    template <class V>
    static bool read(const V& v, U& out, Ctx& c) {
        return read_adjacent(v, out, c);
    }
    static void write(TextSink& s, const U& u) {
        s.begin_object();
        write_adjacent_members(s, u);
        s.end_object();
    }
    static Json value(const U& u) {
        Json o = Json::object();
        add_adjacent_values(o, u);
        return o;
    }
    static bool absent(const U&) { return false; }
};

}  // namespace json

// ---- the public face ---------------------------------------------------------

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
    // The views under root refer to memory owned by this parser, so it has to live until the read
    // is done. The result may leave the function because the codecs copy texts and values out of
    // the views.
    json::Parser parser;
    json::DocView root;
    if (!parser.parse(text, root, r.error)) return r;
    json::Ctx c{setting, {}};
    T v{};
    // v is a local, so a half-filled value never reaches the caller: on failure the result holds
    // only the error text, on success only the value.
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
