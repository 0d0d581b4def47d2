#pragma once
// Small file helpers for the daemon's own files.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vornish::daemon::files {

// The whole file as bytes.
Result<std::string> read_all(const std::filesystem::path& path);

// Writes `bytes` to `tmp` (created with `mode`, or truncated and set to it),
// flushes it to the device and renames it over `target`. On failure the
// target is untouched and the temporary file removed.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& tmp, mode_t mode);

// Renames a damaged or unreadable file to "<stem>.corrupt-<ns since epoch>" in
// its folder, so that nothing overwrites its bytes; a failed rename is ignored.
void move_aside(const std::filesystem::path& path);

// Creates the folder with its missing parents; the folders made here are
// 0700. An existing folder keeps its mode.
Result<void> make_private_dirs(const std::filesystem::path& path);

// Creates or truncates a file (0666 before the umask) and writes `bytes`.
Result<void> write_plain(const std::filesystem::path& path, std::string_view bytes);

// The path with its symbolic links followed as far as they lead; the last
// target need not exist. Gives the path itself after too many links.
std::filesystem::path resolve_links(const std::filesystem::path& path);

}  // namespace vornish::daemon::files
