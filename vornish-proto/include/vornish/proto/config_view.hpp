#pragma once
#include <cstdint>
#include <string>

namespace vornish::proto {

// The user's settings as the daemon shows them to clients; every field filled.
struct ConfigView {
    std::string default_shell;
    std::string font_family;
    std::uint16_t font_size = 0;
    std::string theme;
    std::string accent;
    bool operator==(const ConfigView&) const = default;
};

}  // namespace vornish::proto
