#pragma once
// Strict base64 (standard alphabet, "=" padding required) for input bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornish::daemon {

// None unless `text` is canonical base64: length a multiple of four, only
// alphabet characters before the padding, and the unused bits of the last
// character all zero.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vornish::daemon
