/*
 * Test helpers that run real servers as child processes, plus an in-process scripted HTTP server.
 * ChildProcess forks, sends the child's output to a file and execs it; its destructor terminates
 * and reaps the child. The server wrappers write their configuration into a private temporary
 * directory, start the child, and mark themselves ready once a probe sees the port held and the
 * child is still alive. ScriptedHttpServer accepts connections on a background thread, records
 * each request head, and hands the connection to a script. A script can block until the test calls
 * release().
 */
#include "upstream/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "core/net_io.h"
#include "support/sockets.h"

namespace kvon::test {

namespace {

using namespace std::chrono_literals;

// Polls every 20 ms and returns true on the first successful probe. A timeout of zero or less
// returns false without probing at all.
template <typename Probe>
bool waitUntil(std::chrono::milliseconds timeout, Probe probe) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (probe()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& outputPath) {
    std::vector<char*> args;
    // The argument pointers are built before fork, from argv, which stays alive in this frame.
    // execv needs the trailing nullptr and does no PATH search, so args[0] must be a full path.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // In the child, stdout and stderr are pointed at the output file. If the open fails, the
        // child keeps the inherited streams.
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM is followed by up to 250 polls of 20 ms (about 5 s) for a graceful exit before
    // falling back to SIGKILL and a blocking wait.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() {
    // waitpid with WNOHANG returns 0 while the child lives. Once the child has exited, the call
    // reaps it and running returns false.
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool waitForUdpListener(uint16_t port, std::chrono::milliseconds timeout) {
    // Binding the port ourselves fails exactly when someone holds it.
    return waitUntil(timeout, [port] {
        UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(port);
        // A fresh probe socket is bound on each poll, and only EADDRINUSE counts as success, so
        // other bind failures keep the wait going.
        return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                   0 &&
               errno == EADDRINUSE;
    });
}

bool waitForTcpListener(uint16_t port, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [port] {
        UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(port);
        // A completed connect shows that a listener is accepting on the port.
        return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                         sizeof(address)) == 0;
    });
}

Dnsmasq::Dnsmasq(uint16_t port, const std::vector<std::string>& records) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     fmt::format("--port={}", port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--user=root",
                                     "--log-queries"};
    // The caller's record options follow the fixed options, so they are passed on the same command
    // line.
    argv.insert(argv.end(), records.begin(), records.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("dnsmasq.out"));
    // running() is checked after the port probe so that a child that failed to exec, while
    // something else held the port, is not reported ready.
    ready_ = waitForUdpListener(port, 10s) && process_->running();
}

Nginx::Nginx(const Files& files) {
    const std::string root = dir_.file("www");
    for (const auto& [path, contents] : files) {
        // Each file path is appended directly to the root, so keys are expected to start with "/".
        const std::string file = root + path;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        writeFile(file, contents);
    }
    // Creates the root even when no files are given, so the server has a document root to serve.
    std::filesystem::create_directories(root);
    // Doubled braces are fmt escapes for literal braces, and {0} is the temporary directory, used
    // for the pid file, the error log and the root.
    writeFile(dir_.file("nginx.conf"), fmt::format(R"(user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    server {{
        listen 127.0.0.1:80;
        root {0}/www;
        location = /no-content {{ return 204; }}
    }}
}}
)",
                                                   dir_.path()));
    // "daemon off;" keeps the server in the foreground, so the forked pid is the process that the
    // destructor stops.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.path(), "-e", dir_.file("error.log"),
                                 "-c", dir_.file("nginx.conf"), "-g", "daemon off;"},
        dir_.file("nginx.out"));
    ready_ = waitForTcpListener(80, 10s) && process_->running();
}

bool ScriptedPeer::send(std::string_view bytes) {
    // Returns true only if every byte is written within 10 seconds.
    return writeAll(fd_, bytes, deadlineAfter(std::chrono::seconds(10))) == IoStatus::Ok;
}

void ScriptedPeer::holdUntilReleased() {
    server_.waitForRelease();
}

// SO_REUSEADDR lets a test rebind a port that an earlier server just closed. If bind or listen
// fails, the constructor returns early, listener_ stays invalid, ready() is false and no thread
// starts.
ScriptedHttpServer::ScriptedHttpServer(uint16_t port, Script script) : script_(std::move(script)) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 8) != 0) {
        return;
    }
    listener_ = std::move(fd);
    // The thread starts last, after listener_ is set, because serve() reads it at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // stop_ is set before release() so that a script blocked in holdUntilReleased wakes and the
    // serve loop then exits. The loop notices stop_ within one 50 ms poll.
    stop_ = true;
    release();
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::firstRequest() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.front();
}

void ScriptedHttpServer::release() {
    std::lock_guard lock(mutex_);
    // The flag is never cleared, so after one release every later hold returns at once.
    releasedFlag_ = true;
    released_.notify_all();
}

void ScriptedHttpServer::waitForRelease() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a release that came before the wait began.
    released_.wait(lock, [this] { return releasedFlag_; });
}

void ScriptedHttpServer::serve() {
    while (!stop_) {
        // The 50 ms wait bounds how long serve() takes to notice stop_.
        if (waitReadable(listener_.get(), deadlineAfter(50ms)) != IoStatus::Ok) continue;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        ++connections_;
        std::string request;
        uint8_t chunk[1024];
        const Deadline deadline = deadlineAfter(2s);
        // Reads only until the blank line that ends the headers, and never reads a body.
        while (request.find("\r\n\r\n") == std::string::npos) {
            IoStatus status;
            const ptrdiff_t n = readSome(connection.get(), chunk, deadline, &status);
            // End of stream, timeout or error all stop the read, leaving a partial request.
            if (n <= 0) break;
            request.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Every accepted connection is recorded, even with a partial or empty request, so
            // firstRequest reflects the earliest connection.
            requests_.push_back(request);
        }
        ScriptedPeer peer(connection.get(), *this);
        // The script runs on the server thread, so no further connection is accepted until it
        // returns. The connection closes when it goes out of scope after the script.
        script_(peer);
    }
}

}  // namespace kvon::test
