// The daemon as a process, each in a sandbox of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "core/unique_fd.h"
#include "support/command.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace kvon::test {
namespace {

using namespace std::chrono_literals;

// Each test gets fresh work and tmp directories. sandbox() points a daemon at them, so stores and
// the socket at /tmp/veskcore.sock live inside tmp.
class DaemonTest : public testing::Test {
protected:
    SandboxOptions sandbox() const {
        SandboxOptions options;
        options.workDir = work.path();
        options.tmpDir = tmp.path();
        return options;
    }

    // The process is returned even when it never serves. The failed expectation then shows its
    // output, and the caller still owns it for cleanup.
    std::unique_ptr<DaemonProcess> start() {
        auto d = std::make_unique<DaemonProcess>(sandbox());
        EXPECT_TRUE(d->waitUntilServing()) << d->output();
        return d;
    }

    UniqueFd connectLocal(const DaemonProcess& d) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, d.socketPath().c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }

    // Lines of the output, in order, each matching one pattern.
    static void expectLinesInOrder(const std::string& output, const std::vector<std::string>& patterns) {
        size_t at = 0;
        for (const auto& pattern : patterns) {
            std::smatch m;
            std::string rest = output.substr(at);
            // Each pattern must fill a whole line, anchored between a line start and a newline.
            ASSERT_TRUE(std::regex_search(rest, m, std::regex("(^|\n)" + pattern + "\n")))
                << "missing, in order: " << pattern << "\n--- output ---\n" << output;
            // at now points at the newline that closed the match. The next rest starts with it, so
            // (^|\n) can match there and the search never moves backwards.
            at += m.position(0) + m.length(0) - 1;
        }
    }

    TempDir work, tmp;
};

TEST_F(DaemonTest, FirstStartPrintsItsLinesAndShutsDownCleanly) {
    auto d = start();
    // Timed from the signal, so the 1.5 s bound covers shutdown only.
    const auto stopAt = std::chrono::steady_clock::now();
    d->sendSignal(SIGINT);
    EXPECT_EQ(d->waitForExit(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1500ms);
    // Lower-case UUID text whose third group starts with 4 and whose fourth group starts with 8,
    // 9, a or b.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    // Stores are opened in one order and saved in the reverse order. The empty pattern requires a
    // blank line before the shutdown line.
    expectLinesInOrder(d->output(), {
        R"(VESKCore starting\.\.\.)",
        R"(\[MurkDB\] No existing file 'ledger\.db', creating new database\.)",
        R"(\[MurkDB\] No existing file 'Identities\.db', creating new database\.)",
        R"(\[MurkDB\] No existing file 'stateregistry\.db', creating new database\.)",
        R"(\[MurkDB\] No existing file 'deltas\.db', creating new database\.)",
        R"(Ledger:        0 records  \(ledger\.db\))",
        R"(Identities:    0 records  \(Identities\.db\))",
        R"(StateRegistry: 0 records  \(stateregistry\.db\))",
        R"(Deltas:        0 records  \(deltas\.db\))",
        R"(\[MurkDB\] Saved 1 records to 'Identities\.db'\.)",
        "\\[IdentityRegistry\\] Generated new nodeID: " + uuid,
        "nodeID: " + uuid,
        "──── Identities \\(1 records\\) ────",
        "  \\[id=1\\] UUID: " + uuid,
        "──────────────────────────────────",
        R"(\[StateMachine:1\] No existing state in registry, waiting for first transition)",
        "StateMachine empty \u2014 waiting for first envelope",
        "──── StateRegistry \\(0 records\\) ────",
        R"(HTTP listener on UNIX socket: /tmp/veskcore\.sock)",
        R"(Entering epoch loop \(Ctrl\+C to exit\)\.\.\.)",
        "",
        R"(Shutting down after \d+ epochs\.\.\.)",
        "──── Identities \\(1 records\\) ────",
        R"(\[MurkDB\] Saved 0 records to 'deltas\.db'\.)",
        R"(\[MurkDB\] Saved 0 records to 'stateregistry\.db'\.)",
        R"(\[MurkDB\] Saved 1 records to 'Identities\.db'\.)",
        R"(\[MurkDB\] Saved 0 records to 'ledger\.db'\.)",
    });
    EXPECT_EQ(::access(d->socketPath().c_str(), F_OK), -1) << "socket file removed at shutdown";
}

TEST_F(DaemonTest, SecondStartLoadsTheSameIdentity) {
    auto first = start();
    first->sendSignal(SIGTERM);
    ASSERT_EQ(first->waitForExit(), 0);
    std::smatch m;
    const std::string out1 = first->output();
    ASSERT_TRUE(std::regex_search(out1, m, std::regex("Generated new nodeID: (\\S+)")));
    const std::string nodeId = m[1];

    // The id printed as generated on the first run must come back as loaded on the second, with
    // Identities now holding one record.
    auto second = start();
    second->sendSignal(SIGTERM);
    ASSERT_EQ(second->waitForExit(), 0);
    const std::string out2 = second->output();
    EXPECT_NE(out2.find("[IdentityRegistry] Loaded nodeID: " + nodeId), std::string::npos) << out2;
    EXPECT_NE(out2.find("Identities:    1 records  (Identities.db)"), std::string::npos);
}

TEST_F(DaemonTest, StaleSocketFileDoesNotPreventStartUp) {
    // tmp is the sandbox's /tmp, so this file sits at the daemon's socket path.
    writeFile(tmp.file("veskcore.sock"), "stale");
    auto d = start();
    d->sendSignal(SIGINT);
    EXPECT_EQ(d->waitForExit(), 0);
}

TEST_F(DaemonTest, SilentAndClosingClientsDoNotStopTheLoop) {
    auto d = start();
    {
        UniqueFd closesAtOnce = connectLocal(*d);
    }
    UniqueFd neverSends = connectLocal(*d);
    // The silent client is dropped after its bounded read; the daemon then
    // still takes connections and still stops on a signal.
    char byte;
    const auto begin = std::chrono::steady_clock::now();
    // A read of 0 means the daemon closed the silent connection. The 15 s bound keeps a hang from
    // passing.
    EXPECT_EQ(::read(neverSends.get(), &byte, 1), 0) << "closed without a reply";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
    UniqueFd sends = connectLocal(*d);
    // 18 bytes: the request line plus the empty line that ends the headers.
    ASSERT_EQ(::write(sends.get(), "GET / HTTP/1.1\r\n\r\n", 18), 18);
    ::read(sends.get(), &byte, 1);
    d->sendSignal(SIGINT);
    EXPECT_EQ(d->waitForExit(), 0) << d->output();
}

TEST_F(DaemonTest, MalformedIdentityRecordEndsStartUpWithItsMessage) {
    std::string file;
    // Writes v as eight little-endian bytes, the word layout of the store file.
    auto put64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
    };
    // Header words give next id 2 and count 1, then record 1 with length 15. The file loads, but
    // the identity is one byte short.
    put64(2);
    put64(1);
    put64(1);
    put64(15);
    file += std::string(15, 'x');
    writeFile(work.file("Identities.db"), file);
    DaemonProcess d(sandbox());
    EXPECT_NE(d.waitForExit(), 0);
    EXPECT_NE(d.output().find("UUID bytes must be exactly 16 bytes"), std::string::npos) << d.output();
}

TEST_F(DaemonTest, UnbindableSocketPathEndsWithStatusOne) {
    // A directory where the socket should be makes the bind fail.
    ASSERT_EQ(::mkdir(tmp.file("veskcore.sock").c_str(), 0755), 0);
    // The inner entry keeps the directory non-empty, so it cannot be removed even with rmdir.
    ASSERT_EQ(::mkdir(tmp.file("veskcore.sock/x").c_str(), 0755), 0);
    DaemonProcess d(sandbox());
    // Status 1 comes from the failed bind. The saved-store line below shows the stores are still
    // written.
    EXPECT_EQ(d.waitForExit(), 1);
    const std::string out = d.output();
    EXPECT_NE(out.find("Failed to bind UNIX socket: /tmp/veskcore.sock"), std::string::npos) << out;
    EXPECT_NE(out.find("[MurkDB] Saved 0 records to 'ledger.db'."), std::string::npos)
        << "stores are saved on a failed start";
}

}  // namespace
}  // namespace kvon::test
