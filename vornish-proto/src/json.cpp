/*
 * Reads JSON text through simdjson and writes JSON text through TextSink, along with the number
 * formatting and the error wording that decoding needs. Text enters through Parser, which makes
 * sure of padding and nesting depth and hands out a DocView; to_json_value copies such a view into
 * a Json tree, and TextSink::value writes a tree back as text. A DocView points into the memory of
 * the parser that made it, so it must be used before the next parse or shrink() on that parser.
 * Strings and floats in error texts go through the same routines as ordinary output, so both are
 * spelled alike.
 */
#include "vornish/proto/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vornish::proto::json {

// Flattened so simdjson's accessors are inlined into the loop: this is the
// decoder's hot path for output events.
__attribute__((flatten)) bool DocView::byte_array(std::vector<std::uint8_t>& out,
                                                  DocView& bad) const {
    // The type is not checked here: the caller must already know that this view is an array.
    simdjson::dom::array arr = e_.get_array().value_unsafe();
    out.resize(arr.size());
    std::size_t i = 0;
    for (simdjson::dom::element c : arr) {
        std::int64_t x = 0;
        // get_int64 refuses strings, floats such as 1.0 and integers beyond the signed range, and
        // the two comparisons refuse the rest outside a byte.
        if (c.get_int64().get(x) != simdjson::SUCCESS || x < 0 || x > 255) {
            // Leaves just the elements before the bad one, so out.size() is also its index:
            // [1,2,300] ends with out = {1,2} and `bad` on 300.
            out.resize(i);
            bad = DocView(c);
            return false;
        }
        out[i++] = static_cast<std::uint8_t>(x);
    }
    out.resize(i);
    return true;
}

// ---- failure texts -------------------------------------------------------

std::string describe_float(double x) {
    return "floating point `" + format_f64(x) + "`";
}

// Quotes and escapes as the writer does, so a line break inside the string cannot split the
// message and invalid UTF-8 cannot get into it.
std::string describe_string(std::string_view s) {
    std::string out = "string ";
    TextSink::append_string(out, s);
    return out;
}

std::string describe_int(std::int64_t n) {
    return "integer `" + std::to_string(n) + "`";
}
// Worded like describe_int; a separate overload is needed because values above the signed 64-bit
// maximum do not fit there.
std::string describe_uint(std::uint64_t n) {
    return "integer `" + std::to_string(n) + "`";
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

// Two names are joined by "or" and three or more become a list: "expected one of `a`, `b`, `c`".
// An empty span takes the last branch and leaves nothing after "one of".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.size() == 1) {
        out += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += "`" + std::string(names[i]) + "`";
        }
    }
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Singular for exactly 1, so zero reads "0 elements in sequence".
std::string elements_in_sequence(std::size_t k) {
    return std::to_string(k) + (k == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view name, std::size_t m) {
    return std::string(name) + " with " + std::to_string(m) + (m == 1 ? " element" : " elements");
}

// ---- numbers --------------------------------------------------------------

namespace {

// Lays out shortest round-trip digits: plain notation while the exponent of the
// first significant digit is within [lo, hi], else d[.ddd]e±x.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
    // JSON has no notation for NaN or the infinities. append_f32 deals with infinities before
    // calling this.
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same value:
    // 1234.5 becomes "1.2345e+03". What follows only rearranges those digits and never rounds
    // again.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    // The sign is taken off so that only digits and the point are left in the mantissa. Negative
    // zero keeps its sign and prints as "-0.0".
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp = 0;
    const char* ep = sci.data() + epos + 1;
    if (*ep == '+') ++ep;  // from_chars takes no plus sign
    // Takes a minus sign and leading zeros as they come, so "+03" gives 3 and "-04" gives -4.
    std::from_chars(ep, sci.data() + sci.size(), exp);
    char digits[40];
    std::size_t nd = 0;
    for (char c : mant)
        if (c != '.') digits[nd++] = c;
    // Zero prints as "0e+00": one digit, exponent 0.
    if (negative) out.push_back('-');
    if (exp >= lo && exp <= hi) {
        if (exp >= 0) {
            // Digits in front of the point: exponent 3 means four of them.
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (nd <= int_len) {
                out.append(digits, nd);
                // Too few digits are filled up with zeros: 1500 has digits "15" and exponent 3, so
                // two zeros follow and the result is "1500.0". The ".0" keeps a whole number
                // recognisable as a float.
                out.append(int_len - nd, '0');
                out.append(".0", 2);
            } else {
                // Here the point falls inside the digits: "12345" with exponent 3 splits into
                // "1234.5".
                out.append(digits, int_len);
                out.push_back('.');
                out.append(digits + int_len, nd - int_len);
            }
        } else {
            out.append("0.", 2);
            // One zero fewer than the exponent's size, as the first significant digit takes the
            // last place: 0.00025 has exponent -4, giving three zeros and then "25".
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, nd);
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        // The exponent is written without padding, unlike to_chars: 2.5e-7, not 2.5e-07. A single
        // digit gets no point, as in 1e+16.
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
        out.append(eb, static_cast<std::size_t>(er.ptr - eb));
    }
}

}  // namespace

void append_f32(std::string& out, float v) {
    // An infinity is written as a number just beyond the range, which reads
    // back as that infinity and, unlike null, as a number. NaN stays null:
    // no number reads back as NaN.
    if (std::isinf(v)) {
        out.append(v > 0 ? "4e+38" : "-4e+38");
        return;
    }
    append_float(out, v, -6, 12);
}
// Plain notation runs from 1e-5 up to just below 1e16; append_f32 uses 1e-6 up to just below 1e13.
void append_f64(std::string& out, double v) {
    append_float(out, v, -5, 15);
}

std::string format_f32(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

// Rounds to the nearest float with the range limits handled by hand, so that the cast at the end
// only sees values within float's finite range. The 4e+38 that append_f32 writes for infinity lies
// above kOverflow and so becomes infinity again.
float narrow_to_f32(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between FLT_MAX and 2^128 rounds away to infinity (FLT_MAX's last bit is odd).
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    // Past FLT_MAX but below the halfway point the nearest float is still FLT_MAX; 3.4028235e38 is
    // such a value.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// ---- text writer ------------------------------------------------------------

void TextSink::uint(std::uint64_t n) {
    separate();
    // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
    // room here or in sint.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void TextSink::sint(std::int64_t n) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

// Ready-made decimal text for each byte value, so that writing a byte array takes a copy and a
// table lookup per element instead of a conversion.
struct ByteTexts {
    // "0,", "1,", ... "255," packed four bytes each, with the length in `len`.
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> len{};
    ByteTexts() {
        for (int b = 0; b < 256; ++b) {
            char buf[4];
            // At most three digits are written, which leaves the fourth place for the comma: 255
            // fills all four with length 4, while 7 becomes "7," with length 2.
            auto r = std::to_chars(buf, buf + 3, b);
            std::size_t n = static_cast<std::size_t>(r.ptr - buf);
            std::memcpy(text[b].data(), buf, n);
            text[b][n] = ',';
            len[b] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

const ByteTexts kByteTexts;

}  // namespace

// Compact, non-empty arrays are written straight into the output's buffer; the other cases go
// element by element through the ordinary calls, with the same numbers as a result.
void TextSink::byte_array(std::span<const std::uint8_t> bytes) {
    // The fast way turns the last comma into the closing bracket. With no elements there is no
    // comma, and it would overwrite the opening bracket instead.
    if (style_ == Style::Pretty || bytes.empty()) {
        begin_array();
        for (std::uint8_t b : bytes) uint(b);
        end_array();
        return;
    }
    separate();
    std::size_t start = out_.size();
    // At most four characters per byte, plus the brackets.
    out_.resize(start + bytes.size() * 4 + 2);
    // Taken only after the resize, which may move the buffer.
    char* p = out_.data() + start;
    *p++ = '[';
    for (std::uint8_t b : bytes) {
        // Copies all four characters whatever the length, then advances by the length alone, so
        // the next copy overwrites the surplus. The room reserved above covers the last copy too.
        std::memcpy(p, kByteTexts.text[b].data(), 4);
        p += kByteTexts.len[b];
    }
    // For {7,255} the buffer holds "[7,255," at this point and becomes "[7,255]"; the resize then
    // cuts off the unused end.
    p[-1] = ']';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
}

// Writes a Json tree depth first, calling itself for array elements and object members. Signed,
// unsigned and float numbers each keep their own writer, so a float stays a float in the text.
void TextSink::value(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            null();
            break;
        case Json::value_t::boolean:
            boolean(j.get_ref<const Json::boolean_t&>());
            break;
        case Json::value_t::number_unsigned:
            uint(j.get_ref<const Json::number_unsigned_t&>());
            break;
        case Json::value_t::number_integer:
            sint(j.get_ref<const Json::number_integer_t&>());
            break;
        case Json::value_t::number_float:
            f64(j.get_ref<const Json::number_float_t&>());
            break;
        case Json::value_t::string:
            string(j.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::array:
            begin_array();
            for (const Json& e : j) value(e);
            end_array();
            break;
        case Json::value_t::object:
            begin_object();
            for (auto it = j.begin(); it != j.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            break;
        // JSON has no binary type, so the bytes become an array of numbers.
        case Json::value_t::binary: {
            begin_array();
            for (std::uint8_t b : j.get_binary()) uint(b);
            end_array();
            break;
        }
        // The library's marker for a failed or filtered parse is no value at all; null keeps the
        // surrounding text valid JSON.
        case Json::value_t::discarded:
            null();
            break;
    }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
    unsigned char c = s[i];
    std::size_t len;
    // Limits for the second byte only, narrowed below where the first byte alone would allow too
    // much.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out since they could only begin an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0) {
        len = 3;
        // A lower second byte would be an overlong form of something that fits in two bytes.
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        len = 3;
    else if (c == 0xED) {
        len = 3;
        // Keeps out the surrogates, U+D800 to U+DFFF.
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        len = 3;
    else if (c == 0xF0) {
        len = 4;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else if (c == 0xF4) {
        len = 4;
        // Nothing above U+10FFFF.
        hi = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; this has to come before the bytes
    // after the first are read.
    if (i + len > n) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    return len;
}

}  // namespace

// Appends `sv` as a quoted JSON string. Bytes that need no change are only counted into a run and
// copied in one go when something else interrupts it, so ordinary text costs few appends. The
// result is valid UTF-8 whatever the input holds.
void TextSink::append_string(std::string& out, std::string_view sv) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    std::size_t n = sv.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > run) out.append(sv.data() + run, end - run);
    };
    while (i < n) {
        unsigned char c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(s, n, i);
            if (len) {
                i += len;
                continue;
            }
            // One replacement character stands for one bad byte, and reading resumes at the very
            // next byte: a three-byte character missing its last byte gives two of them.
            flush(i);
            out.append("\xEF\xBF\xBD", 3);
            ++i;
            run = i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
        ++i;
        run = i;
    }
    flush(n);
    out.push_back('"');
}

// Copies the value and all beneath it, so the result stays usable after the parser's memory is
// reused. It recurses once per level, which the parser's depth limit keeps bounded.
Json to_json_value(DocView v) {
    switch (v.kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return v.as_bool();
        case Kind::UInt:
            return v.as_uint();
        case Kind::NegInt:
            return v.as_int();
        case Kind::Float:
            return v.as_double();
        case Kind::String:
            return std::string(v.as_string());
        case Kind::Array: {
            Json a = Json::array();
            a.get_ref<Json::array_t&>().reserve(v.size());
            v.each_element([&](DocView e) {
                a.push_back(to_json_value(e));
                return true;
            });
            return a;
        }
        case Kind::Object: {
            Json o = Json::object();
            v.each_member([&](std::string_view k, DocView e) {
                // Assigning through the key means that a repeated member keeps its last value:
                // {"a":1,"a":2} becomes {"a":2}.
                o[std::string(k)] = to_json_value(e);
                return true;
            });
            return o;
        }
    }
    return nullptr;
}

// ---- parser -----------------------------------------------------------------

namespace {
constexpr std::size_t kInitialCapacity = 64 * 1024;
constexpr std::size_t kKeepCapacity = 1024 * 1024;
// simdjson counts a scalar inside the deepest container as one more level. Its
// limit is set to ours, and only a document it refuses is measured exactly.
constexpr std::size_t kParserDepth = kMaxDepth;

// True when arrays and objects nest no deeper than the limit (strings skipped).
bool within_depth(const char* s, std::size_t n) {
    // Sorts characters into 0 for no effect on depth, 1 for a quote, 2 for opening and 3 for
    // closing brackets. Built once, on the first call.
    static const auto kClass = [] {
        std::array<std::uint8_t, 256> t{};
        t['"'] = 1;
        t['['] = 2;
        t['{'] = 2;
        t[']'] = 3;
        t['}'] = 3;
        return t;
    }();
    std::size_t depth = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (kClass[static_cast<unsigned char>(s[i])]) {
            case 0:
                break;
            case 1:  // skip the string, escapes included
                // Brackets inside strings must not count. The character after a backslash is
                // stepped over, so an escaped quote does not end the string; an unterminated
                // string simply runs to the end of the text.
                for (++i; i < n && s[i] != '"'; ++i)
                    if (s[i] == '\\') ++i;
                break;
            case 2:
                if (++depth > kMaxDepth) return false;
                break;
            case 3:
                // A stray closing bracket must not wrap the unsigned depth round to a huge value.
                // Whether brackets match is left to the parser.
                if (depth) --depth;
                break;
        }
    }
    return true;
}
}  // namespace

Parser::Parser() : parser_(simdjson::SIMDJSON_MAXSIZE_BYTES) {
    if (parser_.allocate(kInitialCapacity, kParserDepth)) { /* grows on first use instead */
    }
}

// `data` must have SIMDJSON_PADDING readable bytes after its `len`, since passing false tells
// simdjson not to make a padded copy. On success `out` borrows from this parser; on failure only
// `error` is set.
bool Parser::parse_padded(const char* data, std::size_t len, DocView& out, std::string& error) {
    // simdjson would skip a byte-order mark; the wire allows only white space around the value.
    if (len >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        error = "expected value at line 1 column 1";
        return false;
    }
    simdjson::dom::element e;
    auto err = parser_.parse(data, len, false).get(e);
    // The exact count runs only on refused documents, so normal ones never pay for a second scan.
    // If the nesting really is too deep, the error stands and is reported below.
    if (err == simdjson::DEPTH_ERROR && within_depth(data, len)) {
        // Exactly 127 levels with a value at the bottom: parse once more with room for it.
        if (!deep_) deep_ = std::make_unique<simdjson::dom::parser>();
        if (deep_->allocate(len, kMaxDepth + 1) == simdjson::SUCCESS)
            err = deep_->parse(data, len, false).get(e);
    }
    if (err) {
        if (err == simdjson::DEPTH_ERROR)
            error = "recursion limit exceeded";
        else if (err == simdjson::EMPTY)
            error = "EOF while parsing a value at line 1 column 0";
        else
            error = simdjson::error_message(err);
        return false;
    }
    out = DocView(e);
    return true;
}

// Accepts text without padding by copying it into scratch_, which the view's parser then reads.
bool Parser::parse(std::string_view text, DocView& out, std::string& error) {
    // A copy that is large enough is reused: fresh memory for a large text costs
    // a page fault per page; shrink() is what gives it back.
    if (scratch_.data() == nullptr || scratch_.size() < text.size()) {
        scratch_ = simdjson::padded_string(text);
    } else {
        std::memcpy(scratch_.data(), text.data(), text.size());
        // Clears what an earlier, longer text left behind the new one. After a 100-byte text,
        // "[1]" overwrites three bytes, zeros follow as padding, and only length 3 is passed on.
        std::memset(scratch_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    }
    return parse_padded(scratch_.data(), text.size(), out, error);
}

// Gives back memory after a large document and keeps buffers of up to kKeepCapacity for reuse.
// Views from earlier parses must no longer be in use, as their storage may go here.
void Parser::shrink() {
    deep_.reset();
    if (parser_.capacity() > kKeepCapacity) {
        parser_ = simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
        if (parser_.allocate(kInitialCapacity, kParserDepth)) { /* grows on first use instead */
        }
    }
    if (scratch_.size() > kKeepCapacity) scratch_ = simdjson::padded_string();
}

}  // namespace vornish::proto::json
