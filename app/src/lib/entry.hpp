// The program's entry: the start-up order of vornish-app.
#pragma once

#include "lib/app_context.hpp"
#include "shell/host.hpp"

#include <functional>

namespace vornish::app {

// Builds the shell configuration from the back end, the context on its own
// 8 MiB thread, then runs the shell; returns only when the user quits.
int run();

// The same with the context builder and the shell given (tests).
int run_with(const std::function<AppContext()>& build,
             const std::function<int(const AppContext&, ShellConfig)>& shell, ShellConfig config);

}  // namespace vornish::app
