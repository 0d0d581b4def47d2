/*
 * Forwards loading and saving to the JSON file helpers, and instantiates the store for the two
 * snapshot types.
 */
#include "store/json_store.hpp"

#include "store/json_file.hpp"

namespace vornish::daemon {

template <class S>
Result<S> JsonStore<S>::load() {
    return json_file::load<S>(path_);
}

template <class S>
Result<void> JsonStore<S>::save(const S& snapshot) {
    return json_file::save(path_, snapshot);
}

template class JsonStore<PersistState>;
template class JsonStore<EventLogState>;

}  // namespace vornish::daemon
