/*
 * Pins the tree that each preset id builds, with its shares, and the number of surfaces it takes.
 * Generated ids s0, s1 and so on make the slot order visible in the tree text. Wrong counts and
 * unknown names must give no tree.
 */
#include "vornish/core/presets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_text.hpp"

namespace {

using namespace vornish::core::presets;
using vornish::testing::tree_text;

std::vector<SurfaceId> ids(std::size_t n) {
    std::vector<SurfaceId> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("s" + std::to_string(i));
    return out;
}

TEST(Presets, TreesInSlotOrder) {
    struct Case {
        const char* id;
        std::size_t slots;
        const char* tree;
    };
    // Rows are matched to kIds by index, so their order matters too. In "2x3" the outer v stacks
    // two h rows, and s0 to s2 fill the upper one before s3 starts the lower.
    const Case cases[] = {
        {"1", 1, "s0"},
        {"2lr", 2, "h{0.5,0.5}[s0,s1]"},
        {"2tb", 2, "v{0.5,0.5}[s0,s1]"},
        {"2+1", 3, "h{0.5,0.5}[s0,v{0.5,0.5}[s1,s2]]"},
        {"1+2", 3, "h{0.5,0.5}[v{0.5,0.5}[s0,s1],s2]"},
        {"3", 3, "h{0.33333334,0.33333334,0.33333334}[s0,s1,s2]"},
        {"2x2", 4, "v{0.5,0.5}[h{0.5,0.5}[s0,s1],h{0.5,0.5}[s2,s3]]"},
        {"4", 4, "h{0.25,0.25,0.25,0.25}[s0,s1,s2,s3]"},
        {"2x3", 6,
         "v{0.5,0.5}[h{0.33333334,0.33333334,0.33333334}[s0,s1,s2],"
         "h{0.33333334,0.33333334,0.33333334}[s3,s4,s5]]"},
        {"2x4", 8,
         "v{0.5,0.5}[h{0.25,0.25,0.25,0.25}[s0,s1,s2,s3],h{0.25,0.25,0.25,0.25}[s4,s5,s6,s7]]"},
    };
    // Has to stop the test on a mismatch, because the loop indexes cases by the length of kIds.
    ASSERT_EQ(std::size(cases), kIds.size());
    for (std::size_t i = 0; i < kIds.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kIds[i], c.id);
        EXPECT_EQ(slot_count(c.id), c.slots);
        const auto t = build(c.id, ids(c.slots));
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(tree_text(*t, true), c.tree);
        // One slot fewer or more is refused.
        EXPECT_FALSE(build(c.id, ids(c.slots - 1)).has_value());
        EXPECT_FALSE(build(c.id, ids(c.slots + 1)).has_value());
    }
}

TEST(Presets, UnknownIdsHaveNoSlotsAndNoTree) {
    // Several names differ from real ones just by case or a space. Two ids would be the right
    // count for "2LR" or "2lr ", so there the refusal must come from the name.
    for (const char* id : {"2", "5", "2x5", "1+1", "", "2LR", "2lr ", " 1", "2X2"}) {
        SCOPED_TRACE(testing::PrintToString(id));
        EXPECT_FALSE(slot_count(id).has_value());
        EXPECT_FALSE(build(id, ids(2)).has_value());
        EXPECT_FALSE(build(id, {}).has_value());
    }
}

}  // namespace
