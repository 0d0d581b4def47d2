/*
 * Starts a command on the slave side of a new pseudo-terminal and hands back the master descriptor
 * and the pid, or the error that stopped it. start_child checks the spec, builds the environment,
 * finds the program and lays out the pointer arrays before the fork, so that run_child can manage
 * with system calls. Parent and child then talk over a close-on-exec pipe: end of file means the
 * exec worked, an int is the child's errno. A child gets the original descriptor limit back if
 * raise_nofile_limit saved it before the spawn.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace vornish::pty {

namespace {

// The descriptor limit the process started with, handed to every child.
std::atomic<bool> g_limit_saved{false};
std::atomic<rlim_t> g_limit_cur{0};
std::atomic<rlim_t> g_limit_max{0};

// Call it before anything else that may change errno, such as the closes in a failure path.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Arguments, paths and environment entries reach the kernel as C strings, so an embedded NUL would
// silently cut them short.
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

struct UserEntry {
    std::string shell;
    std::string home;
};

std::optional<UserEntry> user_entry() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the record did not fit. Doubling stops at 1 MiB, so a start of 16384 bytes
        // allows six retries before the error counts as "no entry".
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A user without an entry gives rc 0 and a null result, so both are checked.
        if (rc != 0 || found == nullptr) return std::nullopt;
        // The fields of pw point into buf, hence the copies.
        return UserEntry{pw.pw_shell ? pw.pw_shell : "", pw.pw_dir ? pw.pw_dir : ""};
    }
}

// "NAME=VALUE" entries; setting a name replaces its first entry in place and drops any
// duplicates, so the inherited order is kept.
class EnvList {
public:
    explicit EnvList(char** env) {
        for (char** e = env; e && *e; ++e) {
            std::string_view entry(*e);
            if (entry.find('=') == std::string_view::npos) continue;
            entries_.emplace_back(entry);
        }
    }

    // With A=1, B=2, A=3 in the list, setting A to 9 leaves A=9, B=2. A new name goes to the end.
    void set(std::string_view name, std::string_view value) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        bool done = false;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!matches(*it, name)) {
                ++it;
            } else if (!done) {
                *it = entry;
                done = true;
                ++it;
            } else {
                it = entries_.erase(it);
            }
        }
        if (!done) entries_.push_back(std::move(entry));
    }

    std::vector<std::string> take() && { return std::move(entries_); }

private:
    static bool matches(std::string_view entry, std::string_view name) {
        // The '=' right after the name keeps PATH from matching PATHEXT=x; the size test comes
        // first so that the index is in range.
        return entry.size() > name.size() && entry[name.size()] == '=' &&
               entry.substr(0, name.size()) == name;
    }
    std::vector<std::string> entries_;
};

// "NAME=" gives an empty string and a missing name gives none; callers that supply a default rely
// on the difference.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
            return e.substr(name.size() + 1);
    return std::nullopt;
}

bool is_executable_file(const std::string& path) {
    // access alone would accept a folder with search permission, hence the regular-file test. stat
    // follows links, so a link to a program counts.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Moves `fd` above the standard descriptors so the child's dup2 onto 0-2 cannot hit it.
std::error_code lift(int& fd) {
    if (fd > 2) return {};
    // Takes the lowest free descriptor from 3 up and sets close-on-exec on it, which a plain dup
    // would not. If this fails, fd is unchanged and still the caller's to close.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return last_error();
    close(fd);
    fd = moved;
    return {};
}

// On success the caller owns both descriptors. `slave` has to come in as -1, because the failure
// path closes it whenever it is not negative.
std::error_code open_pair(Size size, int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return last_error();
    auto fail = [&] {
        auto ec = last_error();
        if (slave >= 0) close(slave);
        close(master);
        master = slave = -1;
        return ec;
    };
    if (grantpt(master) != 0 || unlockpt(master) != 0) return fail();
    // Opens the slave through the master, without a path, so it does not depend on where devpts is
    // mounted. Where the request is not supported, the name is used instead. O_NOCTTY keeps the
    // slave from becoming this process's controlling terminal.
    slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return fail();
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return fail();
    }
    // Line editing then treats a multi-byte character as one.
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        tio.c_iflag |= IUTF8;
        tcsetattr(slave, TCSANOW, &tio);
    }
    // Set before the fork, so the child's first size query already gets it.
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (ioctl(master, TIOCSWINSZ, &ws) != 0) return fail();
    // The flag belongs to the master's open file description. The slave has another one, so the
    // child's standard streams stay blocking.
    int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    if (auto ec = lift(slave)) {
        // fail takes its error from errno, so the code from lift is put back there.
        errno = ec.value();
        return fail();
    }
    return {};
}

void close_from(unsigned first, unsigned last) {
    // An empty range is normal: with the report pipe on descriptor 3, run_child asks for 3 to 2.
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    // Without close_range the descriptors are closed one by one; the cap of 1,048,576 keeps an
    // unlimited soft limit from making this loop run for billions of rounds.
    rlimit lim{};
    unsigned top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20)
                       ? static_cast<unsigned>(lim.rlim_cur)
                       : (1u << 20);
    for (unsigned fd = first; fd <= last && fd < top; ++fd) close(static_cast<int>(fd));
}

// The pointers borrow from start_child's locals, which stay valid in the child's copy of the
// memory until the exec.
struct ChildPlan {
    int slave;
    int report;  // write end of the exec-error pipe
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* const* dirs;  // tried in order; the last is "/"
    const rlimit* limit;      // null: keep the current one
};

[[noreturn]] void report_and_exit(int report, int err) {
    ssize_t ignored = write(report, &err, sizeof err);
    (void)ignored;
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers copied from the
    // parent.
    _exit(127);
}

// Runs in the forked child of a multi-threaded process: system calls only, no allocation.
[[noreturn]] void run_child(const ChildPlan& p) {
    auto fail = [&](int err) { report_and_exit(p.report, err); };
    // The terminal can become the controlling one only for a session leader that has none yet, so
    // setsid precedes TIOCSCTTY.
    if (setsid() < 0) fail(errno);
    if (ioctl(p.slave, TIOCSCTTY, 0) < 0) fail(errno);
    // The copies made by dup2 lack close-on-exec, so they survive the exec while the slave itself
    // does not.
    for (int fd = 0; fd < 3; ++fd)
        if (dup2(p.slave, fd) < 0) fail(errno);
    // Whatever the rest of the process opened without close-on-exec stays out of the child.
    close_from(3, static_cast<unsigned>(p.report) - 1);
    // The report pipe is left out of both ranges, since a failing execve still has to be written
    // to it.
    close_from(static_cast<unsigned>(p.report) + 1, ~0u);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        // The raw call: the C library refuses its own two internal signals, and
        // an ignored disposition of theirs would otherwise survive the exec.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        } dfl{SIG_DFL, 0, nullptr, 0};
        // The kernel compares the last argument with the size of its own signal set, so the mask's
        // size is passed and not the struct's.
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
    sigset_t none;
    // The child inherits the full mask start_child set, and an exec would keep it. It is cleared
    // after the resets so that a waiting signal meets the default action, not a handler of the
    // parent.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Comes after close_from, whose fallback stops at the soft limit and would miss descriptors
    // above a lowered one.
    if (p.limit) setrlimit(RLIMIT_NOFILE, p.limit);
    for (const char* const* d = p.dirs; *d; ++d)
        if (chdir(*d) == 0) break;
    execve(p.path, p.argv, p.envp);
    report_and_exit(p.report, errno);
}

// The result points into `strings`, which must outlive it and stay unchanged. The final null ends
// the array for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Size clamp_size(std::uint16_t cols, std::uint16_t rows) {
    auto clamp = [](std::uint16_t v, std::uint16_t hi) {
        return v < 1 ? std::uint16_t{1} : (v > hi ? hi : v);
    };
    return {clamp(cols, kMaxCols), clamp(rows, kMaxRows)};
}

// Later settings win: inherited entries, then the account's shell, then the terminal defaults,
// then the spec's own values.
std::vector<std::string> child_environment(const SpawnSpec& spec) {
    EnvList env(environ);
    if (auto user = user_entry(); user && !user->shell.empty()) env.set("SHELL", user->shell);
    auto named = [&](std::string_view name) {
        for (const auto& [n, v] : spec.env)
            if (n == name) return true;
        return false;
    };
    // An inherited TERM describes whatever terminal this process was started from, so it is
    // replaced unless the spec names one.
    if (!named("TERM")) env.set("TERM", "xterm-256color");
    if (!named("COLORTERM")) env.set("COLORTERM", "truecolor");
    for (const auto& [name, value] : spec.env) env.set(name, value);
    return std::move(env).take();
}

void raise_nofile_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    // A later call would find the soft limit already raised, so the saved values are not
    // overwritten.
    if (!g_limit_saved.load()) {
        g_limit_cur.store(lim.rlim_cur);
        g_limit_max.store(lim.rlim_max);
        g_limit_saved.store(true);
    }
    if (lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

namespace detail {

std::optional<std::string> find_command(const std::string& command, const std::string& path) {
    if (command.empty()) return std::nullopt;
    // Relative names then resolve against the child's working folder, as in a shell there.
    if (command.find('/') != std::string::npos) return command;
    std::string_view rest(path);
    // For "ls" along "/bin::/usr/bin" this tries /bin/ls, skips the empty entry and tries
    // /usr/bin/ls.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(command);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::error_code start_child(const SpawnSpec& spec, Size size, Started& out) {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    if (has_nul(spec.command) || has_nul(spec.cwd)) return invalid;
    for (const auto& a : spec.args)
        if (has_nul(a)) return invalid;
    // A name holding '=' would be split elsewhere: "A=B" with value "C" reads back as A set to
    // "B=C".
    for (const auto& [name, value] : spec.env)
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
            return invalid;

    std::vector<std::string> env = child_environment(spec);
    // The child's PATH is searched, so one given in the spec counts. The default applies when PATH
    // is missing, not when it is empty.
    auto path = detail::find_command(spec.command, lookup(env, "PATH").value_or("/bin:/usr/bin"));
    if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);

    std::vector<std::string> args;
    args.reserve(spec.args.size() + 1);
    args.push_back(spec.command);
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    // Working folder, else the home folder, else "/".
    std::vector<std::string> dir_names{spec.cwd};
    if (auto home = lookup(env, "HOME"); home && !home->empty()) dir_names.push_back(*home);
    if (auto user = user_entry(); user && !user->home.empty()) dir_names.push_back(user->home);
    dir_names.emplace_back("/");
    std::vector<const char*> dirs;
    // Done once dir_names is complete: growing that vector could move its strings and leave these
    // pointers dangling.
    for (const auto& d : dir_names) dirs.push_back(d.c_str());
    dirs.push_back(nullptr);

    rlimit limit{g_limit_cur.load(), g_limit_max.load()};
    const bool keep_limit = !g_limit_saved.load();

    int master = -1, slave = -1;
    if (auto ec = open_pair(size, master, slave)) return ec;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        auto ec = last_error();
        close(slave);
        close(master);
        return ec;
    }
    // The child's dup2 calls would overwrite a write end on 0 to 2. The read end needs no such
    // move, as the child does not use it.
    if (auto ec = lift(report[1])) {
        close(report[0]);
        close(report[1]);
        close(slave);
        close(master);
        return ec;
    }

    ChildPlan plan{slave,
                   report[1],
                   path->c_str(),
                   argv.data(),
                   envp.data(),
                   dirs.data(),
                   keep_limit ? nullptr : &limit};

    // No handler of this process may run in the child before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) run_child(plan);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    close(slave);
    // While the parent held a write end, the read below could not reach end of file.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        close(master);
        return {fork_errno, std::system_category()};
    }

    // The pipe closes on a successful exec; otherwise the child reports why and exits.
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means the child failed before or at the exec and is exiting, so it is reaped
    // here. End of file gives n == 0, the success case.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(master);
        return {child_errno, std::system_category()};
    }

    out.master = master;
    out.pid = pid;
    return {};
}

}  // namespace detail

}  // namespace vornish::pty
