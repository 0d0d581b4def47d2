#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "vornish/proto/ids.hpp"
#include "vornish/proto/layout.hpp"

// The named layouts a workspace can be reset to in one step. Ids are exact,
// case-sensitive texts; every split built here has even ratios.
namespace vornish::core::presets {

using proto::LayoutNode;
using proto::SurfaceId;

// Every preset id, in the order the page offers them.
inline constexpr std::array<std::string_view, 10> kIds = {
    "1", "2lr", "2tb", "2+1", "1+2", "3", "2x2", "4", "2x3", "2x4",
};

// How many panes the preset has; none for an unknown id.
std::optional<std::size_t> slot_count(std::string_view id);

// The preset's tree with the given surfaces in slot order; none for an
// unknown id or when the number of ids is not the preset's slot count.
std::optional<LayoutNode> build(std::string_view id, std::span<const SurfaceId> ids);

}  // namespace vornish::core::presets
