/*
 * Reads and writes variant-based unions as a tag plus a content, with the key and case names taken
 * from UnionInfo<U>. read_adjacent picks the object or the array form; each turns the tag into a
 * case index and passes it to read_content, which maps that run-time index to a compile-time case
 * type. Writing goes the other way, from u.index() to the wire name, so the name table must follow
 * the order of the variant's cases. Empty case types are unit cases and are written without
 * content; other cases use the record functions or, for a newtype, the Codec of its value.
 */
#pragma once
// Adjacently tagged unions: a tag key naming the case and a content key
// holding it, as an object in either order or as a [tag, content] array.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vornish/proto/json.hpp"
#include "vornish/proto/mapping/descriptors.hpp"
#include "vornish/proto/mapping/enums.hpp"
#include "vornish/proto/mapping/records.hpp"

namespace vornish::proto::json {

// A case whose content is one value rather than a record (marked by a
// `static constexpr bool newtype = true` and a member `value`).
template <class A>
concept IsNewtype = requires {
    A::newtype;
};

// U derives from std::variant, and the base's injected name gives that variant with its arguments.
// The standard variant traits need it, as they are not specialized for the derived struct.
template <class U>
using UnionBase = typename U::variant;

template <class U>
constexpr std::size_t case_count() {
    return std::variant_size_v<UnionBase<U>>;
}

template <class U, std::size_t I>
using CaseType = std::variant_alternative_t<I, UnionBase<U>>;

// Builds the expected part of a type error: a union named "A" with a case named "B" gives "struct
// variant A::B", or "unit variant A::B" when unit is true.
template <class U>
std::string case_expect(std::size_t i, bool unit) {
    std::string s = unit ? "unit variant " : "struct variant ";
    s += UnionInfo<U>::name;
    s += "::";
    s += UnionInfo<U>::cases[i];
    return s;
}

// Chooses the content's shape from the case type: null for an empty case, the bare value for a
// newtype, an object for a record. The case is emplaced after its content has been read, so a
// failure in here leaves out unchanged.
template <class U, std::size_t I, class V>
bool read_case_content(const V& v, U& out, Ctx& c) {
    using A = CaseType<U, I>;
    if constexpr (std::is_empty_v<A>) {
        if (v.kind() != Kind::Null)
            return c.fail(invalid_type(describe(v), case_expect<U>(I, true)));
        out.template emplace<I>();
        return true;
    } else if constexpr (IsNewtype<A>) {
        A a{};
        if (!Codec<decltype(a.value)>::read(v, a.value, c)) return false;
        out.template emplace<I>(std::move(a));
        return true;
    } else {
        // read_record would also take an array, so this goes to the object reader directly and
        // checks the kind itself.
        if (v.kind() != Kind::Object)
            return c.fail(invalid_type(describe(v), case_expect<U>(I, false)));
        A a{};
        if (!read_record_object(v, a, c)) return false;
        out.template emplace<I>(std::move(a));
        return true;
    }
}

template <class U, class V, std::size_t... Is>
bool read_content_at(std::size_t idx, const V& v, U& out, Ctx& c, std::index_sequence<Is...>) {
    // As in read_field_at, the fold ends at the matching case whether or not its read succeeded,
    // and ok carries the outcome.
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

// Does nothing when idx names a case with content, so callers ask is_unit_case first. The lambda
// is there because if constexpr is a statement and cannot stand inside the fold expression.
template <class U, std::size_t... Is>
void emplace_unit_impl(std::size_t idx, U& out, std::index_sequence<Is...>) {
    (void)((idx == Is ? (
                            [&] {
                                if constexpr (std::is_empty_v<CaseType<U, Is>>)
                                    out.template emplace<Is>();
                            }(),
                            true)
                      : false) ||
           ...);
}

// The object form: tag and content in either order, other keys skipped.
template <class U, class V>
bool read_adjacent_object(const V& v, U& out, Ctx& c) {
    using I = UnionInfo<U>;
    // Stays -1 until the tag has been read, which makes tag >= 0 the test for both a repeated tag
    // and a known case.
    int tag = -1;
    // content_seen catches a repeated key; content_read says that the content has already been
    // passed to read_content.
    bool content_seen = false, content_read = false;
    V held{};
    bool ok = v.each_member([&](std::string_view k, const V& val) {
        if (k == I::tag) {
            if (tag >= 0) return c.fail(duplicate_field(I::tag));
            if (!read_case_name(val, I::wire, tag, c)) return false;
            // The content came first and was held because its type was unknown. For content then
            // tag, it is read here; for tag then content, it is read in the branch below.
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
    // With the tag known, an unread content means that the key was absent, since whichever of the
    // two keys comes second triggers the read. A unit case may omit it; a unit case with a null
    // content was already emplaced by read_case_content.
    if (!content_read) {
        if (!is_unit_case<U>(static_cast<std::size_t>(tag)))
            return c.fail(missing_field(I::content));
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
        // Compared before the cast, so the index fits an int. With three cases, 0 to 2 pass and 3
        // is refused with "variant index 0 <= i < 3".
        if (i >= n)
            return c.fail(
                invalid_value(describe_uint(i), "variant index 0 <= i < " + std::to_string(n)));
        tag = static_cast<int>(i);
    } else {
        return c.fail(invalid_type(describe(t), "variant identifier"));
    }
    // The tag is judged first, so a lone unknown tag is reported as unknown rather than as a short
    // array. Even a unit case needs its second element here, a null, unlike in the object form.
    if (elems.size() < 2) return c.fail(invalid_length(1, expect));
    if (!read_content(static_cast<std::size_t>(tag), elems[1], out, c)) return false;
    // By now out already holds the new case, so callers must use out only when the result is true.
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
    return c.fail(invalid_type(
        describe(v), std::string("adjacently tagged enum ") + std::string(UnionInfo<U>::name)));
}

// Called for cases that are not empty; a newtype is written as its bare value, without an object
// around it.
template <class A>
void write_case_content(TextSink& s, const A& a) {
    if constexpr (IsNewtype<A>)
        Codec<decltype(a.value)>::write(s, a.value);
    else
        write_record(s, a);
}

template <class A>
Json case_content_value(const A& a) {
    if constexpr (IsNewtype<A>)
        return Codec<decltype(a.value)>::value(a.value);
    else
        return record_value(a);
}

// Writes the tag and content keys into an object the caller has opened.
template <class U>
void write_adjacent_members(TextSink& s, const U& u) {
    using I = UnionInfo<U>;
    // The tag goes out before the content, so read_adjacent_object can read the content when it
    // meets it, without holding it back.
    s.key(I::tag);
    s.string(I::wire[u.index()]);
    // The cast hands std::visit the variant itself rather than the struct derived from it.
    std::visit(
        [&](const auto& a) {
            using A = std::remove_cvref_t<decltype(a)>;
            // Leaving out the key for an empty case matches the reader, which emplaces a unit case
            // when no content arrives.
            if constexpr (!std::is_empty_v<A>) {
                s.key(I::content);
                write_case_content(s, a);
            }
        },
        static_cast<const UnionBase<U>&>(u));
}

// Must make the same choices as write_adjacent_members, so that a union's Json value and its text
// agree.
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
    // A union always stands for one of its cases, so omit_absent does not drop it.
    static bool absent(const U&) { return false; }
};

}  // namespace vornish::proto::json
