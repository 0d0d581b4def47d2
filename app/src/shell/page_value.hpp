// A JSON value from the page, read in place from the text it came in: parsed
// once with the reader the daemon's frames use (strict, at most 127 levels of
// nesting, fast on long arrays of numbers), never copied into a tree.
#pragma once

#include <memory>
#include <optional>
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
    // in `error`.
    static std::optional<PageValue> parse(std::string_view text, std::string& error);

    proto::json::DocView view() const { return view_; }
    proto::json::Kind kind() const { return view_.kind(); }
    bool is_object() const { return kind() == proto::json::Kind::Object; }
    // A member of an object (the last one when a key repeats), or none.
    std::optional<PageValue> member(std::string_view key) const;
    // The member as text, or none when it is missing or not a string.
    std::optional<std::string> text_member(std::string_view key) const;
    // An ordinary value, in the page's key order.
    Json to_json() const;

private:
    PageValue(std::shared_ptr<const proto::json::Parser> doc, proto::json::DocView view)
        : doc_(std::move(doc)), view_(view) {}
    std::shared_ptr<const proto::json::Parser> doc_;  // owns what view_ points into
    proto::json::DocView view_;
};

}  // namespace vornish::app
