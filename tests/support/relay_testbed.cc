/*
 * Builds the relay test network by running ip, nginx, dnsmasq and curl as child processes. The
 * constructor derives every namespace and interface name from a prefix taken from the process id,
 * and build adds the serving namespace with its bridge, one namespace and veth pair per requester,
 * then the resolver and the origin, recording success in ready_. Each Node owns its work and tmp
 * directories, so a daemon's stores outlive its restarts.
 */
#include "support/relay_testbed.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace kvon::test {

namespace {

using namespace std::chrono_literals;

// Folds stderr into the captured text so a failing setup command's message reaches the test log.
bool run(const std::string& command) {
    CommandResult r = runCommand(command + " 2>&1");
    if (r.status != 0) std::fprintf(stderr, "testbed: '%s' failed: %s\n", command.c_str(), r.output.c_str());
    return r.status == 0;
}

// master_process off and daemon off keep nginx a single foreground process that its DaemonProcess
// can wait for and kill; doubled braces are literal braces for fmt.
std::string nginxConfig(const std::string& dir) {
    return fmt::format(R"(worker_processes 1;
master_process off;
daemon off;
error_log {0}/nginx-error.log;
pid {0}/nginx.pid;
events {{ worker_connections 256; }}
http {{
    access_log off;
    default_type text/html;
    sendfile off;
    server {{
        listen {1}:80;
        root {0}/www;
        etag off;
    }}
}}
)",
                       dir, RelayTestBed::kServingAddress);
}

}  // namespace

// The modulo keeps the prefix short: pid 4123456 gives vk123456, so a veth name like vk123456b0
// stays within the kernel's limit on interface names.
RelayTestBed::RelayTestBed(int requesters)
    : prefix_(fmt::format("vk{}", ::getpid() % 1000000)), servingNs_(prefix_ + "s") {
    ready_ = build(requesters);
}

bool RelayTestBed::build(int requesters) {
    std::filesystem::create_directories(dir_.file("www"));
    writeFile(dir_.file("resolv.conf"), fmt::format("nameserver {}\n", kServingAddress));
    writeFile(dir_.file("nginx.conf"), nginxConfig(dir_.path()));

    const std::string& s = servingNs_;
    // Any failed step stops the build and leaves ready() false; the destructor still deletes the
    // serving namespace.
    if (!run("ip netns add " + s) || !run("ip -n " + s + " link set lo up") ||
        !run("ip -n " + s + " link add br0 type bridge") ||
        !run(fmt::format("ip -n {} addr add {}/24 dev br0", s, kServingAddress)) ||
        !run("ip -n " + s + " link set br0 up"))
        return false;
    servingNode_.netns = s;
    servingNode_.work = std::make_unique<TempDir>();
    servingNode_.tmp = std::make_unique<TempDir>();

    for (int i = 0; i < requesters; ++i) {
        Node node;
        node.netns = fmt::format("{}r{}", prefix_, i);
        const std::string hostSide = fmt::format("{}b{}", prefix_, i);
        const std::string nodeSide = fmt::format("{}n{}", prefix_, i);
        if (!run("ip netns add " + node.netns) || !run("ip -n " + node.netns + " link set lo up") ||
            !run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", hostSide, s,
                             nodeSide, node.netns)) ||
            !run(fmt::format("ip -n {} link set {} master br0 up", s, hostSide)) ||
            !run(fmt::format("ip -n {} addr add 10.77.0.{}/24 dev {}", node.netns, i + 2, nodeSide)) ||
            !run(fmt::format("ip -n {} link set {} up", node.netns, nodeSide)))
            return false;
        node.work = std::make_unique<TempDir>();
        node.tmp = std::make_unique<TempDir>();
        requesters_.push_back(std::move(node));
    }

    // dnsmasq answers origin.test with the serving address; --no-resolv and --no-hosts stop it
    // from using the host's resolver and hosts files, and the empty tmpDir leaves /tmp unbound.
    resolver_ = std::make_unique<DaemonProcess>(SandboxOptions{
        dir_.path(), "", s, "",
        {"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
         std::string("--listen-address=") + kServingAddress, "--port=53", "--pid-file=",
         "--user=root", std::string("--address=/") + kOriginHost + "/" + kServingAddress}});
    return startOrigin();
}

// Every process stops before any namespace is deleted.
RelayTestBed::~RelayTestBed() {
    for (auto& node : requesters_) node.daemon.reset();
    serving_.reset();
    origin_.reset();
    resolver_.reset();
    for (auto& node : requesters_) runCommand("ip netns del " + node.netns + " 2>/dev/null");
    runCommand("ip netns del " + servingNs_ + " 2>/dev/null");
}

void RelayTestBed::setPage(const std::string& path, const std::string& contents) {
    const std::string target = dir_.file("www" + path);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    writeFile(target + ".new", contents);
    std::filesystem::rename(target + ".new", target);
}

void RelayTestBed::removePage(const std::string& path) {
    std::filesystem::remove(dir_.file("www" + path));
}

bool RelayTestBed::startOrigin() {
    origin_ = std::make_unique<DaemonProcess>(SandboxOptions{
        dir_.path(), "", servingNs_, "",
        {"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_.file("nginx.conf")}});
    // Ready once it answers on port 80.
    for (int attempt = 0; attempt < 100; ++attempt) {
        CommandResult r = inServing(fmt::format(
            "curl -s -o /dev/null -w '%{{http_code}}' --max-time 1 http://{}/", kServingAddress));
        // curl prints 000 when it got no HTTP reply, so any real code, even 404, means nginx is
        // listening; 100 tries at 50 ms apart, each up to 1 s.
        if (r.output != "000" && !r.output.empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "testbed: nginx did not start: %s\n", origin_->output().c_str());
    return false;
}

void RelayTestBed::stopOrigin() { origin_.reset(); }

std::unique_ptr<DaemonProcess> RelayTestBed::startDaemon(Node& node) {
    auto daemon = std::make_unique<DaemonProcess>(SandboxOptions{
        node.work->path(), node.tmp->path(), node.netns, dir_.file("resolv.conf"), {}});
    // A daemon that never serves is still returned, so the caller can read its output.
    if (!daemon->waitUntilServing()) std::fprintf(stderr, "testbed: daemon did not start:\n%s\n", daemon->output().c_str());
    return daemon;
}

void RelayTestBed::stopDaemon(std::unique_ptr<DaemonProcess>& daemon) {
    if (!daemon) return;
    // SIGTERM lets the daemon save its stores; if it outlasts 15 s, reset kills it.
    daemon->sendSignal(SIGTERM);
    daemon->waitForExit(15s);
    daemon.reset();
}

DaemonProcess& RelayTestBed::startServing() {
    serving_ = startDaemon(servingNode_);
    return *serving_;
}

void RelayTestBed::stopServing() { stopDaemon(serving_); }

DaemonProcess& RelayTestBed::startRequester(int i) {
    requesters_[i].daemon = startDaemon(requesters_[i]);
    return *requesters_[i].daemon;
}

void RelayTestBed::stopRequester(int i) { stopDaemon(requesters_[i].daemon); }

FetchResult RelayTestBed::fetch(int i, const std::string& path, const std::string& host) {
    const std::string bodyFile = dir_.file("fetched.body");
    // Removed first so an earlier fetch's body is never read back as this one's.
    std::filesystem::remove(bodyFile);
    CommandResult r = runCommand(fmt::format(
        "curl -s -o {} -w '%{{http_code}} %{{time_total}}' --max-time 40 --unix-socket {} {}",
        shellQuote(bodyFile), shellQuote(requesters_[i].tmp->path() + "/veskcore.sock"),
        shellQuote("http://" + host + path)));
    FetchResult result;
    // When curl prints nothing, nothing matches and status stays 0, the no-reply value.
    std::sscanf(r.output.c_str(), "%d %lf", &result.status, &result.seconds);
    result.body = readFile(bodyFile);
    return result;
}

CommandResult RelayTestBed::inServing(const std::string& command) const {
    return runCommand("ip netns exec " + servingNs_ + " " + command);
}

CommandResult RelayTestBed::inRequester(int i, const std::string& command) const {
    // A mount namespace of its own (private propagation, unshare's default)
    // keeps the resolv.conf bind from reaching the host.
    const std::string inside = fmt::format(
        "mount --bind {} /etc/resolv.conf && exec ip netns exec {} sh -c {}",
        shellQuote(dir_.file("resolv.conf")), requesters_[i].netns, shellQuote(command));
    // command is quoted twice: once for the inner sh -c, then the whole line for the outer one.
    return runCommand("unshare -m sh -c " + shellQuote(inside));
}

}  // namespace kvon::test
