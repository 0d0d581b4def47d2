/*
 * Edits and queries a layout tree whose leaves hold surface ids and whose splits hold children
 * with one ratio each. split_leaf and set_ratios change the tree in place and report an outcome,
 * while remove_leaf and move_leaf take a tree by value and hand back the result. A move is a
 * removal followed by a split at the target, with the untouched tree kept as the fallback.
 * Structural edits give the splits they build or widen even ratios; set_ratios stores the caller's
 * own, once normalise_ratios has scaled them.
 */
#include "vornish/core/ops.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vornish::core::ops {

using proto::LayoutLeaf;
using proto::LayoutSplit;

namespace {

bool is_leaf_of(const LayoutNode& node, const SurfaceId& id) {
    const LayoutLeaf* leaf = node.as_leaf();
    return leaf && leaf->surface_id == id;
}

// depth: the number of splits enclosing node.
SplitOutcome split_at(LayoutNode& node, const SurfaceId& target, Orient orient, bool after,
                      const SurfaceId& new_id, std::size_t depth) {
    if (LayoutLeaf* leaf = node.as_leaf()) {
        if (leaf->surface_id != target) return SplitOutcome::NotFound;
        // The new split will enclose both leaves, one level deeper than this leaf is now. Checking
        // before anything is moved leaves the tree untouched on refusal.
        if (depth + 1 > kMaxSplitDepth) return SplitOutcome::TooDeep;
        // leaf points into node, so its content has to be moved out before node is overwritten
        // below.
        LayoutNode old = std::move(*leaf);
        LayoutNode added = LayoutNode::leaf(new_id);
        std::vector<LayoutNode> children;
        children.reserve(2);
        if (after) {
            children.push_back(std::move(old));
            children.push_back(std::move(added));
        } else {
            children.push_back(std::move(added));
            children.push_back(std::move(old));
        }
        node = LayoutNode::split(orient, {0.5f, 0.5f}, std::move(children));
        return SplitOutcome::Placed;
    }

    LayoutSplit& split = *node.as_split();
    // A split of the same orientation takes the new leaf as a sibling instead of nesting another
    // split: adding c after a in H[a, b] gives H[a, c, b], with the ratios reset to 1/3 each.
    if (split.orient == orient) {
        auto& kids = split.children;
        const auto it = std::find_if(kids.begin(), kids.end(),
                                     [&](const LayoutNode& c) { return is_leaf_of(c, target); });
        if (it != kids.end()) {
            if (depth + 1 > kMaxSplitDepth) return SplitOutcome::TooDeep;
            kids.insert(after ? it + 1 : it, LayoutNode::leaf(new_id));
            split.ratios = even(kids.size());
            return SplitOutcome::Placed;
        }
    }
    for (LayoutNode& child : split.children) {
        const SplitOutcome r = split_at(child, target, orient, after, new_id, depth + 1);
        // TooDeep ends the search just as Placed does, so at most one matching leaf is split.
        if (r != SplitOutcome::NotFound) return r;
    }
    return SplitOutcome::NotFound;
}

// Sums the free (or the pinned) entries in index order.
float sum_of(const std::vector<float>& v, const std::vector<bool>& pinned, bool which) {
    float s = 0.0f;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (pinned[i] == which) s += v[i];
    }
    return s;
}

}  // namespace

SplitOutcome split_leaf(LayoutNode& root, const SurfaceId& target, Orient orient, bool after,
                        const SurfaceId& new_id) {
    return split_at(root, target, orient, after, new_id, 0);
}

// Drops all leaves with this id and returns nullopt when nothing remains. Splits that survive are
// rebuilt with even ratios, including those that lost no child.
std::optional<LayoutNode> remove_leaf(LayoutNode root, const SurfaceId& id) {
    if (const LayoutLeaf* leaf = root.as_leaf()) {
        if (leaf->surface_id == id) return std::nullopt;
        return root;
    }
    LayoutSplit& split = *root.as_split();
    std::vector<LayoutNode> kept;
    kept.reserve(split.children.size());
    for (LayoutNode& child : split.children) {
        if (auto r = remove_leaf(std::move(child), id)) kept.push_back(std::move(*r));
    }
    if (kept.empty()) return std::nullopt;
    // A lone survivor takes the place of its split: removing b from H[a, V[b, c]] gives H[a, c].
    if (kept.size() == 1) return std::move(kept.front());
    const std::size_t n = kept.size();
    return LayoutNode::split(split.orient, even(n), std::move(kept));
}

LayoutNode move_leaf(LayoutNode root, const SurfaceId& id, const SurfaceId& target, Edge edge) {
    if (id == target || !contains(root, id) || !contains(root, target)) return root;
    // The removal works on a copy, because root is still returned if the split turns out too deep.
    std::optional<LayoutNode> rest = remove_leaf(root, id);
    if (!rest) return LayoutNode::leaf(id);
    if (split_leaf(*rest, target, edge_orient(edge), edge_after(edge), id) ==
        SplitOutcome::TooDeep) {
        return root;
    }
    return std::move(*rest);
}

// Scales the ratios to shares of 1, pinning those that would fall below kMinShare and dividing the
// remainder among the others in proportion. If kMinShare were 0.1, {1, 10.5, 88.5} would pin the
// first entry; the second then drops from 0.105 to 10.5 / 99 * 0.9 = 0.095 and is pinned in the
// next pass, giving {0.1, 0.1, 0.8}.
std::optional<std::vector<float>> normalise_ratios(std::span<const float> ratios) {
    const std::size_t n = ratios.size();
    std::vector<float> v(ratios.begin(), ratios.end());
    std::vector<bool> pinned(n, false);
    for (float& x : v) {
        // NaN compares false with everything, hence the separate finiteness test. An infinite
        // entry also becomes kMinShare, so a non-finite sum below means that large finite entries
        // overflowed.
        if (!std::isfinite(x) || x < kMinShare) x = kMinShare;
    }

    // A pass that pins nothing ends the loop and any other pins at least one entry, so n passes
    // are enough.
    for (std::size_t pass = 0; pass < n; ++pass) {
        const float p = sum_of(v, pinned, true);
        const float f = sum_of(v, pinned, false);
        if (!std::isfinite(f)) return std::nullopt;
        bool pinned_any = false;
        if (f > 0.0f) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!pinned[i] && v[i] / f * (1.0f - p) < kMinShare) {
                    v[i] = kMinShare;
                    pinned[i] = true;
                    pinned_any = true;
                }
            }
        } else if ((1.0f - p) / static_cast<float>(n) < kMinShare) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!pinned[i]) {
                    v[i] = kMinShare;
                    pinned[i] = true;
                    pinned_any = true;
                }
            }
        }
        if (!pinned_any) break;
    }

    const float p = sum_of(v, pinned, true);
    const float f = sum_of(v, pinned, false);
    if (!std::isfinite(f)) return std::nullopt;
    const float r = std::max(1.0f - p, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = pinned[i] ? kMinShare : v[i] / f * r;
        if (!std::isfinite(v[i])) return std::nullopt;
    }
    return v;
}

// Follows path from the root by child index; an empty path means the root itself. The old ratios
// stay in place unless all checks pass.
RatiosOutcome set_ratios(LayoutNode& root, std::span<const std::uint32_t> path,
                         std::span<const float> ratios) {
    LayoutNode* node = &root;
    for (const std::uint32_t index : path) {
        LayoutSplit* split = node->as_split();
        if (!split || index >= split->children.size()) return RatiosOutcome::BadPath;
        node = &split->children[index];
    }
    LayoutSplit* split = node->as_split();
    if (!split) return RatiosOutcome::BadPath;
    if (ratios.size() != split->children.size()) return RatiosOutcome::CountMismatch;
    auto values = normalise_ratios(ratios);
    if (!values) return RatiosOutcome::NotFinite;
    split->ratios = std::move(*values);
    return RatiosOutcome::Applied;
}

std::vector<float> even(std::size_t n) {
    if (n == 0) return {};
    return std::vector<float>(n, 1.0f / static_cast<float>(n));
}

// Appends ids in child order, depth first, without clearing out.
void collect(const LayoutNode& root, std::vector<SurfaceId>& out) {
    if (const LayoutLeaf* leaf = root.as_leaf()) {
        out.push_back(leaf->surface_id);
        return;
    }
    for (const LayoutNode& child : root.as_split()->children) collect(child, out);
}

bool contains(const LayoutNode& root, const SurfaceId& id) {
    if (const LayoutLeaf* leaf = root.as_leaf()) return leaf->surface_id == id;
    const auto& kids = root.as_split()->children;
    return std::any_of(kids.begin(), kids.end(),
                       [&](const LayoutNode& c) { return contains(c, id); });
}

// Counts splits on the longest way down: a leaf gives 0, H[a, V[b, c]] gives 2.
std::size_t split_depth(const LayoutNode& root) {
    const LayoutSplit* split = root.as_split();
    if (!split) return 0;
    std::size_t deepest = 0;
    for (const LayoutNode& child : split->children) {
        deepest = std::max(deepest, split_depth(child));
    }
    return deepest + 1;
}

}  // namespace vornish::core::ops
