// Moves the calling test process into a network namespace of its own with
// only loopback up, so that it can bind fixed ports (53, 80, 4443) on
// 127.0.0.1 without colliding with anything else on the machine. CTest runs
// every test case as its own process, so each case gets a fresh network.
// Needs root. Call it before starting threads.
#pragma once

namespace kvon::test {

// Returns false (with a message on stderr) when the namespace cannot be made.
bool enterPrivateNetwork();

// Sets the loopback interface of the current network namespace up. Uses only
// async-signal-safe calls, so a forked child may call it before exec.
bool bringLoopbackUp();

}  // namespace kvon::test
