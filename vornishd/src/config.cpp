#include "config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "lifecycle.hpp"
#include "text_util.hpp"

namespace vornish::daemon {

// ---- Config ---------------------------------------------------------------------

// STAND-IN until the file is read: the default record.
Config Config::load() {
    return Config{};
}

// STAND-IN until the file is written: nothing is written.
Result<void> Config::save() const {
    return Result<void>::success();
}

proto::ConfigView Config::to_view() const {
    proto::ConfigView v;
    v.default_shell = resolved_shell();
    v.font_family =
        terminal.font_family ? *terminal.font_family : std::string(config::kDefaultFontFamily);
    v.font_size = terminal.font_size ? config::clamp_font_size(*terminal.font_size)
                                     : config::kDefaultFontSize;
    v.theme = appearance.theme ? *appearance.theme : std::string(config::kDefaultTheme);
    v.accent = appearance.accent ? *appearance.accent : std::string(config::kDefaultAccent);
    return v;
}

std::string Config::resolve_shell(const std::optional<std::string>& default_shell) {
    if (auto v = text::env_text("VORNISH_SHELL")) return *v;
    if (default_shell && !default_shell->empty()) return *default_shell;
    if (auto v = config::login_shell()) return *v;
    if (auto v = text::env_text("SHELL")) return *v;
    return "/bin/sh";
}

namespace config {

// ---- shell and command search ---------------------------------------------------------

std::optional<std::string> login_shell() {
    auto entry = lifecycle::own_passwd_entry();
    if (!entry || entry->shell.empty() || !text::valid_utf8(entry->shell)) return std::nullopt;
    return entry->shell;
}

namespace {

// After following links: a regular file with at least one execute bit.
bool executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void add_value(std::vector<std::string>& list, std::set<std::string>& seen,
               std::string_view value) {
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t j = value.find(':', i);
        if (j == std::string_view::npos) j = value.size();
        std::string piece(value.substr(i, j - i));
        if (!piece.empty() && seen.insert(piece).second) list.push_back(std::move(piece));
        i = j + 1;
    }
}

}  // namespace

std::string enriched_path_uncached() {
    std::vector<std::string> list;
    std::set<std::string> seen;
    // The login shell's PATH is left out in this stand-in.
    if (const char* p = std::getenv("PATH"); p != nullptr && text::valid_utf8(p))
        add_value(list, seen, p);
    std::string extra = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    if (auto home = text::env_text("HOME")) {
        for (const char* sub : {".local/bin", ".npm-global/bin", ".cargo/bin", ".bun/bin",
                                ".deno/bin", ".volta/bin", "go/bin"}) {
            extra += ':';
            extra += *home;
            extra += '/';
            extra += sub;
        }
    }
    add_value(list, seen, extra);
    std::string out;
    for (const auto& f : list) {
        if (!out.empty()) out += ':';
        out += f;
    }
    return out;
}

std::string enriched_path() {
    static const std::string cache = enriched_path_uncached();
    return cache;
}

bool is_installed_in(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    if (name.find('/') != std::string_view::npos) return executable_file(std::string(name));
    std::size_t i = 0;
    while (i <= search_path.size()) {
        std::size_t j = search_path.find(':', i);
        if (j == std::string_view::npos) j = search_path.size();
        std::string_view dir = search_path.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate.append(name);
        if (executable_file(candidate)) return true;
    }
    return false;
}

bool is_installed(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    if (name.find('/') != std::string_view::npos) return is_installed_in(name, {});
    return is_installed_in(name, enriched_path());
}

// ---- set_config helpers ---------------------------------------------------------------

bool is_theme(std::string_view name) {
    return std::find(kThemes.begin(), kThemes.end(), name) != kThemes.end();
}

bool is_accent(std::string_view name) {
    return std::find(kAccents.begin(), kAccents.end(), name) != kAccents.end();
}

std::uint16_t clamp_font_size(std::uint16_t size) {
    return std::clamp(size, kMinFontSize, kMaxFontSize);
}

SetConfigCheck check_set_config(const proto::cmd::SetConfig& args) {
    if (args.theme && !is_theme(*args.theme)) return SetConfigCheck::BadTheme;
    if (args.accent && !is_accent(*args.accent)) return SetConfigCheck::BadAccent;
    return SetConfigCheck::Ok;
}

std::string_view check_message(SetConfigCheck check) {
    switch (check) {
        case SetConfigCheck::BadTheme:
            return "theme";
        case SetConfigCheck::BadAccent:
            return "accent";
        case SetConfigCheck::Ok:
            break;
    }
    return {};
}

Config apply_set_config(Config copy, const proto::cmd::SetConfig& args) {
    auto text_or_none = [](const std::string& s) -> std::optional<std::string> {
        if (s.empty()) return std::nullopt;
        return s;
    };
    if (args.default_shell) copy.default_shell = text_or_none(*args.default_shell);
    if (args.font_family) copy.terminal.font_family = text_or_none(*args.font_family);
    if (args.font_size) copy.terminal.font_size = clamp_font_size(*args.font_size);
    if (args.theme) copy.appearance.theme = *args.theme;
    if (args.accent) copy.appearance.accent = *args.accent;
    return copy;
}

}  // namespace config

}  // namespace vornish::daemon
