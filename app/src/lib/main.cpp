/*
 * Hands control to run(), which ends the process itself through std::_Exit.
 */
#include "lib/entry.hpp"

int main() {
    return vornish::app::run();
}
