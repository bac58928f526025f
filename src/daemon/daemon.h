#pragma once

namespace kvon {

// The whole daemon: start-up, the epoch loop, shutdown. Returns the exit
// status: 0 after a normal shutdown, 1 when a listener cannot be set up.
int runDaemon();

}  // namespace kvon
