#include "daemon.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include "launchd.hpp"
#include "lifecycle.hpp"
#include "serving/server.hpp"
#include "store/json_store.hpp"
#include "vornish/pty/pty.hpp"

namespace vornish::daemon {

Result<void> run_daemon() {
    LockOutcome lock = lifecycle::acquire_instance_lock();
    if (lock.failed()) return lock.error;
    if (lock.not_acquired()) {
        std::fputs("another vornishd is already running\n", stderr);
        std::fflush(stderr);
        return Result<void>::success();
    }
    if (auto cleared = lifecycle::clear_stale_socket(); !cleared) return cleared.error();
    auto sock = lifecycle::socket_path();
    if (!sock) return sock.error();
    auto dir = lifecycle::vornish_dir();
    if (!dir) return dir.error();
    auto state_store = std::make_shared<JsonStateStore>(*dir / lifecycle::kStateName);
    auto dir2 = lifecycle::vornish_dir();
    if (!dir2) return dir2.error();
    auto event_store = std::make_shared<JsonEventStore>(*dir2 / lifecycle::kEventsName);
    // The lock stays held for the rest of the run.
    return serve(*sock, std::move(state_store), std::move(event_store));
}

namespace {

void report(const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.message.c_str());
    std::fflush(stderr);
}

}  // namespace

int daemon_main(int argc, char** argv) {
    // A write to a closed socket or terminal fails instead of ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (first == "--help" || first == "-h") {
        std::fputs("vornishd [install-agent]\n", stdout);
        return 0;
    }
    if (first == "install-agent") {
        auto installed = install_agent();
        if (!installed) {
            report(installed.error());
            return 1;
        }
        std::fputs("launchd agent installed\n", stdout);
        return 0;
    }
    pty::raise_nofile_limit();
    auto outcome = run_daemon();
    if (!outcome) {
        report(outcome.error());
        return 1;
    }
    return 0;
}

}  // namespace vornish::daemon
