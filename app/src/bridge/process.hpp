// Starting outside programs (the daemon, the link opener) without a shell.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornish::app {

// Starts `program` (searched on PATH when it has no slash) with `args`, our
// environment, working folder and standard streams, no other descriptors and
// default signal handling; `new_session` puts it in a session of its own.
// It is never waited for, but a thread reaps it when it ends and, given
// `exited`, stores there the status it exited with (kStillRunning until then;
// a program ended by a signal stores 128 plus the signal). Returns the
// system's error text when it cannot be started.
inline constexpr int kStillRunning = -1;
std::optional<std::string> spawn_detached(const std::string& program,
                                          const std::vector<std::string>& args, bool new_session,
                                          std::shared_ptr<std::atomic<int>> exited = nullptr);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// The value of an environment variable that is set, valid text and not empty.
std::optional<std::string> env_text(const char* name);

}  // namespace vornish::app
