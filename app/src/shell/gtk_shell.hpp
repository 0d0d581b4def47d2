// The desktop shell on GTK 3 and WebKitGTK: window "main", the embedded
// front end on vornish://localhost/, page calls, events and channels.
#pragma once

#include "lib/app_context.hpp"
#include "shell/host.hpp"

#include <stdexcept>

namespace vornish::app::shell {

// The shell could not be built (no display, for instance).
struct ShellError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds the shell (window-state facility, notification facility, the
// set-up step, the dispatcher), runs the event loop and returns its exit
// status once the user quits. Throws ShellError when it cannot start.
int run_shell(const AppContext& ctx, ShellConfig config);

}  // namespace vornish::app::shell
