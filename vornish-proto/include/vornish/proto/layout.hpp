#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vornish/proto/ids.hpp"

namespace vornish::proto {

// h: children side by side, left to right; v: children stacked, top to bottom.
enum class Orient : std::uint8_t { H, V };

struct LayoutNode;

struct LayoutLeaf {
    SurfaceId surface_id;
    bool operator==(const LayoutLeaf&) const = default;
};

struct LayoutSplit {
    Orient orient = Orient::H;
    std::vector<float> ratios;
    std::vector<LayoutNode> children;
    bool operator==(const LayoutSplit&) const;
};

// The split-pane tree of a workspace: a leaf naming one surface, or a split.
struct LayoutNode : std::variant<LayoutLeaf, LayoutSplit> {
    using variant::variant;

    static LayoutNode leaf(SurfaceId id) { return LayoutLeaf{std::move(id)}; }
    static LayoutNode split(Orient o, std::vector<float> ratios, std::vector<LayoutNode> children) {
        return LayoutSplit{o, std::move(ratios), std::move(children)};
    }

    bool is_leaf() const { return index() == 0; }
    const LayoutLeaf* as_leaf() const { return std::get_if<LayoutLeaf>(this); }
    LayoutLeaf* as_leaf() { return std::get_if<LayoutLeaf>(this); }
    const LayoutSplit* as_split() const { return std::get_if<LayoutSplit>(this); }
    LayoutSplit* as_split() { return std::get_if<LayoutSplit>(this); }

    bool operator==(const LayoutNode& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

inline bool LayoutSplit::operator==(const LayoutSplit& o) const {
    return orient == o.orient && ratios == o.ratios && children == o.children;
}

}  // namespace vornish::proto
