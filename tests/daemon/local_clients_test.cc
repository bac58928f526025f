/*
 * Drives LocalClients, which serves connections on a local stream socket, through the same watch,
 * poll and onPolled round the daemon makes, and checks what each client sees. The fixture's
 * handler records every request it is given and throws for any request that starts with THROW.
 * That lets the tests tell a handled request from one that never reached the handler. Each test
 * connects real clients to a socket in a fresh temporary directory and polls until a condition
 * holds or a bound passes.
 */
#include "daemon/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>

#include "support/sockets.h"
#include "support/temp_dir.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::closedByPeer;
using test::readUntilClosed;

// Turns the bytes that were read into text, so replies can be compared with string literals.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A local socket in a directory of its own, served by LocalClients through
// the same watch/poll/onPolled round the daemon's loop makes.
class LocalClientsTest : public testing::Test {
protected:
    void SetUp() override {
        listenFd = openLocalListener(path());
        ASSERT_TRUE(listenFd);
        // requests records every call, including calls that then throw, so the tests count
        // requests by how many reached the handler.
        clients = std::make_unique<LocalClients>(listenFd.get(), [this](const std::string& request) {
            requests.push_back(request);
            if (request.starts_with("THROW")) throw std::runtime_error("handler failed");
            return "reply to " + request;
        });
    }

    std::string path() const { return dir.file("local.sock"); }

    UniqueFd connectClient() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds; address was zeroed, so the path always
        // ends in a NUL.
        std::strncpy(address.sun_path, path().c_str(), sizeof(address.sun_path) - 1);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                  0);
        return fd;
    }

    // Gives up silently once the bound passes; the test's own expectations then report what did
    // not happen.
    void pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
        const Deadline end = deadlineAfter(bound);
        while (!done() && Clock::now() < end) pollOnce(50);
    }

    // The vector is rebuilt each round from watch, and onPolled gets it back after poll has filled
    // in the events; poll's return value goes unchecked.
    void pollOnce(int millis) {
        std::vector<pollfd> fds;
        clients->watch(fds);
        ::poll(fds.data(), fds.size(), millis);
        clients->onPolled(fds);
    }

    test::TempDir dir;
    UniqueFd listenFd;
    std::unique_ptr<LocalClients> clients;
    std::vector<std::string> requests;
};

TEST_F(LocalClientsTest, RequestGetsTheHandlersReplyAndTheConnectionCloses) {
    UniqueFd client = connectClient();
    ASSERT_EQ(writeAll(client.get(), std::string("GET /x HTTP/1.1\r\n\r\n"), deadlineAfter(1s)),
              IoStatus::Ok);
    pollUntil([&] { return !requests.empty() && clients->pendingCount() == 0; });
    EXPECT_EQ(requests, std::vector<std::string>{"GET /x HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(textOf(readUntilClosed(client.get(), deadlineAfter(2s))),
              "reply to GET /x HTTP/1.1\r\n\r\n");
}

TEST_F(LocalClientsTest, RequestIsReadOnceAndCutAtItsLimit) {
    UniqueFd client = connectClient();
    const std::string large(2 * kMaxLocalRequest, 'a');
    ASSERT_EQ(writeAll(client.get(), large, deadlineAfter(1s)), IoStatus::Ok);
    pollUntil([&] { return !requests.empty(); });
    // Twice kMaxLocalRequest bytes were sent, yet the handler must see a single request of exactly
    // kMaxLocalRequest bytes and no second request made from the rest.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::string(kMaxLocalRequest, 'a'));
}

TEST_F(LocalClientsTest, FailingHandlerClosesWithoutAReplyAndTheNextClientIsServed) {
    UniqueFd failing = connectClient();
    ASSERT_EQ(writeAll(failing.get(), std::string("THROW"), deadlineAfter(1s)), IoStatus::Ok);
    pollUntil([&] { return requests.size() == 1 && clients->pendingCount() == 0; });
    // An empty read up to the close shows the connection was closed with nothing written after the
    // handler threw.
    EXPECT_EQ(readUntilClosed(failing.get(), deadlineAfter(2s)), Bytes{});

    UniqueFd next = connectClient();
    ASSERT_EQ(writeAll(next.get(), std::string("GET"), deadlineAfter(1s)), IoStatus::Ok);
    pollUntil([&] { return requests.size() == 2; });
    EXPECT_EQ(textOf(readUntilClosed(next.get(), deadlineAfter(2s))), "reply to GET");
}

TEST_F(LocalClientsTest, ClientThatClosesWithoutARequestIsDroppedUnheard) {
    UniqueFd client = connectClient();
    // Waiting until the client is counted makes sure it was accepted before it closes.
    pollUntil([&] { return clients->pendingCount() == 1; });
    client.reset();
    pollUntil([&] { return clients->pendingCount() == 0; });
    EXPECT_EQ(clients->pendingCount(), 0u);
    EXPECT_TRUE(requests.empty());
}

TEST_F(LocalClientsTest, WaitingClientsBeyondTheLimitDropTheOldest) {
    std::vector<UniqueFd> waiting;
    // Each client is awaited before the next one connects, so the order of acceptance, and with it
    // which client is oldest, is fixed.
    for (size_t i = 0; i < LocalClients::kMaxPendingClients; ++i) {
        waiting.push_back(connectClient());
        pollUntil([&] { return clients->pendingCount() == i + 1; });
    }
    waiting.push_back(connectClient());
    pollUntil([&] { return closedByPeer(waiting.front().get()); });
    EXPECT_TRUE(closedByPeer(waiting.front().get()));
    EXPECT_EQ(clients->pendingCount(), LocalClients::kMaxPendingClients);
    // The last index is the client that pushed past the limit, and it must be held as well.
    for (size_t i = 1; i < waiting.size(); ++i)
        EXPECT_FALSE(closedByPeer(waiting[i].get())) << "client " << i << " is still held";
}

TEST_F(LocalClientsTest, AcceptWithNothingQueuedReturnsAtOnce) {
    // The helper's verdict and the pending count are checked separately; afterwards no client may
    // be held.
    EXPECT_TRUE(test::returnsWithNothingQueued(*clients, [&] { return connectClient(); }));
    EXPECT_EQ(clients->pendingCount(), 0u);
}

}  // namespace
}  // namespace kvon
