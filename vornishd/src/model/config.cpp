/*
 * Turns the text of config.toml into a record of optional settings and back, and works out the
 * shell and the command search path. Reading is all or nothing: one bad value gives the default
 * record. Defaults are filled in when a view is built, so an unset setting stays unset on disk.
 * The search path starts with what the login shell reports when run under a time limit, then takes
 * in the daemon's own PATH and a list of usual folders. Command lookups by bare name walk the
 * cached result. Settings changes are checked first, then applied to a copy.
 */
#include "model/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include <toml++/toml.h>

#include <cstdio>

#include "lifecycle.hpp"
#include "store/files.hpp"
#include "text_util.hpp"

extern char** environ;

namespace vornish::daemon {

// ---- Config ---------------------------------------------------------------------

namespace {

using TomlNode = toml::node;

// A string node, or a failure for any other type.
bool read_text(const TomlNode* n, std::optional<std::string>& out) {
    // An absent key is a success that leaves `out` as it was, so the setting stays unset.
    if (n == nullptr) return true;
    if (!n->is_string()) return false;
    out = n->as_string()->get();
    return true;
}

bool read_size(const TomlNode* n, std::optional<std::uint16_t>& out) {
    if (n == nullptr) return true;
    if (!n->is_integer()) return false;
    std::int64_t v = n->as_integer()->get();
    // Tested before the cast, because narrowing would wrap: 65536 would turn into 0. Sizes outside
    // 10..20 still pass here and are limited in to_view.
    if (v < 0 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// A table by key, or an array of its values in field order (missing trailing
// values absent, surplus ignored); `fields` reads the two values.
template <class Fields>
bool read_section(const TomlNode* n, std::string_view k1, std::string_view k2, Fields fields) {
    // The section as a whole may be missing; both of its settings then stay unset.
    if (n == nullptr) return true;
    if (const toml::table* t = n->as_table()) return fields(t->get(k1), t->get(k2));
    // Array form: ["Fira Code", 14] under `terminal` reads as family and size. Past the end `get`
    // gives null, which the field readers take as absent, so ["Fira Code"] sets the family alone.
    if (const toml::array* a = n->as_array()) return fields(a->get(0), a->get(1));
    return false;
}

}  // namespace

std::optional<Config> Config::from_toml(std::string_view text) {
    toml::table doc;
    // toml::parse reports bad syntax by throwing; the exception ends here, so callers see an empty
    // optional instead.
    try {
        doc = toml::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Config c;
    // Any failed field gives up the whole document, so the partly filled `c` never gets out.
    if (!read_text(doc.get("default_shell"), c.default_shell)) return std::nullopt;
    bool term = read_section(
        doc.get("terminal"), "font_family", "font_size", [&](const TomlNode* a, const TomlNode* b) {
            return read_text(a, c.terminal.font_family) && read_size(b, c.terminal.font_size);
        });
    if (!term) return std::nullopt;
    bool look = read_section(
        doc.get("appearance"), "theme", "accent", [&](const TomlNode* a, const TomlNode* b) {
            return read_text(a, c.appearance.theme) && read_text(b, c.appearance.accent);
        });
    if (!look) return std::nullopt;
    return c;
}

namespace {

// A TOML basic string that reads back to the same text.
void append_toml_string(std::string& out, std::string_view raw) {
    // TOML text has to be valid UTF-8, so stray bytes are replaced before escaping; otherwise the
    // written file could not be parsed again.
    std::string s = text::lossy_utf8(raw);
    out += '"';
    for (char ch : s) {
        // Unsigned, so that the bytes of a multi-byte character compare as 0x80 and up and reach
        // the plain copy instead of the control-character branch.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

Config Config::load() {
    auto dir = lifecycle::vornish_dir();
    if (!dir) return Config{};
    auto bytes = files::read_all(*dir / lifecycle::kConfigName);
    if (!bytes) return Config{};
    return from_bytes(*bytes);
}

Config Config::from_bytes(std::string_view bytes) {
    // Checked ahead of the parser, so a file with broken encoding gives defaults as a whole and is
    // not read in part.
    if (!text::valid_utf8(bytes)) return Config{};
    auto parsed = from_toml(bytes);
    return parsed ? std::move(*parsed) : Config{};
}

std::string Config::to_toml() const {
    std::string out;
    auto key = [&](std::string_view k) {
        out.append(k);
        out += " = ";
    };
    // Must come before the first header: in TOML a key written after [terminal] would belong to
    // that table, and from_toml looks for default_shell at the top level.
    if (default_shell) {
        key("default_shell");
        append_toml_string(out, *default_shell);
        out += '\n';
    }
    // `out` is still empty when no shell is set, and then the file starts directly with the
    // header.
    if (!out.empty()) out += '\n';
    out += "[terminal]\n";
    if (terminal.font_family) {
        key("font_family");
        append_toml_string(out, *terminal.font_family);
        out += '\n';
    }
    if (terminal.font_size) {
        key("font_size");
        out += std::to_string(*terminal.font_size);
        out += '\n';
    }
    out += "\n[appearance]\n";
    if (appearance.theme) {
        key("theme");
        append_toml_string(out, *appearance.theme);
        out += '\n';
    }
    if (appearance.accent) {
        key("accent");
        append_toml_string(out, *appearance.accent);
        out += '\n';
    }
    return out;
}

Result<void> Config::save() const {
    auto dir = lifecycle::vornish_dir();
    if (!dir) return dir.error();
    // A link is followed: the file it leads to is replaced, the link stays.
    std::filesystem::path target = files::resolve_links(*dir / lifecycle::kConfigName);
    // The folder must exist before the temporary file can be created in it.
    if (auto made = files::make_private_dirs(target.parent_path()); !made) return made;
    mode_t mode = 0600;
    struct stat st {};
    // Replacing the file by another would lose its permissions, so the existing mode is read first
    // and passed on. If stat fails or the target is no regular file, 0600 stands.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    // Beside the target, so that both are in the same folder: a rename is atomic only within one
    // file system.
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    return files::write_atomic(target, to_toml(), tmp, mode);
}

proto::ConfigView Config::to_view() const {
    proto::ConfigView v;
    v.default_shell = resolved_shell();
    v.font_family =
        terminal.font_family ? *terminal.font_family : std::string(config::kDefaultFontFamily);
    // from_toml lets through any size up to 65535, so a hand-written 72 is shown as 20 here, while
    // the record keeps 72.
    v.font_size = terminal.font_size ? config::clamp_font_size(*terminal.font_size)
                                     : config::kDefaultFontSize;
    v.theme = appearance.theme ? *appearance.theme : std::string(config::kDefaultTheme);
    v.accent = appearance.accent ? *appearance.accent : std::string(config::kDefaultAccent);
    return v;
}

std::string Config::resolve_shell(const std::optional<std::string>& default_shell) {
    if (auto v = text::env_text("VORNISH_SHELL")) return *v;
    // An empty string counts as unset: default_shell = "" in the file falls through to the login
    // shell.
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

// Appends the colon-separated folders of `value` that `seen` does not hold yet. Callers share one
// `seen` over several calls, so the earliest source fixes a folder's place: "/a::/b:/a" adds /a
// and /b, dropping the empty piece and the repeat.
void add_value(std::vector<std::string>& list, std::set<std::string>& seen,
               std::string_view value) {
    std::size_t i = 0;
    // Runs with i equal to the size too, which covers an empty value and a trailing colon; both
    // give an empty piece that is dropped. The step to j + 1 then ends the loop.
    while (i <= value.size()) {
        std::size_t j = value.find(':', i);
        if (j == std::string_view::npos) j = value.size();
        std::string piece(value.substr(i, j - i));
        if (!piece.empty() && seen.insert(piece).second) list.push_back(std::move(piece));
        i = j + 1;
    }
}

}  // namespace

namespace {

// Unicode White_Space at the front of `s`: its length in bytes, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // U+0085 and U+00A0, the two-byte spaces. They are tested before the length check below, which
    // would turn them away at the end of the text.
    if (c == 0xc2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xa0)) return 2;
    if (i + 2 >= s.size()) return 0;
    unsigned char c1 = u(i + 1), c2 = u(i + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    // The range needs no lower bound: in valid UTF-8 a continuation byte is at least 0x80.
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
        return 3;                                         // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_space(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // From the back: find the last character start and test it.
    for (;;) {
        if (s.empty()) break;
        std::size_t start = s.size() - 1;
        // Steps back over continuation bytes, to three bytes from the end at most, since no white
        // space character is longer. Within a four-byte character this stops on a continuation
        // byte, which space_at does not match, so trimming ends there.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 &&
               s.size() - start < 3)
            --start;
        std::size_t n = space_at(s, start);
        // The match must reach exactly to the end; a space followed by a stray continuation byte
        // is left in place.
        if (n == 0 || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return s;
}

// The trimmed value of the first "PATH=" line of `env` output.
std::optional<std::string> path_line(std::string_view raw) {
    std::string out = text::lossy_utf8(raw);
    std::string_view rest = out;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos)
            line.remove_suffix(1);
        // An interactive shell may print other text before the output of env; lines that do not
        // start with the key are passed over.
        if (line.substr(0, 5) != "PATH=") continue;
        std::string_view v = trim_space(line.substr(5));
        // The first PATH line decides: when it is blank, later ones are not looked at.
        if (v.empty()) return std::nullopt;
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> probe_login_path(const std::string& shell,
                                            std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    // c_str() would end at an inner NUL, and a different, shorter name would be run.
    if (shell.empty() || shell.find('\0') != std::string::npos) return std::nullopt;
    int pipefd[2];
    // Close-on-exec keeps other children started meanwhile from inheriting the pipe. A write end
    // left open anywhere would hold back the end of output, which is also why the parent closes
    // its own right after the spawn.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it stays open in the
    // shell.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Comes after the dup2, which still needs the pipe's original descriptor.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Its own session: no controlling terminal to take, one group to kill.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals pass through exec, so the mask is emptied and dispositions are
    // reset; the shell does not inherit the daemon's signal setup.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv wants writable char pointers; these local strings provide them and outlive the spawn
    // call.
    std::string a0 = shell, a1 = "-lic", a2 = "env";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, shell.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return std::nullopt;
    }

    const auto deadline = Clock::now() + bound;
    std::string got;
    bool exited = false;
    // Set once the shell has been reaped: output already in the pipe gets another 100 ms to be
    // read, even if a leftover process never closes it.
    std::optional<Clock::time_point> grace_end;
    bool timed_out = false;
    char buf[65536];
    for (;;) {
        auto now = Clock::now();
        // Tested before the grace period, so the overall bound wins. With a bound of 2000 ms, a
        // shell that ends at 1950 ms while something holds the pipe open runs into the deadline at
        // 2000, not the grace end at 2050, and gives no result.
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        if (grace_end && now >= *grace_end) break;
        auto until = grace_end ? std::min(*grace_end, deadline) : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // Short polls so that the shell's end is noticed while a process it
        // left behind still holds the pipe.
        pollfd p{pipefd[0], POLLIN, 0};
        // At least 1 ms, because `left` is rounded down and a zero wait would spin; at most 20 ms,
        // so waitpid below is reached often.
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 20)));
        if (n < 0 && errno != EINTR) break;
        if (n > 0) {
            ssize_t r = ::read(pipefd[0], buf, sizeof(buf));
            if (r == 0) break;  // end of output
            if (r < 0 && errno != EINTR && errno != EAGAIN) break;
            // Reading goes on past the cap and the surplus is dropped, so the shell does not block
            // on a full pipe. With 1048000 bytes held, a read of 65536 adds just the 576 that
            // still fit.
            if (r > 0 && got.size() < kProbeOutputCap)
                got.append(buf, std::min<std::size_t>(static_cast<std::size_t>(r),
                                                      kProbeOutputCap - got.size()));
        }
        if (!exited) {
            int st = 0;
            // This reaps the shell, so `exited` has to guard the later waits: its pid must not be
            // waited for again.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                exited = true;
                grace_end = Clock::now() + std::chrono::milliseconds(100);
            }
        }
    }
    ::close(pipefd[0]);
    // A negative pid addresses the process group, which the shell leads because it was started in
    // its own session.
    if (timed_out) ::kill(-pid, SIGKILL);
    if (!exited) {
        if (!timed_out) {
            // Output ended first; give the shell the rest of the bound to go.
            while (Clock::now() < deadline) {
                int st = 0;
                pid_t w = ::waitpid(pid, &st, WNOHANG);
                // An error means there is no child left to wait for, and counts as gone.
                if (w == pid || w < 0) {
                    exited = true;
                    break;
                }
                ::usleep(5000);
            }
            if (!exited) {
                // A shell that closes its output but does not end within the bound counts as timed
                // out too, so its output is dropped.
                timed_out = true;
                ::kill(-pid, SIGKILL);
            }
        }
        // Reached only after SIGKILL, so a blocking wait is acceptable; it collects the exit
        // status and leaves no zombie.
        if (!exited) {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (timed_out) return std::nullopt;
    return path_line(got);
}

std::string enriched_path_for(const std::optional<std::string>& shell) {
    // The order of the add_value calls below is the order of precedence, since a lookup takes the
    // first folder that matches.
    std::vector<std::string> list;
    std::set<std::string> seen;
    if (shell)
        if (auto p = probe_login_path(*shell)) add_value(list, seen, *p);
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
    // The first call runs the probe and may block for about kProbeBound; calls from other threads
    // during that time wait for the same result. Later changes to the environment or the shell's
    // startup files are not picked up.
    static const std::string cache = [] {
        std::optional<std::string> shell = login_shell();
        if (!shell) {
            const char* s = std::getenv("SHELL");
            // An empty SHELL passes here, but probe_login_path refuses an empty name, so no shell
            // is started.
            if (s != nullptr && text::valid_utf8(s)) shell = std::string(s);
        }
        return enriched_path_for(shell);
    }();
    return cache;
}

bool is_installed_in(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    // A name with a slash is used as it stands, relative to the working directory if not absolute,
    // and `search_path` is ignored.
    if (name.find('/') != std::string_view::npos) return executable_file(std::string(name));
    std::size_t i = 0;
    while (i <= search_path.size()) {
        std::size_t j = search_path.find(':', i);
        if (j == std::string_view::npos) j = search_path.size();
        std::string_view dir = search_path.substr(i, j - i);
        // Advanced before the skip below; otherwise an empty folder would repeat for ever.
        i = j + 1;
        // Shells read an empty PATH entry as the current directory; here it is passed over.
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
    // Answered before enriched_path() is called, so testing a path never starts the login shell.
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
    // 8 becomes 10, 72 becomes 20, and 13 stays.
    return std::clamp(size, kMinFontSize, kMaxFontSize);
}

SetConfigCheck check_set_config(const proto::cmd::SetConfig& args) {
    // Fields not given are not checked. An empty theme is not in the list and fails, so a theme
    // cannot be cleared this way. Font size has no check because apply_set_config limits it.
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

// Works on its own copy, so the caller's record is untouched until it takes the result. Theme and
// accent are stored unchecked; check_set_config must have returned Ok first.
Config apply_set_config(Config copy, const proto::cmd::SetConfig& args) {
    auto text_or_none = [](const std::string& s) -> std::optional<std::string> {
        if (s.empty()) return std::nullopt;
        return s;
    };
    // Two levels: an absent field keeps the old value, while a present but empty one clears it, so
    // that the default applies again.
    if (args.default_shell) copy.default_shell = text_or_none(*args.default_shell);
    if (args.font_family) copy.terminal.font_family = text_or_none(*args.font_family);
    if (args.font_size) copy.terminal.font_size = clamp_font_size(*args.font_size);
    if (args.theme) copy.appearance.theme = *args.theme;
    if (args.accent) copy.appearance.accent = *args.accent;
    return copy;
}

}  // namespace config

}  // namespace vornish::daemon
