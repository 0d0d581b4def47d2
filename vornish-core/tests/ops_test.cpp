/*
 * Checks the operations that split, remove, move and resize panes in a layout tree, and the share
 * arithmetic beneath them. Most tests are tables: a tree is parsed from text, one operation runs
 * on it, and the result is compared as text with its ratios, so a share that is off by one bit
 * fails. split_leaf and set_ratios change the tree they are given and report an outcome, while
 * remove_leaf and move_leaf return the result. The depth tests generate their nested trees
 * instead, since the limit is too deep to write out.
 */
#include "vornish/core/ops.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "layout_text.hpp"

namespace {

using namespace vornish::core::ops;
using vornish::testing::tree;
using vornish::testing::tree_text;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Ratios are switched on here so that a tree of the right shape with wrongly evened or wrongly
// kept shares still fails.
std::string text(const LayoutNode& n) {
    return tree_text(n, true);
}

TEST(SplitLeaf, PlacesNewPaneBesideTarget) {
    struct Case {
        const char* tree;
        const char* target;
        Orient orient;
        bool after;
        const char* expected;
    };
    // Uneven input ratios show which split was evened. Where b is split across h{0.7,0.3}, the
    // root still reads 0.7,0.3 and just the new v is even; along it, all three shares become a
    // third.
    const Case cases[] = {
        {"a", "a", Orient::H, true, "h{0.5,0.5}[a,n]"},
        {"a", "a", Orient::H, false, "h{0.5,0.5}[n,a]"},
        {"a", "a", Orient::V, true, "v{0.5,0.5}[a,n]"},
        // Along the parent's direction: a new equal sibling.
        {"h{0.7,0.3}[a,b]", "b", Orient::H, true, "h{0.33333334,0.33333334,0.33333334}[a,b,n]"},
        {"h{0.7,0.3}[a,b]", "a", Orient::H, false, "h{0.33333334,0.33333334,0.33333334}[n,a,b]"},
        // Across it: a 50/50 split in the target's place, the parent keeps its ratios.
        {"h{0.7,0.3}[a,b]", "b", Orient::V, true, "h{0.7,0.3}[a,v{0.5,0.5}[b,n]]"},
        {"h{0.7,0.3}[a,v{0.2,0.8}[b,c]]", "c", Orient::V, true,
         "h{0.7,0.3}[a,v{0.33333334,0.33333334,0.33333334}[b,c,n]]"},
        // The root runs h too, but c is not its direct child.
        {"h{0.7,0.3}[a,v{0.2,0.8}[b,c]]", "c", Orient::H, true,
         "h{0.7,0.3}[a,v{0.2,0.8}[b,h{0.5,0.5}[c,n]]]"},
        {"v{0.4,0.6}[h{0.1,0.9}[a,b],c]", "b", Orient::H, false,
         "v{0.4,0.6}[h{0.33333334,0.33333334,0.33333334}[a,n,b],c]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree + std::string(" at ") + c.target);
        LayoutNode t = tree(c.tree);
        EXPECT_EQ(split_leaf(t, c.target, c.orient, c.after, "n"), SplitOutcome::Placed);
        EXPECT_EQ(text(t), c.expected);
    }
}

TEST(SplitLeaf, MissingTargetLeavesTreeUnchanged) {
    // The inputs cover a root leaf that is not the target, a nested search that finds nothing, and
    // a split with no children to search.
    for (const char* src : {"a", "h{0.7,0.3}[a,v{0.2,0.8}[b,c]]", "h[]"}) {
        SCOPED_TRACE(src);
        LayoutNode t = tree(src);
        EXPECT_EQ(split_leaf(t, "z", Orient::H, true, "n"), SplitOutcome::NotFound);
        EXPECT_EQ(t, tree(src));
    }
}

TEST(RemoveLeaf, CollapsesAndEvensEverySplit) {
    struct Case {
        const char* tree;
        const char* id;
        const char* expected;  // "" for nothing left
    };
    // Removal works upwards from the leaves. In the h-v-h case, taking b leaves v with one child,
    // so h[c,d] takes v's place under the root; it stays a nested split there, although both run
    // h. In the last case both leaves named a go, their emptied parents go with them, and then the
    // root has nothing left.
    const Case cases[] = {
        {"h{0.7,0.3}[a,b]", "b", "a"},
        {"v[a,h{0.2,0.8}[b,c]]", "a", "h{0.5,0.5}[b,c]"},
        {"a", "a", ""},
        {"a", "z", "a"},
        {"h{0.5,0.25,0.25}[a,b,c]", "c", "h{0.5,0.5}[a,b]"},
        // An id that is not there still evens every split.
        {"h{0.5,0.25,0.25}[a,b,c]", "z", "h{0.33333334,0.33333334,0.33333334}[a,b,c]"},
        {"h{0.7,0.3}[a,v{0.9,0.05,0.05}[b,c,d]]", "d", "h{0.5,0.5}[a,v{0.5,0.5}[b,c]]"},
        {"h{0.7,0.3}[a,v{0.9,0.1}[b,c]]", "b", "h{0.5,0.5}[a,c]"},
        // A split left with one child gives way to it, at any depth.
        {"h{0.7,0.3}[a,v{0.9,0.1}[b,h{0.2,0.8}[c,d]]]", "b", "h{0.5,0.5}[a,h{0.5,0.5}[c,d]]"},
        {"h{1}[v{0.4,0.6}[a,b]]", "z", "v{0.5,0.5}[a,b]"},
        {"h[]", "z", ""},
        {"v[h[a],h[a]]", "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree + std::string(" without ") + c.id);
        const auto r = remove_leaf(tree(c.tree), c.id);
        // The parser refuses empty ids, so no tree here prints as "" and that text can stand for
        // an empty result.
        EXPECT_EQ(r ? text(*r) : "", c.expected);
    }
}

TEST(MoveLeaf, MovesToEachEdgeOfTarget) {
    struct Case {
        const char* tree;
        const char* id;
        const char* target;
        Edge edge;
        const char* expected;
    };
    const char* three = "v{0.2,0.8}[a,h{0.3,0.7}[b,c]]";
    // A move is a removal followed by a split beside the target. Moving c to the top of a first
    // shrinks h[b,c] to b, giving v[a,b]; top means a v split placed before the target, so c joins
    // that column as v[c,a,b] with even thirds.
    const Case cases[] = {
        {"h{0.2,0.3,0.5}[a,b,c]", "a", "b", Edge::Bottom, "h{0.5,0.5}[v{0.5,0.5}[b,a],c]"},
        // Removing a collapses the root; then left and right join b and c's row.
        {three, "a", "c", Edge::Left, "h{0.33333334,0.33333334,0.33333334}[b,a,c]"},
        {three, "a", "c", Edge::Right, "h{0.33333334,0.33333334,0.33333334}[b,c,a]"},
        {three, "a", "c", Edge::Top, "h{0.5,0.5}[b,v{0.5,0.5}[a,c]]"},
        {three, "a", "c", Edge::Bottom, "h{0.5,0.5}[b,v{0.5,0.5}[c,a]]"},
        {three, "c", "a", Edge::Top, "v{0.33333334,0.33333334,0.33333334}[c,a,b]"},
        {"h{0.7,0.3}[a,b]", "b", "a", Edge::Left, "h{0.5,0.5}[b,a]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree + std::string(" move ") + c.id + " to " + c.target);
        EXPECT_EQ(text(move_leaf(tree(c.tree), c.id, c.target, c.edge)), c.expected);
    }
}

// remove_leaf evens every split even when the id is absent, so a move that cannot happen has to
// give back the tree it was handed, not the result of its removal step.
TEST(MoveLeaf, NothingToMoveKeepsTreeAndRatios) {
    const char* src = "h{0.7,0.3}[a,v{0.2,0.8}[b,c]]";
    const struct {
        const char* id;
        const char* target;
    } cases[] = {{"a", "a"}, {"a", "z"}, {"z", "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + std::string(" to ") + c.target);
        EXPECT_EQ(text(move_leaf(tree(src), c.id, c.target, Edge::Right)), src);
    }
}

TEST(SetRatios, FollowsNodePath) {
    struct Case {
        const char* tree;
        std::vector<std::uint32_t> path;
        std::vector<float> ratios;
        RatiosOutcome outcome;
        const char* expected;  // the tree afterwards
    };
    const char* nested = "h{0.7,0.3}[a,v{0.2,0.8}[b,c]]";
    // A path lists child indexes from the root, and an empty one means the root itself: {1, 1}
    // goes to the second child, then to that one's second child. Accepted ratios are normalised
    // before they are stored, so {3, 1} becomes 0.75,0.25. The index 4294967295 would turn into -1
    // if it were narrowed to a signed int. Each refusal must leave the tree text as it was.
    const Case cases[] = {
        {"h[a,b]", {}, {0.01f, 0.99f}, RatiosOutcome::Applied, "h{0.05,0.95}[a,b]"},
        {"h[a,b,c]", {}, {1, 1, 2}, RatiosOutcome::Applied, "h{0.25,0.25,0.5}[a,b,c]"},
        {nested, {1}, {3, 1}, RatiosOutcome::Applied, "h{0.7,0.3}[a,v{0.75,0.25}[b,c]]"},
        {"v[a,h[b,v{0.1,0.9}[c,d]]]",
         {1, 1},
         {1, 1},
         RatiosOutcome::Applied,
         "v{0.5,0.5}[a,h{0.5,0.5}[b,v{0.5,0.5}[c,d]]]"},
        {"h[]", {}, {}, RatiosOutcome::Applied, "h{}[]"},
        {nested, {}, {0.5f}, RatiosOutcome::CountMismatch, nested},
        {nested, {}, {0.2f, 0.3f, 0.5f}, RatiosOutcome::CountMismatch, nested},
        {nested, {0}, {1}, RatiosOutcome::BadPath, nested},        // ends at a leaf
        {nested, {0, 0}, {1, 1}, RatiosOutcome::BadPath, nested},  // through a leaf
        {nested, {1, 0}, {1}, RatiosOutcome::BadPath, nested},     // ends at a leaf
        {nested, {2}, {1, 1}, RatiosOutcome::BadPath, nested},     // past the last child
        {nested, {4294967295u}, {1, 1}, RatiosOutcome::BadPath, nested},
        {"a", {}, {1}, RatiosOutcome::BadPath, "a"},
        {nested, {1}, {3e38f, 3e38f}, RatiosOutcome::NotFinite, nested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        LayoutNode t = tree(c.tree);
        EXPECT_EQ(set_ratios(t, c.path, c.ratios), c.outcome);
        EXPECT_EQ(text(t), c.expected);
    }
}

// Shares as text, each in its shortest float form.
std::string shares(const std::vector<float>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += (i ? "," : "") + vornish::testing::float_text(v[i]);
    }
    return out;
}

// Puts commas between the items but none at the end, so a caller that appends another share
// supplies its own.
std::string repeat(const std::string& item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

TEST(NormaliseRatios, FloorsAndScalesInFloatArithmetic) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::string out;
    };
    // Shares under 0.05 are pinned there and the others divide what remains. For {0.01, 0.37,
    // 0.71} the first is pinned and 0.95 is split 0.37 to 0.71. In the second-pass case 0.6 of 6.2
    // is about 0.097, but the ten pinned shares leave just half the room, which brings it to about
    // 0.048 and under the floor. An infinite share counts as too small, not as taking everything.
    // With 21 children the floors alone add up to 1.05, so the sum of 1 gives way.
    const Case cases[] = {
        {"empty", {}, ""},
        {"already fine", {0.5f, 0.5f}, "0.5,0.5"},
        {"small share floored", {0.01f, 0.99f}, "0.05,0.95"},
        {"scaled to 1", {1, 1, 2}, "0.25,0.25,0.5"},
        {"thirds", {1, 1, 1}, "0.33333334,0.33333334,0.33333334"},
        {"zero", {0, 1}, "0.05,0.95"},
        {"negative", {-3, 1}, "0.05,0.95"},
        {"NaN", {kNaN, 1}, "0.05,0.95"},
        {"+inf", {kInf, 1}, "0.05,0.95"},
        {"-inf", {-kInf, 1}, "0.05,0.95"},
        {"all NaN", {kNaN, kNaN}, "0.5,0.5"},
        {"largest finite", {FLT_MAX, 1}, "0.95,0.05"},
        // Divide, then scale, all in float: double arithmetic gives 0.32546297.
        {"float order", {0.01f, 0.37f, 0.71f}, "0.05,0.325463,0.6245371"},
        // Pinning the ten tiny shares leaves too little for the two 0.6s, which
        // the second pass pins; what is left is 1 minus a float sum of twelve 0.05s.
        {"second pass pins",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.6f, 0.6f, 5},
         repeat("0.05", 12) + ",0.39999992"},
        {"more than 20 children", std::vector<float>(21, 1.0f), repeat("0.05", 21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = normalise_ratios(c.in);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(shares(*r), c.out);
    }
}

TEST(NormaliseRatios, SumTooLargeForFloatFails) {
    // In each input the finite values add up past the largest float, about 3.4e38. The infinity in
    // the last one is not the cause: 1 + 2e38 + 2e38 is already too much, and an infinity beside 1
    // normalises.
    const std::vector<float> cases[] = {
        {3e38f, 3e38f},
        {FLT_MAX, FLT_MAX, 1},
        {1, 2e38f, 2e38f, kInf},
    };
    for (const auto& in : cases) EXPECT_FALSE(normalise_ratios(in).has_value());
}

TEST(NormaliseRatios, UpToTwentySharesSumToOneAndKeepTheFloor) {
    // The fixed seed repeats the same inputs on each run with a given standard library. Sizes stop
    // at 20 because twenty floors of 0.05 fill the whole, and values below 1000 keep the sum far
    // from overflow, so a result is always due.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> size(1, 20), kind(0, 9);
    std::uniform_real_distribution<float> big(0.0f, 1000.0f), small(0.0f, 0.1f);
    for (int round = 0; round < 2000; ++round) {
        std::vector<float> in(size(rng));
        for (float& v : in) {
            switch (kind(rng)) {
                case 0:
                    v = kNaN;
                    break;
                case 1:
                    v = -kInf;
                    break;
                case 2:
                    v = kInf;
                    break;
                case 3:
                    v = -small(rng);
                    break;
                case 4:
                case 5:
                    v = small(rng);
                    break;
                default:
                    v = big(rng);
            }
        }
        const auto r = normalise_ratios(in);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), in.size());
        // Adding in double keeps the check's own rounding out of the tolerance. The floor is
        // compared without any tolerance.
        double sum = 0;
        for (float v : *r) {
            ASSERT_GE(v, kMinShare);
            sum += v;
        }
        ASSERT_NEAR(sum, 1.0, 1e-5);
    }
}

// A tree whose leaf "deep" sits inside `depth` nested splits of alternating
// orientation (h at the root). The root holds m, x0 and the next level; every
// other level holds x<i> and the next one. Ratios are uneven on purpose.
LayoutNode chain(std::size_t depth) {
    LayoutNode node = LayoutNode::leaf("deep");
    // Builds from the innermost split outwards, so i is the nesting level and 0, the root, comes
    // last; depth 0 gives the bare leaf. chain(2) is h{0.2,0.3,0.5}[m,x0,v{0.7,0.3}[x1,deep]].
    for (std::size_t i = depth; i-- > 0;) {
        const Orient o = i % 2 == 0 ? Orient::H : Orient::V;
        std::vector<LayoutNode> kids;
        std::vector<float> ratios = {0.7f, 0.3f};
        if (i == 0) {
            kids.push_back(LayoutNode::leaf("m"));
            ratios = {0.2f, 0.3f, 0.5f};
        }
        kids.push_back(LayoutNode::leaf("x" + std::to_string(i)));
        kids.push_back(std::move(node));
        node = LayoutNode::split(o, std::move(ratios), std::move(kids));
    }
    return node;
}

// The orientation of the split that holds "deep", and the other one.
Orient parent_orient(std::size_t depth) {
    // The innermost split has index depth - 1, so depth must be at least 1. For 40 that index is
    // 39, which is odd, hence V.
    return (depth - 1) % 2 == 0 ? Orient::H : Orient::V;
}
Orient across(std::size_t depth) {
    return parent_orient(depth) == Orient::H ? Orient::V : Orient::H;
}
Edge across_edge(std::size_t depth) {
    // Both edges place the moved pane after the target, which the order check in the move test
    // relies on.
    return across(depth) == Orient::V ? Edge::Bottom : Edge::Right;
}

TEST(DepthLimit, SplitStopsAtFortyNestedSplits) {
    struct Case {
        std::size_t depth;
        bool across;
        SplitOutcome outcome;
    };
    const Case cases[] = {
        {kMaxSplitDepth - 1, true, SplitOutcome::Placed},  // new split at depth 40
        {kMaxSplitDepth, true, SplitOutcome::TooDeep},     // would be 41
        {kMaxSplitDepth, false, SplitOutcome::Placed},     // a sibling stays at 40
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const LayoutNode before = chain(c.depth);
        ASSERT_EQ(split_depth(before), c.depth);
        LayoutNode t = before;
        const Orient o = c.across ? across(c.depth) : parent_orient(c.depth);
        EXPECT_EQ(split_leaf(t, "deep", o, true, "n"), c.outcome);
        if (c.outcome == SplitOutcome::Placed) {
            EXPECT_TRUE(contains(t, "n"));
            // Both placed cases end at the limit: 39 plus the new split, and 40 with a sibling
            // that adds no level.
            EXPECT_EQ(split_depth(t), kMaxSplitDepth);
        } else {
            EXPECT_EQ(t, before);
        }
    }
}

TEST(DepthLimit, MoveIsJudgedOnTheTreeWithoutTheMovedPane) {
    struct Case {
        std::size_t depth;
        const char* id;
        bool moved;
    };
    // Taking m out still leaves the root two children, so the depth does not drop: from 39 the new
    // split reaches 40, and from 40 it would reach 41, so that move is refused.
    const Case cases[] = {
        {kMaxSplitDepth - 1, "m", true},
        {kMaxSplitDepth, "m", false},
        // Taking deep's sibling out collapses deep's parent, which makes room.
        {kMaxSplitDepth, "x39", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const LayoutNode before = chain(c.depth);
        const LayoutNode after = move_leaf(before, c.id, "deep", across_edge(c.depth));
        if (c.moved) {
            EXPECT_NE(after, before);
            // Not an equality, because the x39 case ends at 39. Its edge is Right, chosen against
            // the v split that collapses; deep then sits in an h split, and x39 joins that row
            // without adding a level.
            EXPECT_LE(split_depth(after), kMaxSplitDepth);
            std::vector<SurfaceId> ids;
            collect(after, ids);
            const auto it = std::find(ids.begin(), ids.end(), "deep");
            ASSERT_NE(it + 1, ids.end());
            EXPECT_EQ(*(it + 1), c.id);
        } else {
            EXPECT_EQ(after, before);  // ratios included: nothing was evened
        }
    }
}

TEST(Even, GivesEqualFloatShares) {
    // Comparison is exact, and tree() computes its default shares the same way, so a tree written
    // without ratios matches an evened one.
    EXPECT_TRUE(even(0).empty());
    EXPECT_EQ(even(1), std::vector<float>{1.0f});
    EXPECT_EQ(even(3), std::vector<float>(3, 1.0f / 3.0f));
}

TEST(CollectAndContains, WalkDepthFirstInChildOrder) {
    const LayoutNode t = tree("h[a,v[b,h[c,d]],e]");
    // The entry already in the list must survive, since collect appends. "v" is an orientation
    // letter in this text and not a leaf, so contains must not find it.
    std::vector<SurfaceId> ids = {"before"};
    collect(t, ids);
    EXPECT_EQ(ids, (std::vector<SurfaceId>{"before", "a", "b", "c", "d", "e"}));
    EXPECT_TRUE(contains(t, "d"));
    EXPECT_FALSE(contains(t, "v"));
    EXPECT_FALSE(contains(tree("h[]"), "a"));
}

}  // namespace
