// Arbitrary bytes as the state file's text. What loads must save and load
// again to the same record, and the saved text must be a fixed point.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist_state.hpp"
#include "vornish/proto/mapping.hpp"

using vornish::daemon::PersistState;
namespace proto = vornish::proto;

namespace {

// A ratio beyond the float range reads as infinite and is written as null,
// which no reader takes back (the frame codec has the same rule).
bool finite_ratios(const proto::LayoutNode& n) {
    const auto* split = n.as_split();
    if (split == nullptr) return true;
    for (float r : split->ratios)
        if (!std::isfinite(r)) return false;
    for (const auto& child : split->children)
        if (!finite_ratios(child)) return false;
    return true;
}

bool finite_ratios(const PersistState& s) {
    for (const auto& w : s.workspaces)
        if (w.layout && !finite_ratios(*w.layout)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = proto::from_text<PersistState>(text);
    if (!first || !finite_ratios(*first)) return 0;
    const std::string saved = proto::to_pretty(*first);
    auto again = proto::from_text<PersistState>(saved);
    if (!again || !(*again == *first)) std::abort();
    if (proto::to_pretty(*again) != saved) std::abort();
    return 0;
}
