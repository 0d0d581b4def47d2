#pragma once
// What the daemon adds to a surface process's environment.
#include <optional>
#include <string_view>

#include "surface/surface.hpp"

namespace vornish::daemon {

struct SpawnEnv {
    EnvPairs env;
    bool agent_hooks = false;  // the agent reports its states through hooks
};

// The pairs for a new or restarted surface; never fails. A `claude` surface
// (by its command's last component, or its agent label) gets its hook
// settings as CLAUDE_CONFIG_DIR, a zsh surface its integration as ZDOTDIR,
// and every surface the enriched search path as PATH (the surface task puts
// VORNISH_SURFACE_ID in front).
SpawnEnv spawn_env(const proto::SurfaceId& surface_id, const proto::SurfaceSpec& spec);

// The last component of a command read as a path; none for "", "/", or a path
// ending in "..".
std::optional<std::string_view> last_component(std::string_view command);

// Removes a closed surface's hooks and shell folders; failures are ignored.
void cleanup_surface_files(const proto::SurfaceId& surface_id);

}  // namespace vornish::daemon
