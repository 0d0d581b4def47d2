/*
 * Runs a daemon as a child process with an environment built from scratch and its output sent to
 * files in the temporary home. The constructor starts it, wait_listening() tries its socket until
 * it answers, and wait_exit() collects its exit status. That status is shared state: once set, the
 * child has been reaped or never started, and its pid is not waited for again.
 */
#include "vornish/test/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "vornish/test/files.hpp"
#include "vornish/test/frames.hpp"

namespace vornish::test {

fs::path daemon_binary() {
    fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    // For a test in /b/tests/support this tries that folder, then /b/tests/vornishd, then
    // /b/vornishd. If none has the program, the first path is returned and the failure shows when
    // it is started.
    for (fs::path p : {self / "vornishd", self / ".." / "vornishd" / "vornishd",
                       self / ".." / ".." / "vornishd" / "vornishd"})
        if (fs::exists(p)) return p;
    return self / "vornishd";
}

DaemonProcess::DaemonProcess(const fs::path& program, const TempHome& home,
                             std::vector<std::string> args, const EnvVars& env_over,
                             const std::string& tag)
    : out_(home.path() / (tag + ".out")), err_(home.path() / (tag + ".err")) {
    // The test's own environment is not passed on; the child sees just these variables and the
    // overrides.
    EnvVars env = home.env();
    env.insert(env.end(), {{"VORNISH_SHELL", "/bin/sh"},
                           {"SHELL", "/bin/sh"},
                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    for (const auto& [k, v] : env_over) {
        // An override replaces the entry in place, so no name appears twice.
        bool replaced = false;
        for (auto& e : env)
            if (e.first == k) {
                e.second = v;
                replaced = true;
            }
        if (!replaced) env.emplace_back(k, v);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
        // Taken from the final list, so wait_listening() follows an overridden socket path.
        if (k == "VORNISH_SOCK") sock_ = v;
    }
    // These pointers lead into the strings of `env_text`, which must be complete first: growing it
    // later could move them.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string bin = program.string();
    std::vector<std::string> argv_text{bin};
    for (auto& a : args) argv_text.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Truncated at each start, so processes that share a home need different tags to keep their
    // output apart.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Taken before the spawn, so the start-up time includes it.
    started_ = Clock::now();
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
        status_ = 127;  // as a shell reports a program it could not start
    }
    posix_spawn_file_actions_destroy(&fa);
}

DaemonProcess::~DaemonProcess() {
    // A reaped child's pid may already belong to another process, so the signal goes out only
    // while no status is recorded.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!status_) {
        int st = 0;
        // A child can be reaped only once, hence the stored status. The check comes before the
        // deadline, so a timeout of zero still looks once.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void DaemonProcess::kill_hard() {
    ::kill(pid_, SIGKILL);
    wait_exit();
}

std::string DaemonProcess::out() const {
    return read_file(out_);
}
std::string DaemonProcess::err() const {
    return read_file(err_);
}

std::optional<DaemonProcess::Clock::duration> DaemonProcess::wait_listening(
    std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (int fd = connect_unix(sock_); fd >= 0) {
            const auto at = Clock::now();
            ::close(fd);
            return at - started_;
        }
        // A daemon that has exited will never listen, so the wait ends early.
        if (wait_exit(0ms)) return std::nullopt;
        // Short, so that the bench's start-up figure is close to the truth.
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

}  // namespace vornish::test
