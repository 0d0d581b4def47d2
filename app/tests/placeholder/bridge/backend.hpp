// Stand-in for the back end's interface while the app is built without it
// (tests only, never shipped).
#pragma once
#include "shell/host.hpp"
namespace vornish::app {
void backend_setup(AppRef app);
bool backend_dispatch(AppRef app, Call&& call);
}  // namespace vornish::app
