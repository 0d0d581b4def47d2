#include "launchd.hpp"

namespace vornish::daemon {

Result<void> install_agent() {
    return Error{"install-agent is not available yet"};
}

}  // namespace vornish::daemon
