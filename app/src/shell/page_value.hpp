// A JSON value from the page, read in place from the text it came in: parsed
// once with the reader the daemon's frames use (strict, at most 127 levels of
// nesting), never copied into a tree. In a large message, each long array of
// integers 0..255 (a paste's bytes) is read by a scanner of its own into a
// plain byte buffer and only the rest goes to the reader, whose working
// memory for such an array would be some 25 bytes per byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vornish/proto/json.hpp"

namespace vornish::app {

// Key order matters in everything the page receives (reply data goes out
// unchanged), so the app uses the insertion-ordered value type throughout.
using Json = nlohmann::ordered_json;

class PageValue {
public:
    // An empty object.
    PageValue();
    // A value built in process (the in-process hosts and tests); one the
    // reader refuses, such as nesting beyond the limit, becomes null.
    explicit PageValue(const Json& value);

    // The value of `text`; none when the reader refuses it, with its text
    // in `error`. Accepts and refuses exactly what the reader does.
    static std::optional<PageValue> parse(std::string_view text, std::string& error);

    // The value as the reader sees it. A value that holds a byte array read
    // apart is put together for the reader first: slow, but in practice only
    // an input's data is that long, and it is read through bytes().
    proto::json::DocView view() const;
    proto::json::Kind kind() const;
    bool is_object() const { return kind() == proto::json::Kind::Object; }
    // A member of an object (the last one when a key repeats), or none.
    std::optional<PageValue> member(std::string_view key) const;
    // The member as text, or none when it is missing or not a string.
    std::optional<std::string> text_member(std::string_view key) const;
    // The bytes of an array read apart, in place; none for any other value.
    std::optional<std::span<const std::uint8_t>> bytes() const;
    // An ordinary value.
    Json to_json() const;

    struct Doc;  // the parsed text and the byte arrays read apart from it

private:
    PageValue(std::shared_ptr<const Doc> doc, proto::json::DocView at)
        : doc_(std::move(doc)), at_(at) {}
    std::shared_ptr<const Doc> doc_;
    proto::json::DocView at_;                   // in doc_'s parsed text
    mutable std::shared_ptr<const Doc> whole_;  // put together for view(), once
};

}  // namespace vornish::app
