// A small network of real hosts for relay tests: one serving node's namespace
// holding a bridge, an origin web server (nginx) on port 80 and a resolver
// (dnsmasq) that answers the origin's name with the serving node's address,
// plus requesting nodes' namespaces joined to the bridge by veth pairs.
//
//   requester i (10.77.0.(i+2)) --veth-- [br0 10.77.0.1: serving node, nginx, dnsmasq]
//
// Every daemon runs in its namespace with a private /tmp and working
// directory; its /etc/resolv.conf names the test's resolver. Everything is
// torn down on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace kvon::test {

struct FetchResult {
    int status = 0;  // HTTP status, 0 when curl got no reply
    std::string body;
    double seconds = 0;
};

class RelayTestBed {
public:
    static constexpr const char* kOriginHost = "origin.test";
    static constexpr const char* kServingAddress = "10.77.0.1";

    explicit RelayTestBed(int requesters = 1);
    ~RelayTestBed();
    RelayTestBed(const RelayTestBed&) = delete;
    RelayTestBed& operator=(const RelayTestBed&) = delete;

    bool ready() const { return ready_; }

    // The origin's files; writes are atomic, so nginx never serves half a file.
    void setPage(const std::string& path, const std::string& contents);
    void removePage(const std::string& path);
    // The file the origin serves for path.
    std::string pageFile(const std::string& path) const { return dir_.file("www" + path); }
    bool startOrigin();
    void stopOrigin();

    // Daemons. start* waits until the daemon serves; stop* sends SIGTERM and
    // waits for the exit. Their stores persist across restarts.
    DaemonProcess& startServing();
    void stopServing();
    DaemonProcess* serving() { return serving_.get(); }
    DaemonProcess& startRequester(int i);
    void stopRequester(int i);
    DaemonProcess* requester(int i) { return requesters_[i].daemon.get(); }

    // A local client's GET http://origin.test<path> through requester i.
    FetchResult fetch(int i, const std::string& path, const std::string& host = kOriginHost);

    // Runs a command in the serving node's namespace.
    CommandResult inServing(const std::string& command) const;
    // Runs a command (a shell command line) in requester i's namespace,
    // where names resolve through the test's resolver as they do for the
    // daemon there; the host's /etc/resolv.conf is left alone.
    CommandResult inRequester(int i, const std::string& command) const;
    const std::string& servingNamespace() const { return servingNs_; }

private:
    struct Node {
        std::string netns;
        std::unique_ptr<TempDir> work, tmp;
        std::unique_ptr<DaemonProcess> daemon;
    };

    bool build(int requesters);
    std::unique_ptr<DaemonProcess> startDaemon(Node& node);
    void stopDaemon(std::unique_ptr<DaemonProcess>& daemon);

    TempDir dir_;
    std::string prefix_;
    std::string servingNs_;
    Node servingNode_;
    std::unique_ptr<DaemonProcess> serving_;
    std::vector<Node> requesters_;
    std::unique_ptr<DaemonProcess> origin_;
    std::unique_ptr<DaemonProcess> resolver_;
    bool ready_ = false;
};

}  // namespace kvon::test
