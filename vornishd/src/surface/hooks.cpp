/*
 * Writes and removes the per-surface files that connect an agent or a zsh shell to the daemon.
 * prepare and shell_env check the id, create the surface's folder, write its files and only then
 * return the variable pointing there; any failure on the way returns no pairs. The two cleanup
 * functions remove the same folders, found through the same id check and path builders. Text
 * passes through shell quoting before it enters a command or script.
 */
#include "surface/hooks.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "lifecycle.hpp"
#include "store/files.hpp"
#include "text_util.hpp"
#include "vornish/proto/json.hpp"

namespace vornish::daemon::hooks {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
    return text::lossy_utf8(p.native());
}

// The home folder for per-surface files, only for ids the daemon makes.
std::optional<fs::path> home_for(const proto::SurfaceId& id) {
    // Must come before any path is built: an empty id, for one, would make cleanup remove the
    // whole hooks folder.
    if (!safe_surface_id(id)) return std::nullopt;
    auto home = lifecycle::home_dir();
    if (!home || home->native().find('\0') != std::string::npos) return std::nullopt;
    return home;
}

// Creates the per-surface folder (and the data folder above it) privately.
bool make_surface_dir(const fs::path& dir) {
    if (!lifecycle::vornish_dir()) return false;
    return static_cast<bool>(files::make_private_dirs(dir));
}

// Only `text` is tested, so a suffix must itself be plain, as both used here are. "/home/u" gives
// "/home/u/.zshrc" in double quotes; "/home/a b" gives the whole path in single quotes.
std::string quoted_word(std::string_view text, std::string_view suffix) {
    std::string whole(text);
    whole.append(suffix);
    if (shell_plain(text)) return "\"" + whole + "\"";
    return single_quoted(whole);
}

}  // namespace

std::string vornish_bin() {
    std::error_code ec;
    // The link names the running program's file, so its folder is found whatever the working
    // directory. The bare name leaves the lookup to PATH.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "vornish";
    return path_text(exe.parent_path() / "vornish");
}

bool safe_surface_id(std::string_view id) {
    // At least one digit must follow the prefix: "s_1f" passes, while "s_", "s_1F" and "s_../x" do
    // not.
    if (id.size() < 3 || id[0] != 's' || id[1] != '_') return false;
    for (std::size_t i = 2; i < id.size(); ++i) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

fs::path dir_for(const fs::path& home, const proto::SurfaceId& id) {
    return home / lifecycle::kDataFolder / "hooks" / id;
}

fs::path shell_dir_for(const fs::path& home, const proto::SurfaceId& id) {
    return home / lifecycle::kDataFolder / "shellint" / id;
}

bool shell_plain(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok && std::string_view("/._-+,:@%=").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quote reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string settings_json(std::string_view tool) {
    std::string word = shell_plain(tool) ? std::string(tool) : single_quoted(tool);
    auto hook = [&](std::string_view event, std::string_view state) {
        std::string out = "\"";
        out.append(event);
        out += "\":[{\"hooks\":[{\"type\":\"command\",\"command\":";
        // The variable stays outside the quoted word, so the shell expands it when the hook runs.
        std::string command = word + " notify --surface $VORNISH_SURFACE_ID --state ";
        command.append(state);
        // The JSON encoding goes on last, around a command already quoted for the shell.
        proto::json::TextSink::append_string(out, command);
        out += "}]}]";
        return out;
    };
    return "{\"hooks\":{" + hook("Stop", "done") + "," + hook("Notification", "wait") + "," +
           hook("UserPromptSubmit", "work") + "}}";
}

std::string zshrc(std::string_view user_dir, std::string_view shell_dir) {
    // Quoted once and used twice: for the -f test, which skips a missing file, and for the source.
    std::string user = quoted_word(user_dir, "/.zshrc");
    return "[ -f " + user + " ] && source " + user + "\nsource " +
           quoted_word(shell_dir, "/vornish.zsh") + "\n";
}

EnvPairs prepare(const proto::SurfaceId& id, const std::string& tool) {
    auto home = home_for(id);
    if (!home || tool.find('\0') != std::string::npos) return {};
    fs::path dir = dir_for(*home, id);
    if (!make_surface_dir(dir)) return {};
    if (!files::write_plain(dir / "settings.json", settings_json(tool))) return {};
    return {{"CLAUDE_CONFIG_DIR", path_text(dir)}};
}

EnvPairs shell_env(const proto::SurfaceId& id) {
    auto home = home_for(id);
    if (!home) return {};
    fs::path dir = shell_dir_for(*home, id);
    if (!make_surface_dir(dir)) return {};
    // Written before the .zshrc that sources it.
    if (!files::write_plain(dir / "vornish.zsh", kZshScript)) return {};
    // The daemon's own ZDOTDIR, unless it is another surface's folder (a
    // daemon started from a vornish zsh surface).
    std::string user = path_text(*home);
    if (const char* z = std::getenv("ZDOTDIR"); z != nullptr && text::valid_utf8(z)) {
        // Both paths are normalized so that "//" or "/./" cannot hide a match.
        std::string shellint = (*home / lifecycle::kDataFolder / "shellint").lexically_normal();
        std::string zd = fs::path(z).lexically_normal().string();
        // The slash after the prefix is required: ".../shellint/s_1" is inside, ".../shellint2" is
        // not. Another surface's folder would chain this .zshrc to one that cleanup_shell may
        // remove; the home folder is used instead.
        bool inside = zd.size() > shellint.size() &&
                      zd.compare(0, shellint.size(), shellint) == 0 && zd[shellint.size()] == '/';
        if (!inside) user = z;
    }
    if (!files::write_plain(dir / ".zshrc", zshrc(user, path_text(dir)))) return {};
    return {{"ZDOTDIR", path_text(dir)}};
}

void cleanup(const proto::SurfaceId& id) {
    auto home = home_for(id);
    if (!home) return;
    std::error_code ec;
    fs::remove_all(dir_for(*home, id), ec);
}

void cleanup_shell(const proto::SurfaceId& id) {
    auto home = home_for(id);
    if (!home) return;
    std::error_code ec;
    fs::remove_all(shell_dir_for(*home, id), ec);
}

}  // namespace vornish::daemon::hooks
