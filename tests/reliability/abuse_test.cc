// Hostile clients on both of a daemon's sockets, on a real two-node relay:
// idle, silent, truncated, random, oversized, trickling and tampered
// connections. Throughout, a well-formed request from another client is
// answered within the 10 s bound; the daemon never takes memory for a frame
// it has not received; and once the abusers are gone its memory and
// descriptors are back where they were.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link/peer_listener.h"
#include "link/session_crypto.h"
#include "reliability/process_probe.h"
#include "support/relay_testbed.h"
#include "sync/delta.h"

namespace kvon::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024;  // in the KiB that /proc reports
// What the daemon may keep after the abusers have gone: allocator slack,
// not a per-connection leak (a few hundred connections came and went).
constexpr size_t kResidentSlackKiB = 2 * kMiB;
constexpr size_t kDescriptorSlack = 2;

struct Footprint {
    size_t residentKiB = 0;
    size_t descriptors = 0;
};

Footprint footprintOf(pid_t pid) {
    return {residentKiB(pid), openDescriptors(pid)};
}

// A page of numbered lines, each padded to width, ending in LF.
std::string page(size_t lines, size_t width = 32) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        std::string line = "<p>line " + std::to_string(i) + " of the page</p>";
        line.resize(std::max(line.size(), width - 1), '.');
        text += line + "\n";
    }
    return text;
}

// Under AddressSanitizer freed memory waits in a quarantine (up to 256 MiB)
// before it is used again, so the daemon's RSS would grow with every
// allocation whatever the daemon does; the daemons these tests measure use
// freed memory again at once. Builds without the sanitizer ignore this.
void reuseFreedMemoryAtOnce() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given && *given ? std::string(given) + ":" : "";
    options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

class AbuseTest : public testing::Test {
protected:
    AbuseTest() { reuseFreedMemoryAtOnce(); }

    void SetUp() override {
        ASSERT_TRUE(bed.ready());
        bed.startServing();
        bed.startRequester(0);
        bed.setPage("/page.html", body);
        // Warm both nodes up, so that what they allocate once is in the baseline.
        for (int i = 0; i < 3; ++i) expectAnswered();
    }

    // The well-formed request of another client: curl through the requesting
    // node to the serving node and its origin.
    void expectAnswered() {
        const FetchResult result = bed.fetch(0, "/page.html");
        EXPECT_EQ(result.status, 200);
        EXPECT_TRUE(result.body == body) << "got " << result.body.size() << " bytes";
        EXPECT_LT(result.seconds, 10.0);
        slowest = std::max(slowest, result.seconds);
        ++answered;
    }

    // The footprint once the descriptors are back to the baseline: the daemon
    // notices closed connections on its next pass.
    static Footprint settledFootprint(pid_t pid, const Footprint& baseline) {
        Footprint now = footprintOf(pid);
        for (int i = 0; i < 100 && now.descriptors > baseline.descriptors; ++i) {
            std::this_thread::sleep_for(100ms);
            now = footprintOf(pid);
        }
        return now;
    }

    static void expectBackToBaseline(pid_t pid, const Footprint& baseline) {
        const Footprint now = settledFootprint(pid, baseline);
        EXPECT_LE(now.descriptors, baseline.descriptors + kDescriptorSlack);
        EXPECT_LE(now.residentKiB, baseline.residentKiB + kResidentSlackKiB)
            << "baseline " << baseline.residentKiB << " KiB";
        std::cout << "  after:    " << now.residentKiB << " KiB, " << now.descriptors << " fds\n";
    }

    // Runs the abusive clients against one socket of the daemon `target`,
    // fetching through the relay until they are done, and checks what the
    // daemon did with them and with itself.
    void abuse(DaemonProcess& target, const std::string& netns,
               const std::vector<std::string>& where) {
        const Footprint baseline = footprintOf(target.pid());
        ASSERT_GT(baseline.residentKiB, 0u);
        std::vector<std::string> command = {"/usr/bin/python3", ABUSIVE_CLIENTS_SCRIPT};
        command.insert(command.end(), where.begin(), where.end());

        // Another client keeps asking from before the abusers connect until
        // after they are gone.
        Footprint peak = baseline;
        std::atomic<bool> abusing = true;
        std::thread client([&] {
            while (abusing) {
                expectAnswered();
                const Footprint now = footprintOf(target.pid());
                peak.residentKiB = std::max(peak.residentKiB, now.residentKiB);
                peak.descriptors = std::max(peak.descriptors, now.descriptors);
                std::this_thread::sleep_for(100ms);
            }
        });
        DaemonProcess abusers(SandboxOptions{scratch.path(), "", netns, "", command});
        EXPECT_TRUE(abusers.waitForOutput("ready", 30s)) << abusers.output();
        while (abusers.running()) std::this_thread::sleep_for(100ms);
        abusing = false;
        client.join();
        std::cout << "  baseline: " << baseline.residentKiB << " KiB, " << baseline.descriptors
                  << " fds\n  peak:     " << peak.residentKiB << " KiB, " << peak.descriptors
                  << " fds\n  " << answered << " requests answered, slowest in " << slowest
                  << " s\n"
                  << abusers.output();

        // Twenty 10 MiB prefixes (TCP) or a 10 MiB request (UNIX): memory for
        // any one of them would show here.
        EXPECT_LT(peak.residentKiB, baseline.residentKiB + 4 * kMiB);
        // Every held connection was closed by the daemon within the bounds,
        // the trickling ones too.
        const std::string report = abusers.output();
        static const std::regex closed(R"(closed (\S+) (\d+) of (\d+))");
        int groups = 0;
        for (std::sregex_iterator it(report.begin(), report.end(), closed), end; it != end;
             ++it, ++groups)
            EXPECT_EQ((*it)[2], (*it)[3]) << "still open: " << (*it)[0];
        EXPECT_GE(groups, 4) << report;
        static const std::regex trickle(R"(trickle (\S+) (\S+))");
        for (std::sregex_iterator it(report.begin(), report.end(), trickle), end; it != end; ++it) {
            ASSERT_NE((*it)[2], "open") << (*it)[0];
            EXPECT_LT(std::stod((*it)[2]), 14.0) << (*it)[0];
        }
        expectBackToBaseline(target.pid(), baseline);
    }

    RelayTestBed bed;
    TempDir scratch;
    const std::string body = page(300);
    double slowest = 0;
    int answered = 0;
};

TEST_F(AbuseTest, PeerPortUnderAbuseKeepsServingAndReturnsToItsFootprint) {
    // Held past the 10 s a peer has for its handshake and request.
    abuse(*bed.serving(), bed.servingNamespace(),
          {"tcp", std::string(RelayTestBed::kServingAddress) + ":4443", "13"});
}

TEST_F(AbuseTest, LocalSocketUnderAbuseKeepsServingAndReturnsToItsFootprint) {
    // Held past the 5 s a local client has to send its request.
    abuse(*bed.requester(0), "", {"unix", bed.requester(0)->socketPath(), "7"});
}

// The test process joins a node's network namespace for the scope, so that
// it can talk to the node's peer port with the link's own code.
class InNamespace {
public:
    explicit InNamespace(const std::string& netns)
        : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        UniqueFd target(::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
        entered_ = target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        if (entered_) ::setns(home_.get(), CLONE_NEWNET);
    }
    bool entered() const { return entered_; }

private:
    UniqueFd home_;
    bool entered_ = false;
};

UniqueFd connectToServing(Deadline deadline) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4443);
    ::inet_pton(AF_INET, RelayTestBed::kServingAddress, &address.sin_addr);
    if (connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                      deadline) != IoStatus::Ok)
        return {};
    return fd;
}

// Opens an exchange for path as a requesting node would, over a socket
// whose receive buffer is kept tiny, and never reads the reply.
UniqueFd requestWithoutReading(const std::string& path) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int tiny = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4443);
    ::inet_pton(AF_INET, RelayTestBed::kServingAddress, &address.sin_addr);
    // Patient: it waits for its turn however long the serving node makes it.
    const Deadline deadline = deadlineAfter(40s);
    SessionCrypto crypto;
    const Delta delta(Identifiable::generate_uuid(), 1, "", path, "http", RelayTestBed::kOriginHost,
                      path, 0);
    if (connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                      deadline) != IoStatus::Ok ||
        !handshakeAsInitiator(fd.get(), crypto, deadline, "Abuser") ||
        !writeSealedFrame(fd.get(), crypto, delta.serialize(), deadline, "Abuser"))
        return {};
    return fd;
}

struct Tamper {
    const char* name;
    // Offset of the flipped byte in the frame (length prefix, nonce,
    // ciphertext, tag), counted from the end when negative; none for 0.
    int offset;
};

void PrintTo(const Tamper& tamper, std::ostream* os) {
    *os << tamper.name;
}

// Clients that speak the link with its own code, from this process.
class LinkClientTest : public AbuseTest {
protected:
    ScopedWorkingDirectory inScratch{scratch.path()};
};

class TamperedFrame : public LinkClientTest, public testing::WithParamInterface<Tamper> {};

TEST_P(TamperedFrame, IsRefusedWithoutAReply) {
    const std::string before = bed.serving()->output();
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };

    InNamespace inServing(bed.servingNamespace());
    ASSERT_TRUE(inServing.entered());
    const Deadline deadline = deadlineAfter(10s);
    UniqueFd fd = connectToServing(deadline);
    ASSERT_TRUE(fd);
    SessionCrypto crypto;
    ASSERT_TRUE(handshakeAsInitiator(fd.get(), crypto, deadline, "Abuser"));

    const Delta delta(Identifiable::generate_uuid(), 1, "", "/page.html", "http",
                      RelayTestBed::kOriginHost, "/page.html", 0);
    Bytes sealed;
    ASSERT_TRUE(crypto.encrypt(delta.serialize(), &sealed));
    Bytes frame;
    PutFixed32(&frame, static_cast<uint32_t>(sealed.size()));
    PutBytes(&frame, sealed);
    const int offset = GetParam().offset;
    if (offset != 0) frame[offset > 0 ? offset : frame.size() + offset] ^= 0x01;
    ASSERT_EQ(writeAll(fd.get(), frame, deadline), IoStatus::Ok);

    if (offset == 0) {
        // The same frame untouched: answered, so the tampered ones are
        // refused for the flipped byte alone.
        Bytes reply;
        EXPECT_TRUE(readSealedFrame(fd.get(), crypto, &reply, deadline));
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 1) << "a full reply";
        return;
    }
    // Closed without a byte of reply, long before the deadline.
    uint8_t buffer[256];
    IoStatus status;
    EXPECT_EQ(readSome(fd.get(), buffer, deadlineAfter(5s), &status), 0);
    ASSERT_TRUE(bed.serving()->waitForOutput("Failed to read encrypted delta frame", 5s));
    const std::string after = bed.serving()->output().substr(before.size());
    EXPECT_EQ(count(after, "Auth tag verification failed"), 1u) << after;
    EXPECT_EQ(count(after, "Stored state"), 0u) << "a refused frame records nothing";
}

INSTANTIATE_TEST_SUITE_P(Frames, TamperedFrame,
                         testing::Values(Tamper{"Intact", 0}, Tamper{"Nonce", 4 + 3},
                                         Tamper{"Ciphertext", 4 + 12 + 5}, Tamper{"Tag", -1}),
                         [](const testing::TestParamInfo<Tamper>& info) {
                             return info.param.name;
                         });

TEST_F(LinkClientTest, PeersThatDoNotReadTheirRepliesDoNotHoldTheServingNode) {
    // A reply far larger than the kernel buffers between the two ends, in
    // long lines, so that indexing it costs the serving node little.
    const std::string big = page(20'000, 320);
    // Enough of them that their replies would hold more than the bound.
    constexpr size_t kSlowReaders = 8;
    bed.setPage("/big.html", big);
    const FetchResult first = bed.fetch(0, "/big.html");
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.body == big);
    const Footprint baseline = footprintOf(bed.serving()->pid());

    const auto count = [&](const std::string& line) {
        const std::string output = bed.serving()->output();
        size_t n = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++n;
        return n;
    };
    // Replies dropped at their bound, or at once when the replies waiting
    // for their readers would hold too much.
    const auto dropped = [&] {
        return count("not taken in time, closing connection") +
               count("Too many reply bytes waiting, closing connection");
    };
    const auto round = [&] {
        const size_t droppedBefore = dropped();
        // Each from a thread of its own, and patient: were the serving node
        // to wait on one of them, it would not even answer the next one's
        // handshake.
        std::vector<UniqueFd> slow(kSlowReaders);
        std::vector<std::thread> openers;
        for (UniqueFd& fd : slow) {
            openers.emplace_back([&] {
                InNamespace inServing(bed.servingNamespace());
                if (inServing.entered()) fd = requestWithoutReading("/big.html");
            });
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 3; ++i) expectAnswered();
        for (std::thread& t : openers) t.join();
        for (const UniqueFd& fd : slow) EXPECT_TRUE(fd) << "a non-reading peer got no handshake";
        // Each is dropped once its reply's own bound has passed.
        for (int i = 0; i < 150 && dropped() < droppedBefore + slow.size(); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(dropped(), droppedBefore + slow.size());
        expectAnswered();
    };

    // The waiting replies (up to their bound) and their copies on the way
    // leave memory that the allocator may keep; but it must not grow with
    // every round, as it would if the replies (6.4 MB each) leaked.
    const size_t retainedBoundKiB =
        PeerListener::kMaxWaitingReplyBytes / 1024 + 16 * kMiB + kResidentSlackKiB;
    for (int i = 0; i < 2; ++i) {
        round();
        const Footprint after = settledFootprint(bed.serving()->pid(), baseline);
        EXPECT_LE(after.descriptors, baseline.descriptors + kDescriptorSlack);
        EXPECT_LE(after.residentKiB, baseline.residentKiB + retainedBoundKiB);
        std::cout << "  round " << i + 1 << ": " << baseline.residentKiB << " KiB before, "
                  << after.residentKiB << " KiB after, " << after.descriptors << " fds\n";
    }
    std::cout << "  " << answered << " requests answered, slowest in " << slowest << " s\n"
              << "  " << count("Too many reply bytes waiting") << " replies cut at once\n";
    EXPECT_GT(count("Too many reply bytes waiting"), 0u);
}

}  // namespace
}  // namespace kvon::test
