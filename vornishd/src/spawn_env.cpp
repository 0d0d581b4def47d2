/*
 * Builds the environment additions for a surface process, and deletes a closed surface's folders
 * once its id has passed a strict form check.
 */
#include "spawn_env.hpp"

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "lifecycle.hpp"

namespace vornish::daemon {

namespace {

// Only ids the daemon makes are used as a folder name.
bool safe_surface_id(const proto::SurfaceId& id) {
    // Takes "s_" and at least one lowercase hex digit: s_0a passes, s_ and s_0A fail. Dots and
    // slashes fail too, so the joined path cannot climb out of its parent.
    if (id.size() < 3 || id[0] != 's' || id[1] != '_') return false;
    for (std::size_t i = 2; i < id.size(); ++i) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

SpawnEnv spawn_env(const proto::SurfaceId& surface_id, const proto::SurfaceSpec& spec) {
    (void)surface_id;
    (void)spec;
    SpawnEnv out;
    out.env.emplace_back("PATH", config::enriched_path());
    return out;
}

void cleanup_surface_files(const proto::SurfaceId& surface_id) {
    if (!safe_surface_id(surface_id)) return;
    auto home = lifecycle::home_dir();
    if (!home) return;
    // With an error code remove_all reports failures without throwing them, so the second folder
    // is still tried.
    std::error_code ec;
    auto base = *home / lifecycle::kDataFolder;
    std::filesystem::remove_all(base / "hooks" / surface_id, ec);
    std::filesystem::remove_all(base / "shellint" / surface_id, ec);
}

}  // namespace vornish::daemon
