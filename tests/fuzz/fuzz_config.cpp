// Arbitrary bytes as config.toml: a record or the default one, never a crash.
// The written layout reads back to the same record and writes the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/config.hpp"

using vornish::daemon::Config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Config c = Config::from_bytes(bytes);
    const std::string written = c.to_toml();
    auto back = Config::from_toml(written);
    if (!back || !(*back == c)) std::abort();
    if (back->to_toml() != written) std::abort();
    return 0;
}
