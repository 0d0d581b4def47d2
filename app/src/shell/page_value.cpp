#include "shell/page_value.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vornish::app {

namespace {

using proto::json::DocView;
using proto::json::Kind;

// Texts shorter than this go to the reader whole: scanning them first would
// cost more than it saves.
constexpr std::size_t kScanFrom = 64 * 1024;
// Arrays with fewer elements stay in the text: the reader's memory for them
// is small.
constexpr std::size_t kApartFrom = 4096;

// Parsers are kept for reuse: a new one costs more than most page messages.
// One that grew for a large text is shrunk first, so nothing large is kept.
class ParserPool {
public:
    std::shared_ptr<proto::json::Parser> take() {
        std::unique_ptr<proto::json::Parser> p;
        {
            std::lock_guard lk(mu_);
            if (!free_.empty()) {
                p = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!p) p = std::make_unique<proto::json::Parser>();
        return {p.release(), [this](proto::json::Parser* done) { give_back(done); }};
    }

private:
    void give_back(proto::json::Parser* p) {
        std::unique_ptr<proto::json::Parser> owned(p);
        owned->shrink();
        std::lock_guard lk(mu_);
        if (free_.size() < kKept) free_.push_back(std::move(owned));
    }
    static constexpr std::size_t kKept = 8;
    std::mutex mu_;
    std::vector<std::unique_ptr<proto::json::Parser>> free_;
};

ParserPool& parsers() {
    static auto* pool = new ParserPool;  // never destroyed: values may outlive statics
    return *pool;
}

// ---- the scanner for byte arrays ---------------------------------------------

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

struct Extent {
    std::size_t end;    // just after the closing bracket, or kOpen
    std::size_t count;  // elements
};
constexpr std::size_t kOpen = 0;  // the end was not reached

// The array that opens at `i` when it holds nothing but integers 0..255 in
// the plain form the reader takes for integers (no sign, fraction, exponent
// or leading zero) with white space and commas between them; none for
// anything else, valid or not, which is left to the reader. Stops with the
// end kOpen once `room` elements were read. Writes the bytes to `out` when
// given.
std::optional<Extent> byte_array_at(std::string_view text, std::size_t i, std::size_t room,
                                    std::uint8_t* out) {
    const char* s = text.data();
    const std::size_t n = text.size();
    auto digit = [&](std::size_t j) {
        return j < n && static_cast<unsigned char>(s[j] - '0') <= 9;
    };
    std::size_t j = skip_space(text, i + 1);
    std::size_t count = 0;
    if (j < n && s[j] == ']') return Extent{j + 1, 0};
    for (; count < room; ++count) {
        unsigned v;
        if (j + 4 < n) {  // three digits and the character after them are there
            const unsigned d0 = static_cast<unsigned char>(s[j] - '0');
            const unsigned d1 = static_cast<unsigned char>(s[j + 1] - '0');
            const unsigned d2 = static_cast<unsigned char>(s[j + 2] - '0');
            if (d0 > 9) return std::nullopt;
            if (d1 > 9) {
                v = d0;
                j += 1;
            } else if (d0 == 0) {
                return std::nullopt;
            } else if (d2 > 9) {
                v = d0 * 10 + d1;
                j += 2;
            } else {
                v = d0 * 100 + d1 * 10 + d2;
                j += 3;
                if (v > 255 || static_cast<unsigned char>(s[j] - '0') <= 9) return std::nullopt;
            }
        } else {
            if (!digit(j)) return std::nullopt;
            v = static_cast<unsigned>(s[j++] - '0');
            if (v != 0) {
                if (digit(j)) v = v * 10 + static_cast<unsigned>(s[j++] - '0');
                if (digit(j)) v = v * 10 + static_cast<unsigned>(s[j++] - '0');
            }
            if (v > 255 || digit(j)) return std::nullopt;
        }
        if (out) out[count] = static_cast<std::uint8_t>(v);
        if (j < n && s[j] == ',') {
            j = j + 1 < n && is_space(s[j + 1]) ? skip_space(text, j + 1) : j + 1;
            continue;
        }
        j = skip_space(text, j);
        if (j < n && s[j] == ']') return Extent{j + 1, count + 1};
        if (j >= n || s[j] != ',') return std::nullopt;  // a fraction, an exponent, anything else
        j = skip_space(text, j + 1);
    }
    return Extent{kOpen, count};
}

struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
// Taken with malloc so that it can be cut down to its size without a copy.
using ByteBuffer = std::unique_ptr<std::uint8_t, FreeBytes>;

struct Apart {
    std::size_t begin, end;
    std::size_t ordinal;  // of its stand-in among the string values, in text order
    ByteBuffer data;
    std::size_t size;
};

// The long byte arrays of `s`, read, each to be stood in for by an empty
// string. False when the text nests deeper than the reader allows: then it is
// read whole, so the refusal is the reader's own.
bool find_byte_arrays(std::string_view s, std::vector<Apart>& found) {
    std::size_t depth = 0, strings = 0;
    // A string followed by a colon is a key; a key cannot be stood in for.
    auto is_key = [&](std::size_t after) {
        std::size_t k = skip_space(s, std::min(after, s.size()));
        return k < s.size() && s[k] == ':';
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            if (!is_key(i)) ++strings;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > proto::kMaxDepth) return false;
            // Short arrays are left after a look at their start; a long one
            // is read once, into room for as many bytes as the rest of the
            // text could hold (memory never written is never taken), which is
            // then cut to what it holds.
            auto look = c == '[' ? byte_array_at(s, i, kApartFrom, nullptr) : std::nullopt;
            if (look && look->end == kOpen) {
                ByteBuffer data(static_cast<std::uint8_t*>(std::malloc((s.size() - i) / 2 + 1)));
                if (!data) throw std::bad_alloc();
                auto e = byte_array_at(s, i, SIZE_MAX, data.get());
                if (e && !is_key(e->end)) {
                    if (auto* cut =
                            static_cast<std::uint8_t*>(std::realloc(data.get(), e->count))) {
                        (void)data.release();
                        data.reset(cut);
                    }
                    found.push_back({i, e->end, strings++, std::move(data), e->count});
                    --depth;
                    i = e->end;
                    continue;
                }
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return true;
}

// ---- writing a value back ----------------------------------------------------

template <class Bytes>
void write_value(proto::json::TextSink& out, DocView v, const Bytes& bytes_at) {
    switch (v.kind()) {
        case Kind::Null:
            out.null();
            break;
        case Kind::Bool:
            out.boolean(v.as_bool());
            break;
        case Kind::UInt:
            out.uint(v.as_uint());
            break;
        case Kind::NegInt:
            out.sint(v.as_int());
            break;
        case Kind::Float:
            out.f64(v.as_double());
            break;
        case Kind::String:
            if (auto b = bytes_at(v))
                out.byte_array(*b);
            else
                out.string(v.as_string());
            break;
        case Kind::Array:
            out.begin_array();
            v.each_element([&](DocView e) {
                write_value(out, e, bytes_at);
                return true;
            });
            out.end_array();
            break;
        case Kind::Object:
            out.begin_object();
            v.each_member([&](std::string_view k, DocView e) {
                out.key(k);
                write_value(out, e, bytes_at);
                return true;
            });
            out.end_object();
            break;
    }
}

}  // namespace

struct PageValue::Doc {
    struct Bytes {
        const char* stand_in = nullptr;  // the empty string in the parsed text
        ByteBuffer data;
        std::size_t size = 0;
    };
    std::shared_ptr<proto::json::Parser> parser;
    DocView root;
    std::vector<Bytes> apart;

    std::optional<std::span<const std::uint8_t>> bytes_at(DocView v) const {
        if (apart.empty() || v.kind() != Kind::String) return std::nullopt;
        const char* p = v.as_string().data();
        for (const auto& b : apart)
            if (b.stand_in == p) return std::span<const std::uint8_t>(b.data.get(), b.size);
        return std::nullopt;
    }
    bool holds_apart(DocView v) const {
        switch (v.kind()) {
            case Kind::String:
                return bytes_at(v).has_value();
            case Kind::Array:
                return !v.each_element([&](DocView e) { return !holds_apart(e); });
            case Kind::Object:
                return !v.each_member([&](std::string_view, DocView e) { return !holds_apart(e); });
            default:
                return false;
        }
    }
};

namespace {

std::shared_ptr<PageValue::Doc> read_whole(std::string_view text, std::string& error) {
    auto doc = std::make_shared<PageValue::Doc>();
    doc->parser = parsers().take();
    if (!doc->parser->parse(text, doc->root, error)) return nullptr;
    return doc;
}

// The text with its long byte arrays read apart, or none when it has none or
// the rest is refused (the whole text then gets the reader's own answer).
std::shared_ptr<PageValue::Doc> read_apart(std::string_view text) {
    std::vector<Apart> found;
    if (!find_byte_arrays(text, found) || found.empty()) return nullptr;
    std::string rest;
    std::size_t kept = text.size();
    for (const auto& a : found) kept -= a.end - a.begin;
    rest.reserve(kept + 2 * found.size() + simdjson::SIMDJSON_PADDING);
    std::size_t at = 0;
    for (const auto& a : found) {
        rest.append(text.substr(at, a.begin - at));
        rest.append("\"\"");
        at = a.end;
    }
    rest.append(text.substr(at));
    const std::size_t len = rest.size();
    rest.append(simdjson::SIMDJSON_PADDING, '\0');

    auto doc = std::make_shared<PageValue::Doc>();
    doc->parser = parsers().take();
    std::string error;
    if (!doc->parser->parse_padded(rest.data(), len, doc->root, error)) return nullptr;

    // Each stand-in is known by where the reader keeps its text: the string
    // values are found in text order.
    doc->apart.resize(found.size());
    std::size_t strings = 0, next = 0;
    auto mark = [&](auto& self, DocView v) -> bool {  // false once every stand-in is found
        switch (v.kind()) {
            case Kind::String:
                if (strings++ == found[next].ordinal) {
                    auto& b = doc->apart[next];
                    b.stand_in = v.as_string().data();
                    b.data = std::move(found[next].data);
                    b.size = found[next].size;
                    ++next;
                }
                return next < found.size();
            case Kind::Array:
                return v.each_element([&](DocView e) { return self(self, e); });
            case Kind::Object:
                return v.each_member([&](std::string_view, DocView e) { return self(self, e); });
            default:
                return true;
        }
    };
    mark(mark, doc->root);
    // Every stand-in is a value, so the walk meets them all; were one missed,
    // the text would go to the reader whole.
    if (next != found.size()) return nullptr;
    return doc;
}

}  // namespace

std::optional<PageValue> PageValue::parse(std::string_view text, std::string& error) {
    std::shared_ptr<Doc> doc;
    if (text.size() >= kScanFrom) doc = read_apart(text);
    if (!doc) doc = read_whole(text, error);
    if (!doc) return std::nullopt;
    DocView root = doc->root;
    return PageValue(std::move(doc), root);
}

PageValue::PageValue() : PageValue(Json::object()) {}

PageValue::PageValue(const Json& value) {
    std::string error;
    auto parsed = parse(value.dump(-1, ' ', false, Json::error_handler_t::replace), error);
    if (!parsed) parsed = parse("null", error);
    *this = std::move(*parsed);
}

DocView PageValue::view() const {
    if (doc_->apart.empty()) return at_;
    if (!whole_) {
        if (!doc_->holds_apart(at_)) return at_;
        std::string text;
        proto::json::TextSink out(text);
        write_value(out, at_, [&](DocView v) { return doc_->bytes_at(v); });
        std::string error;
        whole_ = read_whole(text, error);  // the reader took this text's parts already
        if (!whole_) return at_;
    }
    return whole_->root;
}

Kind PageValue::kind() const {
    return doc_->bytes_at(at_) ? Kind::Array : at_.kind();
}

std::optional<PageValue> PageValue::member(std::string_view key) const {
    if (at_.kind() != Kind::Object) return std::nullopt;
    std::optional<PageValue> found;
    at_.each_member([&](std::string_view k, DocView v) {
        if (k == key) found = PageValue(doc_, v);
        return true;
    });
    return found;
}

std::optional<std::string> PageValue::text_member(std::string_view key) const {
    auto m = member(key);
    if (!m || m->kind() != Kind::String) return std::nullopt;
    return std::string(m->at_.as_string());
}

std::optional<std::span<const std::uint8_t>> PageValue::bytes() const {
    return doc_->bytes_at(at_);
}

Json PageValue::to_json() const {
    return proto::json::to_json_value(view());
}

}  // namespace vornish::app
