#include <malloc.h>
#include "daemon.hpp"
#include "serving/connection.hpp"

int main(int argc, char** argv) {
    // Output batches are allocated on a surface's thread and freed on the
    // router's. Keep freed memory in the process instead of handing it back
    // after every burst, which made each new batch fault its pages in again.
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    int status = vornish::daemon::daemon_main(argc, argv);
    // Tasks may still run on the runtime's threads: end without destructors.
    vornish::daemon::end_process(status);
}
