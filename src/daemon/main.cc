#include <cstdio>
#include <exception>

#include "daemon/daemon.h"

int main() {
    try {
        return kvon::runDaemon();
    } catch (const std::exception& e) {
        // A start-up error (a malformed identity record, say) ends the daemon.
        std::fprintf(stderr, "VESKCore: %s\n", e.what());
        return 2;
    }
}
