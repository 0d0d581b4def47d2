#pragma once
// The per-user launch agent installer behind "vornishd install-agent".
#include "error.hpp"

namespace vornish::daemon {

// Installs the agent that starts the daemon at login.
Result<void> install_agent();

}  // namespace vornish::daemon
