#pragma once
// The daemon's start-up, from the instance lock to the running server.
#include "error.hpp"

namespace vornish::daemon {

// Takes the instance lock (held elsewhere: a message and success), clears a
// stale socket, opens the stores and serves. Blocks until the daemon ends.
Result<void> run_daemon();

// The entry point's whole job after the runtime: the command line, then
// run_daemon; returns the exit status after any report on standard error.
int daemon_main(int argc, char** argv);

}  // namespace vornish::daemon
