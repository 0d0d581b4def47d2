#include "connection.hpp"
#include "daemon.hpp"

int main(int argc, char** argv) {
    int status = vornish::daemon::daemon_main(argc, argv);
    // Tasks may still run on the runtime's threads: end without destructors.
    vornish::daemon::end_process(status);
}
