#pragma once

#include "vornish/pty/pty.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vornish::pty::detail {

struct Started {
    int master = -1;  // non-blocking, close-on-exec
    pid_t pid = -1;
};

// Opens a terminal pair of `size` and starts the command of `spec` on its slave side; the
// daemon's copy of the slave is closed before it returns. On failure nothing is left open
// and no child is left unreaped.
std::error_code start_child(const SpawnSpec& spec, Size size, Started& out);

// The program a bare `command` names along `path` (the child's PATH), or none. Empty and
// relative entries are skipped: they would resolve against whatever folder the daemon runs
// in. A name holding a '/' is taken as it is.
std::optional<std::string> find_command(const std::string& command, const std::string& path);

}  // namespace vornish::pty::detail
