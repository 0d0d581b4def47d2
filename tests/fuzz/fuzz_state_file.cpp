// Arbitrary bytes as the state file's text. What loads must save and load
// again to the same record, and the saved text must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/snapshots.hpp"
#include "vornish/proto/mapping.hpp"

using vornish::daemon::PersistState;
namespace proto = vornish::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = proto::from_text<PersistState>(text);
    if (!first) return 0;
    const std::string saved = proto::to_pretty(*first);
    auto again = proto::from_text<PersistState>(saved);
    if (!again || !(*again == *first)) std::abort();
    if (proto::to_pretty(*again) != saved) std::abort();
    return 0;
}
