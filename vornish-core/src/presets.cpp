/*
 * Turns a preset id and a list of surface ids into a ready layout tree. slot_count and build both
 * look the id up in one table, whose entries pair a slot count with a function that assembles the
 * tree from small row and column helpers. Splits get even ratios.
 */
#include "vornish/core/presets.hpp"

#include <vector>

#include "vornish/core/ops.hpp"

namespace vornish::core::presets {
namespace {

using proto::Orient;
using Ids = std::span<const SurfaceId>;

LayoutNode split_of(Orient o, std::vector<LayoutNode> children) {
    // Taken before children is moved from, as the order in which arguments are evaluated is
    // unspecified.
    const std::size_t n = children.size();
    return LayoutNode::split(o, ops::even(n), std::move(children));
}

std::vector<LayoutNode> leaves(Ids ids) {
    std::vector<LayoutNode> out;
    out.reserve(ids.size());
    for (const SurfaceId& id : ids) out.push_back(LayoutNode::leaf(id));
    return out;
}

LayoutNode row(Ids ids) {
    return split_of(Orient::H, leaves(ids));
}
LayoutNode column(Ids ids) {
    return split_of(Orient::V, leaves(ids));
}

// Moves its arguments into the vector; an initializer list would copy them, since its elements are
// const.
template <typename... Nodes>
std::vector<LayoutNode> nodes(Nodes&&... n) {
    std::vector<LayoutNode> out;
    out.reserve(sizeof...(n));
    (out.push_back(std::forward<Nodes>(n)), ...);
    return out;
}

// Two rows stacked, the first half of the ids on top.
LayoutNode two_rows(Ids s) {
    const std::size_t half = s.size() / 2;
    return split_of(Orient::V, nodes(row(s.first(half)), row(s.subspan(half))));
}

// make indexes its ids unchecked, so slots must equal the number it uses; build enforces the
// match.
struct Preset {
    std::string_view id;
    std::size_t slots;
    LayoutNode (*make)(Ids);
};

// For ids a, b, c, "2+1" gives H[a, V[b, c]] and "1+2" gives H[V[a, b], c].
const Preset kPresets[] = {
    {"1", 1, [](Ids s) { return LayoutNode::leaf(s[0]); }},
    {"2lr", 2, row},
    {"2tb", 2, column},
    {"2+1", 3,
     [](Ids s) {
         return split_of(Orient::H, nodes(LayoutNode::leaf(s[0]), column(s.subspan(1))));
     }},
    {"1+2", 3,
     [](Ids s) { return split_of(Orient::H, nodes(column(s.first(2)), LayoutNode::leaf(s[2]))); }},
    {"3", 3, row},
    {"2x2", 4, two_rows},
    {"4", 4, row},
    {"2x3", 6, two_rows},
    {"2x4", 8, two_rows},
};

const Preset* find(std::string_view id) {
    for (const Preset& p : kPresets) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

}  // namespace

std::optional<std::size_t> slot_count(std::string_view id) {
    const Preset* p = find(id);
    if (!p) return std::nullopt;
    return p->slots;
}

// Gives nullopt for an unknown id and for too few or too many surface ids.
std::optional<LayoutNode> build(std::string_view id, std::span<const SurfaceId> ids) {
    const Preset* p = find(id);
    if (!p || ids.size() != p->slots) return std::nullopt;
    return p->make(ids);
}

}  // namespace vornish::core::presets
