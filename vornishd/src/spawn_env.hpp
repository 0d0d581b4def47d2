#pragma once
// What the daemon adds to a surface process's environment.
#include "surface.hpp"

namespace vornish::daemon {

struct SpawnEnv {
    EnvPairs env;
    bool agent_hooks = false;  // the agent reports its states through hooks
};

// The pairs for a new or restarted surface; never fails. For now every
// surface gets the search path as PATH and nothing else (the surface task
// puts VORNISH_SURFACE_ID in front).
SpawnEnv spawn_env(const proto::SurfaceId& surface_id, const proto::SurfaceSpec& spec);

// Removes a closed surface's per-surface folders; failures are ignored.
void cleanup_surface_files(const proto::SurfaceId& surface_id);

}  // namespace vornish::daemon
