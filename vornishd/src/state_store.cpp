// STAND-IN for JsonStateStore: load gives the default snapshot,
// save writes nothing. The next piece of work replaces these bodies.
#include "state_store.hpp"

namespace vornish::daemon {

Result<PersistState> JsonStateStore::load() {
    return PersistState{};
}

Result<void> JsonStateStore::save(const PersistState& state) {
    (void)state;
    return Result<void>::success();
}

}  // namespace vornish::daemon
