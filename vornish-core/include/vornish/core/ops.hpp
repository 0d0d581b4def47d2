#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vornish/proto/ids.hpp"
#include "vornish/proto/layout.hpp"
#include "vornish/proto/message.hpp"

// Pure operations on a workspace's split-pane tree. Search order is always
// depth-first, children in list order. Ratios are 32-bit floats computed in a
// fixed order, so the same request always stores the same bits.
namespace vornish::core::ops {

using proto::Edge;
using proto::LayoutNode;
using proto::Orient;
using proto::SplitDir;
using proto::SurfaceId;

// No leaf may sit inside more than this many nested splits: deeper trees no
// longer read back from the state file or the status reply.
inline constexpr std::size_t kMaxSplitDepth = 40;

// The smallest share set_ratios leaves to a child.
inline constexpr float kMinShare = 0.05f;

enum class SplitOutcome : std::uint8_t {
    Placed,
    NotFound,  // the target is not a leaf of the tree; the tree is unchanged
    TooDeep,   // placing the pane would exceed kMaxSplitDepth; the tree is unchanged
};

enum class RatiosOutcome : std::uint8_t {
    Applied,
    BadPath,        // the path leaves the tree or does not end at a split
    CountMismatch,  // not one ratio per child
    NotFinite,      // normalising would give a non-finite share
};

// The split orientation and the side of the target that an edge stands for.
inline Orient edge_orient(Edge e) {
    return e == Edge::Left || e == Edge::Right ? Orient::H : Orient::V;
}
inline bool edge_after(Edge e) {
    return e == Edge::Right || e == Edge::Bottom;
}

// A pane split to the right sits side by side (h), one split down is stacked (v).
inline Orient split_orient(SplitDir d) {
    return d == SplitDir::Right ? Orient::H : Orient::V;
}

// Puts a leaf new_id next to the leaf target: as an equal sibling when the
// target's parent already runs in orient, else in a 50/50 split in its place.
SplitOutcome split_leaf(LayoutNode& root, const SurfaceId& target, Orient orient, bool after,
                        const SurfaceId& new_id);

// Takes every leaf id out of the tree, collapsing splits left with one child.
// Every remaining split gets even ratios, even when id is not in the tree.
// Returns none when nothing is left.
std::optional<LayoutNode> remove_leaf(LayoutNode root, const SurfaceId& id);

// Moves the leaf id to the given edge of the leaf target. Returns the tree
// unchanged (ratios included) when id equals target, either is missing, or
// the move would nest a leaf too deep.
LayoutNode move_leaf(LayoutNode root, const SurfaceId& id, const SurfaceId& target, Edge edge);

// Sets the ratios of the split reached by following path (child indexes from
// the root), after normalising them with normalise_ratios. On any failure the
// tree is unchanged.
RatiosOutcome set_ratios(LayoutNode& root, std::span<const std::uint32_t> path,
                         std::span<const float> ratios);

// Floors every share to kMinShare (a NaN, infinite or negative one too) and
// scales the rest to fill what is left of 1. None when a share or a sum on the
// way is not finite (a sum too large for a float).
std::optional<std::vector<float>> normalise_ratios(std::span<const float> ratios);

// n ratios of 1/n each.
std::vector<float> even(std::size_t n);

// Appends the tree's leaf ids in search order.
void collect(const LayoutNode& root, std::vector<SurfaceId>& out);

bool contains(const LayoutNode& root, const SurfaceId& id);

// The number of splits on the longest path down from the root (0 for a lone
// leaf); lets a caller check a tree read from elsewhere against kMaxSplitDepth.
std::size_t split_depth(const LayoutNode& root);

}  // namespace vornish::core::ops
