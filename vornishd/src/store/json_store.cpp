#include "store/json_store.hpp"

#include "store/json_file.hpp"

namespace vornish::daemon {

Result<PersistState> JsonStateStore::load() {
    return json_file::load<PersistState>(path_);
}

Result<void> JsonStateStore::save(const PersistState& state) {
    return json_file::save(path_, state);
}

}  // namespace vornish::daemon
