#pragma once
// The daemon's settings (config.toml) and the shell and command search
// that new surfaces use.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "vornish/proto/config_view.hpp"
#include "vornish/proto/message.hpp"

namespace vornish::daemon {

struct TerminalConfig {
    std::optional<std::string> font_family;
    std::optional<std::uint16_t> font_size;
    bool operator==(const TerminalConfig&) const = default;
};

struct AppearanceConfig {
    std::optional<std::string> theme;
    std::optional<std::string> accent;
    bool operator==(const AppearanceConfig&) const = default;
};

// Every setting optional; absent means its default applies. The default
// record has every setting absent.
struct Config {
    std::optional<std::string> default_shell;
    TerminalConfig terminal;
    AppearanceConfig appearance;

    bool operator==(const Config&) const = default;

    // Reads ~/.vornish/config.toml; every failure gives the default record.
    static Config load();
    // The record of config.toml's bytes: the default record when they are not
    // valid UTF-8 or from_toml gives none.
    static Config from_bytes(std::string_view bytes);
    // The record of a TOML document; none when anything in it is unreadable
    // (syntax, a key given twice, a wrong type, a font size beyond 0..65535).
    static std::optional<Config> from_toml(std::string_view text);
    // The whole record: default_shell when set, then [terminal] and
    // [appearance], each header after an empty line unless it comes first.
    std::string to_toml() const;
    // Writes the whole record to config.toml (blocking; run it on the blocking
    // pool) through a temporary file beside the link's target, fsync, rename.
    // A new file is 0600; an existing one keeps its mode.
    Result<void> save() const;

    // The view for get_config / config_changed: resolved shell, "JetBrains Mono",
    // font size 13 (a set one limited to 10..20), "dark", "blue".
    proto::ConfigView to_view() const;

    // The shell for new surfaces: VORNISH_SHELL, else the
    // configured default_shell, else the login shell, else SHELL, else "/bin/sh"
    // (environment values only when set, valid UTF-8 and not empty).
    std::string resolved_shell() const { return resolve_shell(default_shell); }
    static std::string resolve_shell(const std::optional<std::string>& default_shell);
};

namespace config {

inline constexpr std::string_view kDefaultFontFamily = "JetBrains Mono";
inline constexpr std::uint16_t kDefaultFontSize = 13;
inline constexpr std::uint16_t kMinFontSize = 10;
inline constexpr std::uint16_t kMaxFontSize = 20;
inline constexpr std::string_view kDefaultTheme = "dark";
inline constexpr std::string_view kDefaultAccent = "blue";
inline constexpr std::array<std::string_view, 2> kThemes{"dark", "light"};
inline constexpr std::array<std::string_view, 5> kAccents{"blue", "green", "teal", "purple",
                                                          "orange"};

// The login-shell field of the real user's password entry; none when there is
// no entry or the field is empty or not valid UTF-8.
std::optional<std::string> login_shell();

// Whether a command can be found and executed: empty → false; a name with "/"
// is tested as a path; otherwise each folder of enriched_path() is tried. The
// test: after following links a regular file with an execute bit. A NUL in the
// name gives false.
bool is_installed(std::string_view name);

// The search path handed to surfaces as PATH and searched by is_installed:
// the login shell's PATH, the daemon's PATH, the six fixed folders and the
// seven home folders, each folder once in first-seen order. Computed on first
// use and cached for the life of the process.
std::string enriched_path();
// The same computed afresh, uncached, with `shell` as the login shell to probe
// (none: no probe).
std::string enriched_path_for(const std::optional<std::string>& shell);

// How long the login shell may take, all in all.
inline constexpr std::chrono::milliseconds kProbeBound{2000};
// The most of the shell's output that is looked at.
inline constexpr std::size_t kProbeOutputCap = 1 << 20;

// Runs "<shell> -lic env" in its own session, standard input from /dev/null,
// standard error discarded, and gives the trimmed value of the first line
// starting with "PATH=" when it is not empty. At the bound the shell's process
// group is killed and nothing is given; output beyond kProbeOutputCap is
// dropped. Reading stops soon after the shell ends even when something it
// started keeps the pipe open.
std::optional<std::string> probe_login_path(const std::string& shell,
                                            std::chrono::milliseconds bound = kProbeBound);
// is_installed against an explicit search path (tests).
bool is_installed_in(std::string_view name, std::string_view search_path);

bool is_theme(std::string_view name);               // exact bytes
bool is_accent(std::string_view name);              // exact bytes
std::uint16_t clamp_font_size(std::uint16_t size);  // into kMinFontSize..kMaxFontSize

// What set_config checks before it changes anything, the theme first, then
// the accent: Ok, or the BAD_CONFIG message.
enum class SetConfigCheck : std::uint8_t { Ok, BadTheme, BadAccent };
SetConfigCheck check_set_config(const proto::cmd::SetConfig& args);
// "theme" / "accent" (the BAD_CONFIG message); empty for Ok.
std::string_view check_message(SetConfigCheck check);
// What set_config stores: an empty shell or font text becomes none, the font
// size is limited to 10..20, theme and accent are stored as given; fields not
// given stay.
Config apply_set_config(Config copy, const proto::cmd::SetConfig& args);

}  // namespace config

}  // namespace vornish::daemon
