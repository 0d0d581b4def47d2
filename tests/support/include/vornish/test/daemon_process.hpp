#pragma once
// A real vornishd in a temporary home, as a process of its own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vornish/test/env.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The vornishd of this build: beside the running program, or in the build
// tree's vornishd folder above it.
fs::path daemon_binary();

// A vornishd process; killed when the object goes unless it has ended.
class DaemonProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `args` and standard input from /dev/null, in
    // `home`: HOME, VORNISH_SOCK and VORNISH_LOCK there, /bin/sh as the
    // shell and a plain PATH; `env` adds variables or replaces these. Its
    // standard output and error go to `<tag>.out` and `<tag>.err` in the home.
    DaemonProcess(const fs::path& program, const TempHome& home, std::vector<std::string> args = {},
                  const EnvVars& env = {}, const std::string& tag = "daemon");
    // The same with the vornishd of this build.
    explicit DaemonProcess(const TempHome& home, std::vector<std::string> args = {},
                           const EnvVars& env = {}, const std::string& tag = "daemon")
        : DaemonProcess(daemon_binary(), home, std::move(args), env, tag) {}
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The socket it was told to listen on.
    const fs::path& sock() const { return sock_; }

    // The exit status once the process has ended (128 + the signal for one
    // ended by a signal); none when it runs on.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
    // Ends it with SIGKILL and reaps it.
    void kill_hard();

    std::string out() const;
    std::string err() const;

    // Waits until a client can connect: the time from the start until then;
    // none when the process ended first or at the deadline.
    std::optional<Clock::duration> wait_listening(std::chrono::milliseconds timeout = 15s);

private:
    fs::path sock_, out_, err_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    std::optional<int> status_;
};

}  // namespace vornish::test
