#pragma once
// Per-surface shell integration and agent hook files.
//
// An id that is not one the daemon makes is never used as a path component:
// nothing is written or removed for it. Any failure only leaves the variable out.
#include <filesystem>
#include <string>
#include <string_view>

#include "surface/surface.hpp"
#include "vornish/proto/ids.hpp"

namespace vornish::daemon::hooks {

// The OSC 133 integration every zsh surface sources after the user's .zshrc.
inline constexpr std::string_view kZshScript =
    "# vornish zsh OSC 133 integration. Sourced from a per-surface ZDOTDIR .zshrc\n"
    "# after the user's ~/.zshrc. Emits semantic-prompt markers so the daemon can\n"
    "# detect command start/end and exit status.\n"
    "autoload -Uz add-zsh-hook 2>/dev/null\n"
    "\n"
    "_vornish_precmd() {\n"
    "  local code=$?\n"
    "  # End previous command (D) with its exit code, then mark prompt start (A).\n"
    "  print -n \"\\e]133;D;${code}\\a\\e]133;A\\a\"\n"
    "}\n"
    "_vornish_preexec() {\n"
    "  # Command output begins (C).\n"
    "  print -n \"\\e]133;C\\a\"\n"
    "}\n"
    "add-zsh-hook precmd _vornish_precmd 2>/dev/null\n"
    "add-zsh-hook preexec _vornish_preexec 2>/dev/null\n";

// "<folder of this program>/vornish", else "vornish".
std::string vornish_bin();
// Whether the id is one the daemon makes: "s_" and lowercase hexadecimal digits.
bool safe_surface_id(std::string_view id);
// home/.vornish/hooks/<id>
std::filesystem::path dir_for(const std::filesystem::path& home, const proto::SurfaceId& id);
// home/.vornish/shellint/<id>
std::filesystem::path shell_dir_for(const std::filesystem::path& home, const proto::SurfaceId& id);

// A word for a shell line: unchanged in `plain` form when it holds only
// letters, digits and / . _ - + , : @ % =; otherwise single-quoted.
bool shell_plain(std::string_view text);
std::string single_quoted(std::string_view text);

// The hook settings: one compact JSON line mapping Stop, Notification and
// UserPromptSubmit to "<tool> notify --surface $VORNISH_SURFACE_ID --state done|wait|work".
std::string settings_json(std::string_view tool);
// The two lines of the per-surface .zshrc.
std::string zshrc(std::string_view user_dir, std::string_view shell_dir);

// Writes the agent's settings.json into dir_for(id); gives CLAUDE_CONFIG_DIR
// pointing there, or nothing.
EnvPairs prepare(const proto::SurfaceId& id, const std::string& tool);
// Writes vornish.zsh and the .zshrc into shell_dir_for(id); gives ZDOTDIR
// pointing there, or nothing.
EnvPairs shell_env(const proto::SurfaceId& id);
// Removes the surface's hook folder, or its shell folder; errors are ignored.
void cleanup(const proto::SurfaceId& id);
void cleanup_shell(const proto::SurfaceId& id);

}  // namespace vornish::daemon::hooks
