/*
 * Registers the running executable as a per-user agent, for launchd and then for systemd. The text
 * builders are pure string functions that escape the path for their own format, while
 * install_agent finds the path and the home folder, writes each file and then runs the tool that
 * loads it. The steps run strictly in sequence, because each tool reads what was written just
 * before it. File and folder errors end the install and are returned, but the outcome of a tool is
 * dropped, so success means that both files were written, not that a service is running.
 */
#include "launchd.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "lifecycle.hpp"
#include "store/files.hpp"
#include "text_util.hpp"

extern char** environ;

namespace vornish::daemon {

namespace fs = std::filesystem;

namespace {

// Quotes pass through unchanged, which is enough for text between tags but not for an attribute
// value. For example, "a&b" becomes "a&amp;b".
std::string xml_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Runs a tool found through PATH with the daemon's standard streams and waits
// for it; whether it starts and how it ends does not matter here.
void run_ignoring(std::vector<std::string> args) {
    // The pointers refer to the strings in args, which is taken by value so that they are writable
    // and outlive the spawn call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    // The child keeps only descriptors 0 to 2, so a tool cannot hold the daemon's other files or
    // sockets open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would otherwise be inherited through the exec; the tool starts
    // with nothing blocked and default actions.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Without a child there is nothing to reap, and waiting on a pid of -1 would take any other
    // child of the process.
    if (rc != 0) return;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// A systemd unit value: "%" (specifiers) and "$" (variables) are doubled, so
// the path is started as written; a path with blanks or quotes is quoted.
std::string unit_word(std::string_view s) {
    std::string out;
    // A path such as /opt/a b/50% has a blank, so it comes out as "/opt/a b/50%%" with the quotes
    // included.
    bool quote = s.find_first_of(" \t\"'\\") != std::string_view::npos;
    if (quote) out += '"';
    for (char c : s) {
        if (c == '%')
            out += "%%";
        else if (c == '$')
            out += "$$";
        else if (quote && (c == '"' || c == '\\')) {
            // Inside the quotes a bare quote would end the word and a bare backslash would start
            // an escape.
            out += '\\';
            out += c;
        } else
            out += c;
    }
    if (quote) out += '"';
    return out;
}

}  // namespace

namespace launchd {

std::string plist(std::string_view label, std::string_view exe) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"";
    out += kDtd;
    out += "\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "    <key>Label</key>\n";
    out += "    <string>" + xml_text(label) + "</string>\n";
    out += "    <key>ProgramArguments</key>\n";
    out += "    <array>\n";
    out += "        <string>" + xml_text(exe) + "</string>\n";
    out += "    </array>\n";
    out += "    <key>KeepAlive</key>\n";
    out += "    <true/>\n";
    out += "    <key>RunAtLoad</key>\n";
    out += "    <false/>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

std::string unit(std::string_view exe) {
    std::string out;
    out += "[Unit]\n";
    out += "Description=vornish terminal workspace daemon\n";
    out += "\n[Service]\n";
    out += "ExecStart=" + unit_word(exe) + "\n";
    out += "Restart=always\n";
    out += "\n[Install]\n";
    // The target that "systemctl enable" links the unit to, so it starts with the user's service
    // manager.
    out += "WantedBy=default.target\n";
    return out;
}

}  // namespace launchd

Result<void> install_agent() {
    std::error_code ec;
    fs::path exe_path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_code(ec);
    std::string exe = text::lossy_utf8(exe_path.native());
    std::string label(launchd::kLabel);
    std::string text = launchd::plist(label, exe);

    auto home = lifecycle::home_dir();
    if (!home) return Error{"no home"};
    fs::path target = *home / "Library" / "LaunchAgents" / (label + ".plist");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::from_code(ec);
    if (auto w = files::write_plain(target, text); !w) return w;
    run_ignoring({"launchctl", "load", target.string()});

    // The same agent for this platform's service manager. Where it cannot be
    // written the install has failed here, though the property list stays:
    // the report says both.
    fs::path unit_path = *home / ".config" / "systemd" / "user" / (label + ".service");
    // Used only after the property list is on disk, which its message relies on.
    auto unit_failed = [&](const Error& e) {
        return Error{"systemd unit " + text::lossy_utf8(unit_path.native()) + ": " + e.message +
                     " (the launchd property list " + text::lossy_utf8(target.native()) +
                     " was written)"};
    };
    fs::create_directories(unit_path.parent_path(), ec);
    if (ec) return unit_failed(Error::from_code(ec));
    if (auto w = files::write_plain(unit_path, launchd::unit(exe)); !w)
        return unit_failed(w.error());
    // The manager must reread its unit files before enable --now starts the unit, or an older
    // loaded copy could be used.
    run_ignoring({"systemctl", "--user", "daemon-reload"});
    run_ignoring({"systemctl", "--user", "enable", "--now", label});
    return Result<void>::success();
}

}  // namespace vornish::daemon
