#pragma once
// Checks and repairs of text that enters the daemon from the system.
#include <optional>
#include <string>
#include <string_view>

namespace vornish::daemon::text {

bool valid_utf8(std::string_view s);
// Replaces every maximal invalid subsequence with U+FFFD, one replacement
// character per subsequence.
std::string lossy_utf8(std::string_view s);
// The value of an environment variable when it is set, valid UTF-8 and not
// empty; otherwise none.
std::optional<std::string> env_text(const char* name);

}  // namespace vornish::daemon::text
