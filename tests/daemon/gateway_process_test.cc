// The local HTTP gateway of a running daemon, driven by real curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "core/coding.h"
#include "support/command.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace kvon::test {
namespace {

// Starts a sandboxed daemon and talks to its UNIX socket with curl. Each test owns fresh work and
// tmp directories.
class GatewayProcessTest : public testing::Test {
  protected:
    std::unique_ptr<DaemonProcess> start() {
        SandboxOptions options;
        options.workDir = work.path();
        options.tmpDir = tmp.path();
        auto d = std::make_unique<DaemonProcess>(options);
        EXPECT_TRUE(d->waitUntilServing()) << d->output();
        return d;
    }

    // Status line, headers and body exactly as the daemon sent them.
    static CommandResult curl(const DaemonProcess& d, const std::string& options,
                              const std::string& url = "http://localhost/x") {
        // -i keeps the status line and headers in the output, -s hides progress, and --max-time
        // bounds a hung reply. The socket path and URL are shell-quoted.
        return runCommand("curl -s -i --max-time 20 --unix-socket " + shellQuote(d.socketPath()) +
                          " " + options + " " + shellQuote(url));
    }

    static void stop(DaemonProcess& d) {
        d.sendSignal(SIGTERM);
        ASSERT_EQ(d.waitForExit(), 0) << d.output();
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    TempDir work, tmp;
};

// The reply to localhost for /x. Content-Length 6 is the size of the body "OK: /x".
const std::string kOkX =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nOK: /x";

TEST_F(GatewayProcessTest, LocalhostIsAnsweredLocally) {
    auto d = start();
    const CommandResult r = curl(*d, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, kOkX);
    // Waits for the daemon's [HTTP] log before reading its output, since curl may return before
    // that line is written.
    EXPECT_TRUE(d->waitForOutput("[HTTP]")) << d->output();
    EXPECT_TRUE(contains(d->output(), "Responded 200 OK: /x")) << d->output();
    stop(*d);
}

TEST_F(GatewayProcessTest, RequestWithoutHostIsAnsweredLocally) {
    auto d = start();
    // A header with nothing after the colon makes curl leave Host out. The daemon then falls back
    // to localhost.
    const CommandResult r = curl(*d, "-H 'Host:'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, kOkX);
    EXPECT_TRUE(contains(d->output(), "Parsed Host=\"localhost\" for session local"));
    stop(*d);
}

TEST_F(GatewayProcessTest, PostGetsTheBadRequestReplyAndNoStateId) {
    auto d = start();
    const CommandResult post = curl(*d, "-X POST");
    // The 400 reply has no Content-Length, so its body runs until the connection closes.
    EXPECT_EQ(post.status, 0) << "the body ends when the daemon closes";
    EXPECT_EQ(post.output, "HTTP/1.1 400 Bad Request\r\n\r\n400: Bad Request");
    // The POST stores no state: this GET is the one that gets StateID 100, and only one record is
    // saved.
    EXPECT_EQ(curl(*d, "").output, kOkX);
    stop(*d);
    const std::string out = d->output();
    EXPECT_TRUE(
        contains(out, "Stored state {StateID: 100, {Proto: http, URL: localhost, URI: /x}}"))
        << out;
    EXPECT_TRUE(contains(out, "[MurkDB] Saved 1 records to 'stateregistry.db'.")) << out;
    EXPECT_TRUE(contains(out, "[MurkDB] Saved 1 records to 'deltas.db'.")) << out;
}

TEST_F(GatewayProcessTest, OtherHostGetsTheGenericBadGateway) {
    auto d = start();
    const CommandResult r = curl(*d, "-H 'Host: alpha'");
    EXPECT_EQ(r.status, 0);
    // "502: Bad Gateway" is 16 bytes. Unlike the 400 reply, this one carries a length.
    EXPECT_EQ(r.output, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\n\r\n502: Bad Gateway");
    stop(*d);
    EXPECT_TRUE(contains(d->output(), "[MurkDB] Saved 1 records to 'deltas.db'."))
        << "the delta is stored before the peer is sought";
}

TEST_F(GatewayProcessTest, RecordsOfHandledRequestsSurviveARestart) {
    {
        auto d = start();
        EXPECT_EQ(curl(*d, "").output, kOkX);
        // The reply to /y is not checked; only the records it adds count.
        curl(*d, "", "http://localhost/y");
        stop(*d);
        const std::string out = d->output();
        EXPECT_TRUE(contains(out, "[MurkDB] Saved 2 records to 'deltas.db'.")) << out;
        EXPECT_TRUE(contains(out, "[MurkDB] Saved 2 records to 'stateregistry.db'.")) << out;
    }
    auto d = start();
    const std::string startUp = d->output();
    EXPECT_TRUE(contains(startUp, "StateRegistry: 2 records  (stateregistry.db)")) << startUp;
    EXPECT_TRUE(contains(startUp, "Deltas:        2 records  (deltas.db)")) << startUp;

    Bytes first;
    // Rebuilds the first stored record: StateID 100 as four little-endian bytes, then three
    // length-prefixed strings. The sizes are 4 + (4+4) + (4+9) + (4+2) = 31 bytes, as in the dump
    // line.
    PutFixed32(&first, 100);
    PutLengthPrefixed32(&first, "http");
    PutLengthPrefixed32(&first, "localhost");
    PutLengthPrefixed32(&first, "/x");
    EXPECT_TRUE(contains(startUp, "  [id=1] 31 bytes: " + HexDump(first) + "\n")) << startUp;

    // StateIDs start afresh with every run.
    EXPECT_EQ(curl(*d, "").output, kOkX);
    stop(*d);
    const std::string out = d->output();
    // The fresh run hands out 100 again, and the deltas store grows from 2 to 3 records.
    EXPECT_TRUE(
        contains(out, "Stored state {StateID: 100, {Proto: http, URL: localhost, URI: /x}}"))
        << out;
    EXPECT_TRUE(contains(out, "[MurkDB] Saved 3 records to 'deltas.db'.")) << out;
}

}  // namespace
}  // namespace kvon::test
