#pragma once
#include <string>

namespace vornish::proto {

// Identifiers are plain texts: "w_", "s_" or "g_" and a lowercase hex number
// when the daemon makes them, but any text when read back.
using SurfaceId = std::string;
using WorkspaceId = std::string;
using GroupId = std::string;

}  // namespace vornish::proto
