#pragma once
// How much of a request the daemon keeps. Every text a request can store has
// a bound, and a request that adds to the state is refused once what `status`
// lists would come near a frame, so that no accepted state makes `status`,
// `event_log` or an event too large to send. JSON writes a byte of text as at
// most six, which the bounds allow for.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/snapshots.hpp"

namespace vornish::daemon {

class Registry;

namespace limits {

// A folder path, and so the working folder of the workspace's surfaces; the
// system's own path limit.
inline constexpr std::size_t kPath = 4096;
// Workspace and group names, and a group id a workspace is moved into.
inline constexpr std::size_t kName = 256;
inline constexpr std::size_t kColor = 64;
// A surface's command. It is also the agent label of the surface's event
// records: the log keeps 1000, which then fit a frame with their names.
inline constexpr std::size_t kCommand = 1024;
// One surface's arguments: how many, and their bytes together.
inline constexpr std::size_t kArgCount = 1024;
inline constexpr std::size_t kArgBytes = 64 * 1024;
// What `status` may list, written; the rest of a frame is the reply around it.
inline constexpr std::size_t kStatus = 12u << 20;

// The refusal text for a surface's command and arguments, or none.
std::optional<std::string> surface_start(const std::optional<std::string>& command,
                                         const std::vector<std::string>& args);

// Bytes of text a surface's start adds to the state.
std::size_t surface_text(const std::optional<std::string>& command,
                         const std::vector<std::string>& args, const std::string& cwd);

// Whether the state still fits after `added_text` more bytes of text in
// `items` more records (workspaces, surfaces, groups).
bool room_for(const Registry& registry, std::size_t added_text, std::size_t items = 1);

// Cuts the texts of a state read from the file to their bounds (at a
// character boundary); true when something was cut. A state kept before the
// bounds existed then still lists.
bool cut_to_bounds(PersistState& state);
// The same for the names and labels the event records copied.
bool cut_to_bounds(EventLogState& events);

}  // namespace limits
}  // namespace vornish::daemon
