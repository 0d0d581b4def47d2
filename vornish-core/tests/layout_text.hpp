/*
 * Turns layout trees into short strings and back, so a test can state an expected tree as one
 * literal. The writer recurses through the children; the parser eats a shared string_view from the
 * front, each call leaving it just past the node it read. The outermost call then rejects whatever
 * text is left over.
 */
#pragma once
// Compact text of a layout tree for test expectations: "h[a,v[b,c]]", or with
// ratios "h{0.5,0.5}[a,v{0.5,0.5}[b,c]]" (each ratio in its shortest float form,
// so the text pins the exact stored bits).
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornish/proto/layout.hpp"

namespace vornish::testing {

inline std::string float_text(float f) {
    // to_chars writes no terminator, so the string has to end at r.ptr. The shortest form of a
    // float fits well within 32 characters.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

inline std::string tree_text(const proto::LayoutNode& node, bool ratios = false) {
    if (const auto* leaf = node.as_leaf()) return leaf->surface_id;
    const auto& s = *node.as_split();
    std::string out = s.orient == proto::Orient::H ? "h" : "v";
    if (ratios) {
        out += '{';
        for (std::size_t i = 0; i < s.ratios.size(); ++i) {
            if (i) out += ',';
            out += float_text(s.ratios[i]);
        }
        out += '}';
    }
    out += '[';
    for (std::size_t i = 0; i < s.children.size(); ++i) {
        if (i) out += ',';
        out += tree_text(s.children[i], ratios);
    }
    out += ']';
    return out;
}

namespace detail {

inline char peek(std::string_view s) {
    return s.empty() ? '\0' : s[0];
}

inline proto::LayoutNode parse_node(std::string_view& s) {
    auto fail = [&] { throw std::invalid_argument("bad tree text near: " + std::string(s)); };
    // It takes two characters to tell a split from a leaf: "h[a]" is a split, while "h", "v" and
    // "home" are leaf ids.
    const bool split = s.size() > 1 && (s[0] == 'h' || s[0] == 'v') && (s[1] == '[' || s[1] == '{');
    if (!split) {
        // On the last id find_first_of gives npos and substr takes the rest. An empty id throws,
        // which also ends the child loop on unclosed text such as "h[a".
        const auto end = s.find_first_of(",]");
        std::string id(s.substr(0, end));
        if (id.empty()) fail();
        s.remove_prefix(id.size());
        return proto::LayoutNode::leaf(std::move(id));
    }
    const auto orient = s[0] == 'h' ? proto::Orient::H : proto::Orient::V;
    s.remove_prefix(1);
    std::vector<float> ratios;
    bool given = false;
    if (peek(s) == '{') {
        given = true;
        s.remove_prefix(1);
        while (peek(s) != '}') {
            float f = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), f);
            if (r.ec != std::errc()) fail();
            ratios.push_back(f);
            s.remove_prefix(r.ptr - s.data());
            if (peek(s) == ',') s.remove_prefix(1);
        }
        s.remove_prefix(1);
    }
    if (peek(s) != '[') fail();
    s.remove_prefix(1);
    std::vector<proto::LayoutNode> children;
    while (peek(s) != ']') {
        children.push_back(parse_node(s));
        if (peek(s) == ',') s.remove_prefix(1);
    }
    s.remove_prefix(1);
    // Three children without written ratios get 0.33333334 each. Written ratios are passed on as
    // they stand, even an empty "{}", which the given flag tells apart from none.
    if (!given) ratios.assign(children.size(), children.empty() ? 0.f : 1.f / children.size());
    return proto::LayoutNode::split(orient, std::move(ratios), std::move(children));
}

}  // namespace detail

// Builds a tree from the text form above; a split written without ratios gets
// even ones.
inline proto::LayoutNode tree(std::string_view text) {
    auto node = detail::parse_node(text);
    if (!text.empty()) throw std::invalid_argument("trailing tree text: " + std::string(text));
    return node;
}

}  // namespace vornish::testing
