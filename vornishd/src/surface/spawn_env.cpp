/*
 * Chooses the environment pairs for a surface from its command and agent label, and removes its
 * files afterwards. The agent check comes first, so a zsh command labelled "claude" gets the
 * agent's hooks and no shell integration.
 */
#include "surface/spawn_env.hpp"

#include <algorithm>

#include "model/config.hpp"
#include "surface/hooks.hpp"
#include "text_util.hpp"

namespace vornish::daemon {

std::optional<std::string_view> last_component(std::string_view command) {
    // Trailing separators and "." components do not count.
    for (;;) {
        while (!command.empty() && command.back() == '/') command.remove_suffix(1);
        if (command == ".") return std::nullopt;
        // Another round is needed since a slash may precede the dot: "/bin/zsh/./" loses "/", then
        // "/.", leaving "zsh" as the last component.
        if (command.size() >= 2 && command.substr(command.size() - 2) == "/.") {
            command.remove_suffix(2);
            continue;
        }
        break;
    }
    if (command.empty()) return std::nullopt;
    std::size_t slash = command.rfind('/');
    std::string_view last = slash == std::string_view::npos ? command : command.substr(slash + 1);
    if (last == "..") return std::nullopt;
    return last;
}

SpawnEnv spawn_env(const proto::SurfaceId& surface_id, const proto::SurfaceSpec& spec) {
    SpawnEnv out;
    auto last = last_component(spec.command);
    bool last_ok = last && text::valid_utf8(*last);
    std::string_view name = last_ok ? *last : std::string_view(spec.command);
    bool agent = name == "claude" || (spec.agent_label && *spec.agent_label == "claude");
    if (agent) {
        out.env = hooks::prepare(surface_id, hooks::vornish_bin());
        // Stays false when the files could not be written, so the surface's fallback scanner still
        // works out its state.
        out.agent_hooks = !out.env.empty();
    } else if (last_ok && *last == "zsh") {
        out.env = hooks::shell_env(surface_id);
    }
    // A PATH already among the pairs is kept, not added twice.
    bool has_path = std::any_of(out.env.begin(), out.env.end(),
                                [](const auto& p) { return p.first == "PATH"; });
    if (!has_path) out.env.emplace_back("PATH", config::enriched_path());
    return out;
}

void cleanup_surface_files(const proto::SurfaceId& surface_id) {
    // Both are called whatever the surface ran; a missing folder is no error.
    hooks::cleanup(surface_id);
    hooks::cleanup_shell(surface_id);
}

}  // namespace vornish::daemon
