/*
 * Sets up the daemon's four stores, its identity, its state machine and the gateway objects, then
 * serves a local UNIX socket and the peer listener in a poll loop until SIGINT or SIGTERM clears
 * the running flag. runDaemon builds objects in dependency order: the resolver before the
 * transport and the HTTP client, and the interpreter from the delta registry, state store,
 * transport and cache. The peer listener is started before the local socket is opened. Each epoch
 * fills one pollfd vector, local entries first and then peer entries, and splits it at the
 * recorded boundary so each side gets back exactly the entries it appended. On the way out the
 * local socket is closed and its file unlinked, and then the listener and transport are disposed.
 */
#include "daemon/daemon.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <span>
#include <string>
#include <vector>

#include "core/identity_registry.h"
#include "core/log.h"
#include "core/net_io.h"
#include "daemon/local_socket.h"
#include "daemon/store_dump.h"
#include "gateway/http_interpreter.h"
#include "gateway/request_context_registry.h"
#include "gateway/response_cache.h"
#include "link/peer_listener.h"
#include "link/remote_transport.h"
#include "murkdb/murkdb.h"
#include "sync/delta_registry.h"
#include "sync/state_machine.h"
#include "upstream/dns_resolver.h"
#include "upstream/local_http_client.h"
#include "upstream/resolver_address.h"

namespace kvon {

namespace {

// The signal handler writes only this volatile sig_atomic_t, the one kind of object a handler may
// set that the loop is sure to see.
volatile std::sig_atomic_t running = 1;

void signal_handler(int) { running = 0; }

// Each poll waits at most this long, so the running flag and the local clients' deadlines are
// checked at least every half second.
constexpr int kEpochPollMillis = 500;
constexpr uint16_t kPeerPort = 4443;
constexpr uint32_t kIdle = 0;
constexpr uint32_t kActive = 1;

void printStoreCounts(const murkdb::MurkDB& ledger, const murkdb::MurkDB& identities,
                      const murkdb::MurkDB& stateRegistry, const murkdb::MurkDB& deltas) {
    printLine(fmt::format("Ledger:        {} records  ({})", ledger.count(), ledger.getPath()));
    printLine(fmt::format("Identities:    {} records  ({})", identities.count(), identities.getPath()));
    printLine(fmt::format("StateRegistry: {} records  ({})", stateRegistry.count(),
                          stateRegistry.getPath()));
    printLine(fmt::format("Deltas:        {} records  ({})", deltas.count(), deltas.getPath()));
}

// The enter and exit callbacks only print a line; resumed reports whether the machine took its
// state from the store rather than from the start state.
void setUpStateMachine(StateMachine& machine) {
    machine.addTransition(kIdle, kActive, 0);
    machine.addTransition(kActive, kIdle, 1);
    machine.onEnter(kActive, [] { printLine("  >> Entered ACTIVE"); });
    machine.onExit(kActive, [] { printLine("  >> Leaving ACTIVE"); });
    machine.onEnter(kIdle, [] { printLine("  >> Entered IDLE"); });
    if (machine.resumed) {
        printLine(fmt::format("StateMachine resumed at state: {}", machine.currentState));
    } else {
        printLine("StateMachine empty \u2014 waiting for first envelope");
    }
}

// Serves local clients and peers until SIGINT or SIGTERM; returns the epoch
// count. Each pass polls the two listening sockets and every connection
// still waiting for its request.
uint64_t runEpochLoop(LocalClients& localClients, PeerListener& peerListener) {
    uint64_t epochs = 0;
    std::vector<pollfd> fds;
    while (running) {
        fds.clear();
        localClients.watch(fds);
        // Both watch calls only append, so everything before this index belongs to the local
        // clients and everything from it onward belongs to the peer listener.
        const size_t peerStart = fds.size();
        peerListener.watch(fds);
        // After a failed poll, such as one cut short by the signal, revents carries no meaning;
        // zeroing it makes both onPolled calls see nothing as ready.
        if (::poll(fds.data(), fds.size(), kEpochPollMillis) < 0) {
            for (pollfd& p : fds) p.revents = 0;  // interrupted: only expire what is due
        }
        const std::span<const pollfd> polled(fds);
        localClients.onPolled(polled.first(peerStart));
        peerListener.onPolled(polled.subspan(peerStart));
        // Every pass counts, including passes that only timed out.
        ++epochs;
    }
    return epochs;
}

}  // namespace

int runDaemon() {
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    ignoreSigpipe();
    printLine("VESKCore starting...");

    murkdb::MurkDB ledger("ledger.db");
    murkdb::MurkDB identities("Identities.db");
    murkdb::MurkDB stateRegistry("stateregistry.db");
    murkdb::MurkDB deltas("deltas.db");
    printStoreCounts(ledger, identities, stateRegistry, deltas);

    IdentityRegistry identity(identities);
    printLine(fmt::format("nodeID: {}", identity.getNodeIDString()));
    dump_db("Identities", identities);

    StateMachine machine(kIdle, 1, stateRegistry);
    setUpStateMachine(machine);
    dump_db("StateRegistry", stateRegistry);

    DeltaRegistry deltaRegistry(deltas);
    DnsResolver resolver(defaultResolverAddress(), kResolverPort);
    RemoteTransport transport(resolver);
    ResponseCache responseCache;
    HttpInterpreter interpreter(deltaRegistry, stateRegistry, transport, responseCache);
    LocalHttpClient httpClient(resolver);
    // Kept for the whole run so that pending requests have a home; nothing
    // registers one yet.
    RequestContextRegistry requestContexts;
    // The listener keeps references to these locals, which all outlive the loop and the dispose
    // call below.
    PeerListener peerListener(kPeerPort, stateRegistry, deltaRegistry, interpreter, httpClient);
    // Every local request uses the session id "local", so all local clients share one previous-URI
    // entry in the interpreter.
    const RequestHandler handleLocal = [&interpreter](const std::string& request) {
        return interpreter.handleRequest("local", request);
    };

    const int peerFd = peerListener.start();
    // A negative descriptor means the listener failed; returning here happens before the local
    // socket exists, so there is no socket file to remove.
    if (peerFd < 0) {
        printLine("Failed to start PeerListener on TCP:4443");
        return 1;
    }
    printLine("PeerListener on TCP port 4443");

    const std::string socketPath = kLocalSocketPath;
    UniqueFd localFd = openLocalListener(socketPath);
    // openLocalListener has already printed why it failed.
    if (!localFd) return 1;
    printLine(fmt::format("HTTP listener on UNIX socket: {}", socketPath));
    printLine("Entering epoch loop (Ctrl+C to exit)...");

    LocalClients localClients(localFd.get(), handleLocal);
    const uint64_t epochs = runEpochLoop(localClients, peerListener);

    // Closing the listener and removing its file leaves no stale socket path behind for the next
    // start.
    localFd.reset();
    ::unlink(socketPath.c_str());
    peerListener.dispose();
    transport.dispose();
    printLine(fmt::format("\nShutting down after {} epochs...", epochs));
    dump_db("Identities", identities);
    return 0;
}

}  // namespace kvon
