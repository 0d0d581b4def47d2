/*
 * Converts plain C++ values to and from JSON through specialisations of Codec<T>, picked by type
 * at compile time. In each, read checks the kind of a parsed view and fills out, or returns false
 * with the message left in Ctx; write streams the value to a TextSink, and value builds a Json
 * tree instead. The container, optional and patch codecs call the codec of their inner type, so
 * nested types resolve recursively and the innermost error comes back unchanged. Among these
 * codecs, only the float one changes its result with the reading setting. What absent returns
 * decides whether a field marked omit_absent loses its key.
 */
#pragma once
// Codecs of the plain values: text, booleans, integers, 32-bit floats, any
// JSON value, sequences (terminal bytes among them), text-keyed maps,
// optional values and patches.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornish/proto/json.hpp"
#include "vornish/proto/mapping/descriptors.hpp"
#include "vornish/proto/patch.hpp"

namespace vornish::proto::json {

template <>
struct Codec<std::string> {
    static constexpr std::string_view expect = "a string";
    template <class V>
    static bool read(const V& v, std::string& out, Ctx& c) {
        if (v.kind() != Kind::String) return c.fail(invalid_type(describe(v), expect));
        // Copies the characters, so the result does not depend on how long the parsed input lives.
        out.assign(v.as_string());
        return true;
    }
    static void write(TextSink& s, const std::string& v) { s.string(v); }
    static Json value(const std::string& v) { return v; }
    // An empty string is still a value, so it is never treated as absent.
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

// Gives the type name used in error messages. There is no fallback branch, so an integer type
// outside this list needs its own branch before Codec<I>::expect can be evaluated at compile time.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
}

// C++ counts bool as an integral type, hence the exclusion; with its own codec, a JSON 1 is not
// taken for true, nor true for 1. A number of the right kind but out of range fails as an invalid
// value, while any other kind, Float included, fails as an invalid type.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
    static constexpr std::string_view expect = int_name<I>();
    template <class V>
    static bool read(const V& v, I& out, Ctx& c) {
        switch (v.kind()) {
            case Kind::UInt: {
                std::uint64_t n = v.as_uint();
                // Compared as 64-bit unsigned before narrowing, so nothing wraps: for u8, 300 is
                // refused rather than becoming 44. The maximum of a signed type is positive, so
                // casting it loses nothing.
                if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    return c.fail(invalid_value(describe_uint(n), expect));
                out = static_cast<I>(n);
                return true;
            }
            case Kind::NegInt: {
                std::int64_t n = v.as_int();
                // No negative number fits an unsigned type, so it is refused without a range test.
                // Signed types need only the lower bound: for i32, -2147483648 passes and
                // -2147483649 fails.
                if constexpr (std::is_unsigned_v<I>) {
                    return c.fail(invalid_value(describe_int(n), expect));
                } else {
                    if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                        return c.fail(invalid_value(describe_int(n), expect));
                    out = static_cast<I>(n);
                    return true;
                }
            }
            default:
                return c.fail(invalid_type(describe(v), expect));
        }
    }
    static void write(TextSink& s, I v) {
        if constexpr (std::is_unsigned_v<I>)
            s.uint(v);
        else
            s.sint(v);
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
            case Kind::UInt:
                // No infinity check is needed for integers: even the largest 64-bit one, about
                // 1.8e19, is far below the float maximum of about 3.4e38. Precision can still be
                // lost, as 16777217 has no exact 32-bit form.
                out = narrow_to_f32(static_cast<double>(v.as_uint()));
                return true;
            case Kind::NegInt:
                out = narrow_to_f32(static_cast<double>(v.as_int()));
                return true;
            case Kind::Float: {
                // Beyond the float range, where an infinity would be written
                // on as null: a socket message gets the signed infinity, for its
                // command to floor or refuse; a file keeps the largest float of
                // that sign, so the next save is read again; a page value, sent
                // on as it is, is refused.
                const double d = v.as_double();
                out = narrow_to_f32(d);
                // Tested after narrowing, because a finite double such as 1e39 becomes infinite
                // only as a float. With Setting::Text, -1e39 then ends as about -3.4e38, since
                // copysign takes its sign from the infinity.
                if (!std::isinf(out)) return true;
                if (c.setting == Setting::Text)
                    out = std::copysign(std::numeric_limits<float>::max(), out);
                else if (c.setting == Setting::Value)
                    return c.fail(invalid_value(describe_float(d), expect));
                return true;
            }
            default:
                return c.fail(invalid_type(describe(v), expect));
        }
    }
    static void write(TextSink& s, float v) { s.f32(v); }
    static Json value(float v) {
        // JSON has no NaN or infinity, so both become null. Finite values widen to double exactly,
        // which can show extra digits: 0.1f becomes about 0.10000000149.
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    }
    static bool absent(float) { return false; }
};

// Accepts whatever is there and never fails. The two overloads differ in their source: a DocView
// has to be converted into a tree, while a ValueView already refers to one.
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
        // Cleared before the elements are read, so a failure part way loses the old contents and
        // can leave the elements read so far; use out only when read returns true.
        out.clear();
        out.reserve(v.size());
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
    // An empty list counts as absent, unlike an empty map, which is still written as {} under
    // omit_absent.
    static bool absent(const std::vector<T>& v) { return v.empty(); }
};

// Terminal bytes: read element by element, written through the fast path.
template <>
struct Codec<std::vector<std::uint8_t>> {
    static constexpr std::string_view expect = "a sequence";
    template <class V>
    static bool read(const V& v, std::vector<std::uint8_t>& out, Ctx& c) {
        if (v.kind() != Kind::Array) return c.fail(invalid_type(describe(v), expect));
        if constexpr (std::is_same_v<V, DocView>) {
            // byte_array takes no Ctx, so when it fails the element it hands back in bad is read
            // again as a u8, purely to record the error message. The byte in b is discarded.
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
            // Reached only for elements that are not integers from 0 to 255, so this read always
            // fails and supplies the message: 256 is an invalid value, a string an invalid type.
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
        // std::map iterates in key order, so {"b":1,"a":2} is written back with a first.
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

// Null is handled before the inner codec sees it, so an optional<Json> reads null as none rather
// than as a Json null. The inner value is read into a temporary, which leaves out unchanged on
// failure.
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
        if (v)
            Codec<T>::write(s, *v);
        else
            s.null();
    }
    static Json value(const std::optional<T>& v) {
        if (v) return Codec<T>::value(*v);
        return nullptr;
    }
    static bool absent(const std::optional<T>& v) { return !v.has_value(); }
};

// A patch has three states: keep, clear and set. Null reads as clear and any other value as set,
// so read never produces keep.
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
    // Keep and clear both come out as null here. Only absent tells them apart, so a patch field
    // needs omit_absent for keep to leave its key out; otherwise it would be read back as clear.
    static void write(TextSink& s, const Patch<T>& v) {
        if (v.is_set())
            Codec<T>::write(s, v.value);
        else
            s.null();
    }
    static Json value(const Patch<T>& v) {
        if (v.is_set()) return Codec<T>::value(v.value);
        return nullptr;
    }
    static bool absent(const Patch<T>& v) { return v.is_keep(); }
};

}  // namespace vornish::proto::json
