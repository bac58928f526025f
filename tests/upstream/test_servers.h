// Real servers for the upstream tests, started inside the test's private
// network namespace and stopped when the object goes: dnsmasq as the
// recursive resolver, nginx as a well-behaved origin, and a scripted origin
// for the responses no real server sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace kvon::test {

// A child process whose output goes to a file; terminated and reaped on
// destruction.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const std::string& outputPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();

private:
    pid_t pid_ = -1;
};

// True once something listens on 127.0.0.1:port (UDP or TCP).
bool waitForUdpListener(uint16_t port, std::chrono::milliseconds timeout);
bool waitForTcpListener(uint16_t port, std::chrono::milliseconds timeout);

// dnsmasq answering from the given records only (options such as
// "--address=/test.example/10.1.2.3"), on 127.0.0.1:port.
class Dnsmasq {
public:
    Dnsmasq(uint16_t port, const std::vector<std::string>& records);
    bool ready() const { return ready_; }
    std::string output() const { return readFile(dir_.file("dnsmasq.out")); }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// nginx on 127.0.0.1:80 serving the given files (path under the root to
// contents); /no-content answers 204.
class Nginx {
public:
    using Files = std::map<std::string, std::string>;
    explicit Nginx(const Files& files);
    bool ready() const { return ready_; }
    std::string errors() const { return readFile(dir_.file("error.log")); }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

class ScriptedHttpServer;

// One accepted connection, as seen by a script.
class ScriptedPeer {
public:
    ScriptedPeer(int fd, ScriptedHttpServer& server) : fd_(fd), server_(server) {}
    bool send(std::string_view bytes);
    // Keeps the connection open until the test calls release().
    void holdUntilReleased();
    int fd() const { return fd_; }

private:
    int fd_;
    ScriptedHttpServer& server_;
};

// A TCP server on 127.0.0.1:port that reads each request's header block and
// then runs the script on the connection; returning from the script closes
// it.
class ScriptedHttpServer {
public:
    using Script = std::function<void(ScriptedPeer&)>;
    ScriptedHttpServer(uint16_t port, Script script);
    ~ScriptedHttpServer();

    bool ready() const { return listener_.valid(); }
    int connections() const { return connections_; }
    std::string firstRequest() const;
    void release();

private:
    friend class ScriptedPeer;
    void serve();
    void waitForRelease();

    UniqueFd listener_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool releasedFlag_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kvon::test
