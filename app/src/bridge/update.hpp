// The update check: one GET of the release manifest, compared with our version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/host.hpp"

namespace vornish::app {

using Version = std::array<std::uint64_t, 3>;

// Major, minor and patch of a version text; unreadable pieces count as 0.
Version parse_ver(std::string_view text);

// {"current", "latest", "has_update", "url"}; never fails. Blocks for up to
// the transfer's time limit, so it runs on the blocking pool.
Json check_update(std::string_view current);

}  // namespace vornish::app
