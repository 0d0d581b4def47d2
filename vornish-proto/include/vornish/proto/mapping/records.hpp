/*
 * Turns the field table RecordInfo<T>::fields into JSON reading and writing for a type that
 * satisfies IsRecord. Reading enters through read_record, which picks the object or the array
 * reader by the kind of value; both fill a local T through the Codec of the member and move it to
 * the caller's object once the record is accepted. Writing walks the same table, into a TextSink
 * or into a Json object. The Codec specialization at the end joins the two directions, so a member
 * that is itself a record recurses through this code.
 */
#pragma once
// Records: an object with its fields' keys in any order, or an array of
// the fields in order.
#include <bitset>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornish/proto/json.hpp"
#include "vornish/proto/mapping/descriptors.hpp"

namespace vornish::proto::json {

// Counts the entries of the table, not the members of T: a member without an entry is neither read
// nor written here.
template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::fields)>>;
}

template <class T, class F, std::size_t... Is>
void for_each_field_impl(F&& f, std::index_sequence<Is...>) {
    (f(std::integral_constant<std::size_t, Is>{}, std::get<Is>(RecordInfo<T>::fields)), ...);
}

template <class T, class F>
void for_each_field(F&& f) {
    for_each_field_impl<T>(std::forward<F>(f), std::make_index_sequence<field_count<T>()>{});
}

// The members differ in type, so a run-time idx cannot select a tuple element directly. The fold
// compares idx with one Is after another and stops at the match: with three fields and idx 1,
// field 0 yields false, field 1 is read, field 2 is not evaluated. The read result travels in ok,
// since the fold's own value just means "found". An idx outside the table reads nothing and
// returns true, so callers must pass one in range.
template <class T, class V, std::size_t... Is>
bool read_field_at(std::size_t idx, const V& v, T& out, Ctx& c, std::index_sequence<Is...>) {
    bool ok = true;
    (void)((idx == Is ? (
                            ok =
                                [&] {
                                    const auto& f = std::get<Is>(RecordInfo<T>::fields);
                                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                                    return Codec<M>::read(v, out.*(f.member), c);
                                }(),
                            true)
                      : false) ||
           ...);
    return ok;
}

// Returns -1 for an unknown key. The walk cannot stop early, so the test on found keeps the first
// match.
template <class T>
int field_index(std::string_view key) {
    int found = -1;
    for_each_field<T>([&](auto i, const auto& f) {
        if (found < 0 && f.key == key) found = static_cast<int>(i.value);
    });
    return found;
}

template <class T>
Presence field_presence(std::size_t idx) {
    // This is also the answer for an idx outside the table.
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
    // Indexing a bitset is unchecked, so a table longer than seen must be refused at compile time.
    static_assert(n <= 32);
    std::bitset<32> seen;
    // Filled apart from out, so a failure partway leaves the caller's object as it was.
    T rec{};
    bool ok = v.each_member([&](std::string_view k, const V& val) {
        int idx = field_index<T>(k);
        if (idx < 0) return true;
        if (seen[static_cast<std::size_t>(idx)]) return c.fail(duplicate_field(k));
        // Marks the key rather than its value: a field given as null counts as present and is not
        // reported missing below.
        seen[static_cast<std::size_t>(idx)] = true;
        return read_field_at<T>(static_cast<std::size_t>(idx), val, rec, c,
                                std::make_index_sequence<n>{});
    });
    if (!ok) return false;
    // Anything but Required may be absent here and keeps its value from T{}. The array reader is
    // stricter: there a missing field must be Defaulted.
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
            if (!read_field_at<T>(i, elems[i], rec, c, std::make_index_sequence<n>{})) return false;
        } else if (field_presence<T>(i) != Presence::Defaulted) {
            // With three Required fields and two elements, the loop stops at i = 2 and reports
            // length 2.
            return c.fail(invalid_length(i, with_elements(name, n)));
        }
    }
    // Checked after the fields, so a bad element is reported ahead of a surplus one. The setting
    // changes just the wording of the error.
    if (elems.size() > n) {
        switch (c.setting) {
            case Setting::Buffered:
                return c.fail(invalid_length(elems.size(), elements_in_sequence(n)));
            case Setting::Text:
                return c.fail("trailing characters");
            case Setting::Value:
                return c.fail(invalid_length(elems.size(), "fewer elements in array"));
        }
    }
    out = std::move(rec);
    return true;
}

// Gathers the elements into a vector because each_element hands them out one by one, while the
// array readers need a size and access by index.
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
        // The reader gets a span over this vector, so the vector must stay alive until it returns.
        // V is spelled out because it cannot be deduced from a vector.
        auto elems = collect(v);
        return read_record_elements<T, V>(elems, out, c, name);
    }
    return c.fail(invalid_type(describe(v), name));
}

// Leaves the braces to the caller, as write_record does around it. The omission rule must match
// add_record_values, or the text and the Json value of one record would differ.
template <class T>
void write_record_members(TextSink& s, const T& v) {
    for_each_field<T>([&](auto, const auto& f) {
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        const M& m = v.*(f.member);
        // Both conditions are needed: an absent member without the flag is still written, in
        // whatever form its Codec gives it.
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
    // A record always has a value, so omit_absent has no effect on a member that is a record.
    static bool absent(const T&) { return false; }
};

}  // namespace vornish::proto::json
