#include "store/persister.hpp"

#include "store/debounce.hpp"

namespace vornish::daemon::persist {

Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<StateStore> store,
                std::chrono::milliseconds debounce) {
    auto started = debounce::spawn<PersistState, StateStore>(std::move(ex), std::move(store),
                                                             debounce, kPersistQueue);
    return Persister{std::move(started.tx), std::move(started.ended)};
}

}  // namespace vornish::daemon::persist
