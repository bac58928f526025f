// Runs the daemon (or another program of a test bed: an origin server, a
// resolver) as a real process in a sandbox of its own: a private mount
// namespace in which the given directory is mounted on /tmp (so its socket is
// <tmpDir>/veskcore.sock, visible to the test) and, optionally, a file of the
// test's on /etc/resolv.conf; and either a fresh network namespace with only
// loopback up or a named one made by `ip netns add`. Daemons started this way
// never collide on /tmp/veskcore.sock or port 4443.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kvon::test {

struct SandboxOptions {
    std::string workDir;  // the daemon's working directory (its stores, its log)
    std::string tmpDir;   // mounted on /tmp inside the sandbox
    std::string netns;    // a named network namespace; empty for a fresh one
    std::string resolvConf;            // mounted on /etc/resolv.conf when not empty
    std::vector<std::string> command;  // program and arguments; empty for the daemon
    // When not empty, a tmpfs mounted on workDir inside the sandbox with these
    // options (e.g. "size=64k"), so that a test can fill the working directory
    // or make it read-only without touching the host. The process's output
    // file stays in workDir outside it.
    std::string workDirTmpfs = {};
    // When not empty, shell text run by /bin/sh in the working directory
    // inside the sandbox before the program starts (to fill or lock the
    // tmpfs, say); the sandbox ends with status 127 when it fails.
    std::string prelude = {};
};

class DaemonProcess {
public:
    explicit DaemonProcess(SandboxOptions options, std::string binary = VESKCORE_BINARY);
    ~DaemonProcess();  // kills and reaps the daemon if it still runs
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string socketPath() const { return options_.tmpDir + "/veskcore.sock"; }
    // Everything the process printed on standard output and standard error.
    std::string output() const;

    // Waits until the output contains text; false when the time runs out or
    // the daemon exits first.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the daemon serves its local socket.
    bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void sendSignal(int signal) const;
    // Waits for the exit; returns its status, or -1 on time-out or a death by signal.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether it still runs; reaps it and keeps its status once it has ended.
    bool running();
    // Whether it has ended, without reaping it.
    bool hasExited() const;

private:
    SandboxOptions options_;
    std::string outputPath_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

}  // namespace kvon::test
