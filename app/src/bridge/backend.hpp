#pragma once
#include "shell/host.hpp"
namespace vornish::app {
// The set-up step: connect to (or start) the daemon and register the bridge; prints the diagnostic
// line on failure and registers nothing.
void backend_setup(AppRef app);
// The page command dispatcher: false when the name is not a command.
bool backend_dispatch(AppRef app, Call&& call);
}  // namespace vornish::app
