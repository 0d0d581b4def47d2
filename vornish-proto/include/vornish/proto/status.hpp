#pragma once
#include <cstdint>

namespace vornish::proto {

// A surface's state, in catalogue order; idle is the default.
enum class SurfaceState : std::uint8_t { Work, Wait, Done, Error, Idle };

}  // namespace vornish::proto
