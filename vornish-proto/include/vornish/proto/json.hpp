#pragma once
// The JSON layer under every record: read-only views over parsed documents,
// the text writer, number formatting and the failure texts.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
// simdjson's inline accessors trip GCC's uninitialised-use analysis: false
// -Wmaybe-uninitialized and -Wuninitialized reports of the kind GCC bug 24639
// tracks.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <simdjson.h>
#pragma GCC diagnostic pop
#else
#include <simdjson.h>
#endif

namespace vornish::proto {

using Json = nlohmann::json;

// Where a record is read from. The three differ in a handful of failure rules.
enum class Setting : std::uint8_t {
    Buffered,  // a socket message parsed whole first
    Text,      // the daemon's state and event files
    Value,     // values handed over by the page
};

// Outcome of a read: the value, or the text of the first failure.
template <class T>
struct Decoded {
    std::optional<T> value;
    std::string error;

    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

// Deepest nesting of arrays and objects any reader accepts.
inline constexpr std::size_t kMaxDepth = 127;

namespace json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

// A view of one value of a simdjson document (frames and files).
class DocView {
public:
    DocView() = default;
    explicit DocView(simdjson::dom::element e) : e_(e) {}

    Kind kind() const {
        using T = simdjson::dom::element_type;
        switch (e_.type()) {
            case T::ARRAY:
                return Kind::Array;
            case T::OBJECT:
                return Kind::Object;
            case T::INT64:
                return e_.get_int64().value_unsafe() < 0 ? Kind::NegInt : Kind::UInt;
            case T::UINT64:
                return Kind::UInt;
            case T::DOUBLE:
                return Kind::Float;
            case T::STRING:
                return Kind::String;
            case T::BOOL:
                return Kind::Bool;
            case T::NULL_VALUE:
                return Kind::Null;
        }
        return Kind::Null;
    }
    bool as_bool() const { return e_.get_bool().value_unsafe(); }
    std::uint64_t as_uint() const {
        if (e_.type() == simdjson::dom::element_type::UINT64) return e_.get_uint64().value_unsafe();
        return static_cast<std::uint64_t>(e_.get_int64().value_unsafe());
    }
    std::int64_t as_int() const { return e_.get_int64().value_unsafe(); }
    double as_double() const { return e_.get_double().value_unsafe(); }
    std::string_view as_string() const { return e_.get_string().value_unsafe(); }
    std::size_t size() const {
        if (e_.type() == simdjson::dom::element_type::ARRAY) {
            simdjson::dom::array arr = e_.get_array().value_unsafe();
            return arr.size();
        }
        simdjson::dom::object obj = e_.get_object().value_unsafe();
        return obj.size();
    }

    // f(DocView) -> bool; stops early when f returns false. Returns false then.
    template <class F>
    bool each_element(F&& f) const {
        simdjson::dom::array arr = e_.get_array().value_unsafe();
        for (simdjson::dom::element c : arr)
            if (!f(DocView(c))) return false;
        return true;
    }
    // Reads an array of integers 0..255 at full speed. On the first element that
    // does not fit, returns false and leaves that element in `bad`.
    bool byte_array(std::vector<std::uint8_t>& out, DocView& bad) const;
    // f(std::string_view key, DocView value) -> bool, in document order, duplicates kept.
    template <class F>
    bool each_member(F&& f) const {
        simdjson::dom::object obj = e_.get_object().value_unsafe();
        for (auto kv : obj)
            if (!f(kv.key, DocView(kv.value))) return false;
        return true;
    }

private:
    simdjson::dom::element e_;
};

// A view of an nlohmann value (what the page hands over); objects iterate
// in sorted key order.
class ValueView {
public:
    ValueView() = default;
    explicit ValueView(const Json& j) : j_(&j) {}

    Kind kind() const {
        switch (j_->type()) {
            case Json::value_t::null:
                return Kind::Null;
            case Json::value_t::boolean:
                return Kind::Bool;
            case Json::value_t::number_unsigned:
                return Kind::UInt;
            case Json::value_t::number_integer:
                return j_->get_ref<const Json::number_integer_t&>() < 0 ? Kind::NegInt : Kind::UInt;
            case Json::value_t::number_float:
                return Kind::Float;
            case Json::value_t::string:
                return Kind::String;
            case Json::value_t::array:
                return Kind::Array;
            case Json::value_t::object:
                return Kind::Object;
            default:
                return Kind::Null;
        }
    }
    bool as_bool() const { return j_->get_ref<const Json::boolean_t&>(); }
    std::uint64_t as_uint() const {
        if (j_->is_number_unsigned()) return j_->get_ref<const Json::number_unsigned_t&>();
        return static_cast<std::uint64_t>(j_->get_ref<const Json::number_integer_t&>());
    }
    std::int64_t as_int() const { return j_->get_ref<const Json::number_integer_t&>(); }
    double as_double() const { return j_->get_ref<const Json::number_float_t&>(); }
    std::string_view as_string() const { return j_->get_ref<const Json::string_t&>(); }
    std::size_t size() const { return j_->size(); }

    template <class F>
    bool each_element(F&& f) const {
        for (const Json& c : *j_)
            if (!f(ValueView(c))) return false;
        return true;
    }
    template <class F>
    bool each_member(F&& f) const {
        for (auto it = j_->begin(); it != j_->end(); ++it)
            if (!f(std::string_view(it.key()), ValueView(it.value()))) return false;
        return true;
    }

    const Json& json() const { return *j_; }

private:
    const Json* j_ = nullptr;
};

// ---- failure texts -------------------------------------------------------

// How a found value is named in invalid-type and invalid-value failures.
template <class V>
std::string describe(const V& v);

std::string describe_float(double x);
std::string describe_string(std::string_view s);
std::string describe_int(std::int64_t n);
std::string describe_uint(std::uint64_t n);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
// "<k> elements in sequence", "1 element in sequence"
std::string elements_in_sequence(std::size_t k);
// "<name> with <m> elements", "... with 1 element"
std::string with_elements(std::string_view name, std::size_t m);

template <class V>
std::string describe(const V& v) {
    switch (v.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::UInt:
            return describe_uint(v.as_uint());
        case Kind::NegInt:
            return describe_int(v.as_int());
        case Kind::Float:
            return describe_float(v.as_double());
        case Kind::String:
            return describe_string(v.as_string());
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "null";
}

// ---- numbers --------------------------------------------------------------

// Shortest text that reads back as the same 32-bit float; null when not finite.
void append_f32(std::string& out, float v);
// Shortest text that reads back as the same 64-bit float; null when not finite.
void append_f64(std::string& out, double v);
std::string format_f32(float v);
std::string format_f64(double v);
// Nearest 32-bit float of a 64-bit one; beyond the range, signed infinity.
float narrow_to_f32(double d);

// ---- text writer ------------------------------------------------------------

// Appends JSON text: compact, or indented by two spaces per level.
class TextSink {
public:
    enum class Style : std::uint8_t { Compact, Pretty };

    explicit TextSink(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        separate();
        append_string(out_, k);
        if (style_ == Style::Pretty)
            out_.append(": ", 2);
        else
            out_.push_back(':');
        after_key_ = true;
    }

    void null() {
        separate();
        out_.append("null", 4);
    }
    void boolean(bool b) {
        separate();
        if (b)
            out_.append("true", 4);
        else
            out_.append("false", 5);
    }
    void uint(std::uint64_t n);
    void sint(std::int64_t n);
    void f32(float v) {
        separate();
        append_f32(out_, v);
    }
    void f64(double v) {
        separate();
        append_f64(out_, v);
    }
    void string(std::string_view s) {
        separate();
        append_string(out_, s);
    }
    // A chunk of terminal bytes as an array of numbers; the hot path of output events.
    void byte_array(std::span<const std::uint8_t> bytes);
    // An nlohmann value with this writer's own number and string rules.
    void value(const Json& j);

    // Escapes a JSON string; invalid UTF-8 becomes U+FFFD so writing never fails.
    static void append_string(std::string& out, std::string_view s);

private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ == 0) return;
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
        if (style_ == Style::Pretty) newline();
    }
    void open(char c) {
        separate();
        out_.push_back(c);
        ++depth_;
        has_items_.push_back(false);
    }
    void close(char c) {
        bool had = has_items_.back();
        has_items_.pop_back();
        --depth_;
        if (had && style_ == Style::Pretty) newline();
        out_.push_back(c);
    }
    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    std::string& out_;
    Style style_;
    int depth_ = 0;
    bool after_key_ = false;
    std::vector<bool> has_items_;
};

// Converts a document value to an nlohmann value (a later duplicate key wins).
Json to_json_value(DocView v);

// Parses JSON text with the depth limit; the text needs no padding of its own.
// On failure returns false with the error text.
class Parser {
public:
    Parser();
    // `padded` must have at least simdjson::SIMDJSON_PADDING readable bytes after len.
    bool parse_padded(const char* data, std::size_t len, DocView& out, std::string& error);
    bool parse(std::string_view text, DocView& out, std::string& error);
    // Frees memory grown by a large document.
    void shrink();

private:
    simdjson::dom::parser parser_;
    std::unique_ptr<simdjson::dom::parser> deep_;  // for documents at the depth limit
    simdjson::padded_string scratch_;
};

}  // namespace json
}  // namespace vornish::proto
