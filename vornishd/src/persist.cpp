// STAND-IN for the state file's writer: accepts snapshots, writes nothing.
// The next piece of work replaces these bodies (queue of 64, writer task with a
// trailing debounce, saves through the StateStore) without changing persist.hpp.
#include "persist.hpp"

namespace vornish::daemon {

void Persister::mark_dirty(PersistState snapshot) {
    (void)snapshot;
    if (marks_) ++*marks_;
}

namespace persist {
Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<StateStore> store,
                std::chrono::milliseconds debounce) {
    (void)ex;
    (void)store;
    (void)debounce;
    return Persister{};
}
}  // namespace persist

}  // namespace vornish::daemon
