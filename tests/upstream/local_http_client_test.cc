/*
 * Tests LocalHttpClient's plain GET. It refuses host or path text with control bytes or blanks,
 * resolves the host through DnsResolver, connects and sends the request. It returns what follows
 * the blank line after the headers, or the raw response when there is none, within the caps and
 * time-outs of HttpFetchLimits. Each fixture test enters a private network namespace with dnsmasq
 * serving names. The server side is nginx with fixed files, or a ScriptedHttpServer whose script
 * decides which bytes are sent and when. HttpResponseGatherer and parseHttpResponse, which collect
 * and split a response, are also driven directly without a socket.
 */
#include "upstream/local_http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/net_io.h"
#include "support/private_network.h"
#include "upstream/test_servers.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedPeer;

// Every case runs in a network namespace of its own, with dnsmasq on port 53
// naming origin.test as 127.0.0.1.
class HttpClientTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::enterPrivateNetwork());
        dnsmasq_ = std::make_unique<test::Dnsmasq>(
            53, std::vector<std::string>{"--address=/origin.test/127.0.0.1",
                                         "--address=/nowhere.test/"});
        ASSERT_TRUE(dnsmasq_->ready()) << dnsmasq_->output();
    }

    // Runs get with standard output captured into log_.
    std::optional<std::string> fetch(const std::string& host, uint16_t port,
                                     const std::string& path, HttpFetchLimits limits = {}) {
        // A fresh client per call, so one fetch's limits never carry into the next, and log_ holds
        // only this call's output.
        LocalHttpClient client(resolver_, limits);
        testing::internal::CaptureStdout();
        auto result = client.get(host, port, path);
        log_ = testing::internal::GetCapturedStdout();
        return result;
    }
    bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

    std::unique_ptr<test::Dnsmasq> dnsmasq_;
    // Points at the dnsmasq instance started in SetUp.
    DnsResolver resolver_{"127.0.0.1", 53};
    std::string log_;
};

TEST(HttpClientLimits, BodyCapLeavesRoomForAFullReplyFrame) {
    // 28 sealing bytes, the type byte, 18 bytes of fixed reply fields and
    // the 24-byte content type.
    EXPECT_EQ(kMaxUpstreamBodyBytes, 10'485'760u - 28 - 1 - 18 - 24);
    EXPECT_EQ(HttpFetchLimits{}.maxBodyBytes, kMaxUpstreamBodyBytes);
    EXPECT_EQ(HttpFetchLimits{}.readTimeout, 10s);
}

TEST_F(HttpClientTest, NginxBodies) {
    test::Nginx nginx(test::Nginx::Files{{"/hello.txt", "hello"}});
    ASSERT_TRUE(nginx.ready()) << nginx.errors();

    EXPECT_EQ(fetch("origin.test", 80, "/hello.txt"), "hello");
    EXPECT_TRUE(logged("[HTTPCLIENT]"));
    EXPECT_TRUE(logged("Resolving origin.test via DnsResolver...\n"));
    EXPECT_TRUE(logged("Connecting to 127.0.0.1:80\n"));
    EXPECT_TRUE(logged("Sending GET /hello.txt\n"));
    EXPECT_TRUE(logged("Received response (")) << log_;

    EXPECT_EQ(fetch("origin.test", 80, "/no-content"), "");  // engaged, empty

    const auto notFound = fetch("origin.test", 80, "/missing");
    ASSERT_TRUE(notFound.has_value());
    EXPECT_NE(notFound->find("404 Not Found"), std::string::npos) << *notFound;
    EXPECT_EQ(notFound->find("HTTP/1.1"), std::string::npos);  // headers are cut off
}

TEST_F(HttpClientTest, NginxBodyAtAndOverTheCap) {
    // A body of exactly the cap has to come back, and one byte more has to fail.
    const std::string fits(kMaxUpstreamBodyBytes, 'f');
    test::Nginx nginx(test::Nginx::Files{{"/fits", fits}, {"/over", fits + "o"}});
    ASSERT_TRUE(nginx.ready()) << nginx.errors();

    const auto body = fetch("origin.test", 80, "/fits");
    ASSERT_TRUE(body.has_value());
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of over ten million
    // bytes.
    EXPECT_TRUE(*body == fits);

    EXPECT_EQ(fetch("origin.test", 80, "/over"), std::nullopt);
    EXPECT_TRUE(logged("Response body exceeds 10485689 bytes, fetch abandoned\n")) << log_;
}

// The same response, split into two reads at every byte, gathers to the
// same body; over the limits it gathers to nothing.
TEST(HttpResponseGatherer, AnySplitGivesTheSameResult) {
    // 29 bytes, so the split runs from 0 to 29, including an empty first piece and an empty second
    // piece.
    const std::string response = "HTTP/1.1 200 OK\r\nX: y\r\n\r\nbody";
    HttpFetchLimits limits;
    for (size_t cut = 0; cut <= response.size(); ++cut) {
        // The body is 4 bytes: limit 4 takes it exactly, and limit 3 must reject it at every
        // split.
        for (size_t bodyLimit : {size_t{4}, size_t{3}}) {
            limits.maxBodyBytes = bodyLimit;
            testing::internal::CaptureStdout();
            HttpResponseGatherer gatherer(limits);
            // When the first append returns false the rest is not offered at all.
            if (gatherer.append(std::string_view(response).substr(0, cut)))
                gatherer.append(std::string_view(response).substr(cut));
            std::optional<std::string> gathered = gatherer.take();
            // Parsing is skipped when take() yields nothing, and the case then expects no body.
            const auto body = gathered ? parseHttpResponse(std::move(*gathered)) : std::nullopt;
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(body, bodyLimit == 4 ? std::optional<std::string>("body") : std::nullopt)
                << "split at " << cut << ", body limit " << bodyLimit;
        }
    }
}

struct ScriptCase {
    std::string name;
    std::function<void(ScriptedPeer&)> script;
    std::optional<std::string> expected;
    std::string log;
    HttpFetchLimits limits = {};
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptTable : public HttpClientTest, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptTable, ReturnsWhatFollowsTheHeaders) {
    const ScriptCase& c = GetParam();
    ScriptedHttpServer server(80, c.script);
    ASSERT_TRUE(server.ready());
    const auto start = Clock::now();
    const auto result = fetch("origin.test", 80, "/p", c.limits);
    // Lets scripts that hold their connection open finish before the server is torn down.
    server.release();
    EXPECT_LT(Clock::now() - start, 8s);  // none of these waits out a read time-out
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(logged(c.log)) << log_;
}

// Sends each piece and pauses 50 ms after it, spreading one response over time.
auto sends(std::vector<std::string> pieces) {
    return [pieces](ScriptedPeer& peer) {
        for (const std::string& piece : pieces) {
            peer.send(piece);
            std::this_thread::sleep_for(50ms);
        }
    };
}

// Sends everything at once, then keeps the connection open until release(), so only a limit or a
// time-out can end the fetch.
auto sendsThenHolds(std::string bytes) {
    return [bytes](ScriptedPeer& peer) {
        peer.send(bytes);
        peer.holdUntilReleased();
    };
}

// A 100-byte body cap and a 50-byte header cap for the cap cases.
HttpFetchLimits small() {
    HttpFetchLimits limits;
    limits.maxBodyBytes = 100;
    limits.maxHeaderBytes = 50;
    return limits;
}

const std::string kHead = "HTTP/1.1 200 OK\r\n\r\n";

// In SeparatorSplitAcrossReads, 18 + 3 + 2 = 23 bytes arrive with the blank line split between the
// first two pieces. ChunkedBodyKeptAsSent shows chunk framing is returned as sent. The Raw cases
// have no blank line, so the whole response is held to the body cap: 100 bytes pass and 101 fail.
// The Endless cases queue 1 MiB on an open connection and still end within 8 s, with the body-cap
// message even for header bytes.
INSTANTIATE_TEST_SUITE_P(
    Responses, ScriptTable,
    testing::Values(
        ScriptCase{"NoBlankLine", sends({"HTTP/1.1 200 OK\r\nX-A: b\r\n"}),
                   "HTTP/1.1 200 OK\r\nX-A: b\r\n",
                   "No header/body separator found, returning raw response\n"},
        ScriptCase{"ThreeBytes", sends({"abc"}), "abc",
                   "No header/body separator found, returning raw response\n"},
        ScriptCase{"ClosesWithoutAByte", sends({}), std::nullopt, "Received response (0 bytes)\n"},
        ScriptCase{"SeparatorSplitAcrossReads", sends({"HTTP/1.1 200 OK\r\n\r", "\nbo", "dy"}),
                   "body", "Received response (23 bytes)\n"},
        ScriptCase{
            "ChunkedBodyKeptAsSent",
            sends({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}),
            "5\r\nhello\r\n0\r\n\r\n", "Received response ("},
        ScriptCase{"ErrorStatusBody", sends({"HTTP/1.1 500 Oops\r\n\r\noops"}), "oops",
                   "Received response ("},
        ScriptCase{"BodyAtTheCap", sends({kHead + std::string(100, 'b')}), std::string(100, 'b'),
                   "Received response (", small()},
        ScriptCase{"BodyOverTheCap", sends({kHead + std::string(101, 'b')}), std::nullopt,
                   "Response body exceeds 100 bytes, fetch abandoned\n", small()},
        ScriptCase{"RawAtTheCap", sends({std::string(100, 'r')}), std::string(100, 'r'),
                   "No header/body separator found", small()},
        ScriptCase{"RawOverTheCap", sends({std::string(101, 'r')}), std::nullopt,
                   "Response body exceeds 100 bytes", small()},
        ScriptCase{"EndlessHeadersStopEarly", sendsThenHolds(std::string(1 << 20, 'h')),
                   std::nullopt, "Response body exceeds 100 bytes", small()},
        ScriptCase{"EndlessBodyStopsEarly", sendsThenHolds(kHead + std::string(1 << 20, 'b')),
                   std::nullopt, "Response body exceeds 100 bytes", small()}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// Run separately from the close-without-a-byte case above: that one checks
// the count line, this one the failure line.
TEST_F(HttpClientTest, ServerClosingWithoutAByteIsAFailure) {
    // The script sends nothing, so the client reads zero bytes before the connection ends.
    ScriptedHttpServer server(80, [](ScriptedPeer&) {});
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(fetch("origin.test", 80, "/"), std::nullopt);
    EXPECT_TRUE(logged("Empty response from server\n")) << log_;
}

TEST_F(HttpClientTest, ServerThatStopsSendingYieldsWhatArrived) {
    // Content-Length promises 99 bytes, but only 4 follow and the connection stays open. The fetch
    // ends on the 10 s read time-out, hence at least 9.5 s, and returns the 4 bytes it has.
    ScriptedHttpServer server(80,
                              sendsThenHolds("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\npart"));
    ASSERT_TRUE(server.ready());
    const auto start = Clock::now();
    const auto result = fetch("origin.test", 80, "/slow");
    const auto took = Clock::now() - start;
    server.release();
    EXPECT_EQ(result, "part");
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 30s);
}

TEST_F(HttpClientTest, TricklingServerIsCutOffByTheOverallTimeOut) {
    // Up to 200 bytes at 50 ms apart, about 10 s in all, so each byte arrives well inside the read
    // time-out and only totalTimeout can end the fetch.
    ScriptedHttpServer server(80, [](ScriptedPeer& peer) {
        if (!peer.send(kHead)) return;
        for (int i = 0; i < 200 && peer.send("x"); ++i) std::this_thread::sleep_for(50ms);
    });
    ASSERT_TRUE(server.ready());
    HttpFetchLimits limits;
    limits.totalTimeout = 1s;
    const auto start = Clock::now();
    const auto result = fetch("origin.test", 80, "/trickle", limits);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(result.has_value());
    // Some x bytes arrived within the second, and the headers were stripped from them.
    EXPECT_FALSE(result->empty());
    EXPECT_EQ(result->find_first_not_of('x'), std::string::npos);
    EXPECT_TRUE(logged("Response not complete within 1000 ms, using what arrived\n")) << log_;
}

TEST_F(HttpClientTest, RequestTextCarriesTheHostWithoutThePort) {
    ScriptedHttpServer server(8080, sends({kHead + "ok"}));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(fetch("origin.test", 8080, "/p?q=1&r=%20"), "ok");
    // The Host header carries no :8080, and the path, with its query and percent escapes, is sent
    // verbatim.
    EXPECT_EQ(server.firstRequest(),
              "GET /p?q=1&r=%20 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n");
}

struct RefusedCase {
    std::string name;
    std::string host;
    std::string path;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTable : public HttpClientTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTable, NothingIsSent) {
    // Each case puts a control byte, DEL or a blank in the host or path; the client has to refuse
    // before resolving or connecting.
    ScriptedHttpServer server(80, sends({kHead + "ok"}));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(fetch(GetParam().host, 80, GetParam().path), std::nullopt);
    EXPECT_TRUE(logged("Refusing to fetch host ")) << log_;
    EXPECT_FALSE(logged("Resolving")) << log_;
    // The log line shows the bytes escaped, so it cannot be split either.
    EXPECT_EQ(log_.find('\r'), std::string::npos);
    // Exactly one line is logged, the refusal itself.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);
    // Gives a wrongly opened connection time to register before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedTable,
    testing::Values(RefusedCase{"PathCrLf", "origin.test",
                                "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b"},
                    RefusedCase{"PathLf", "origin.test", "/a\nb"},
                    RefusedCase{"PathBlank", "origin.test", "/a b"},
                    RefusedCase{"PathNul", "origin.test", std::string("/a\0b", 4)},
                    RefusedCase{"PathTab", "origin.test", "/a\tb"},
                    RefusedCase{"PathDelete", "origin.test", "/\x7f"},
                    RefusedCase{"PathEscape", "origin.test", "/\x1b[2J"},
                    RefusedCase{"HostCrLf", "origin.test\r\nX-Injected: 1", "/"},
                    RefusedCase{"HostBlank", "origin test", "/"},
                    RefusedCase{"HostTrailingLf", "origin.test\n", "/"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, UnresolvedHost) {
    EXPECT_EQ(fetch("nowhere.test", 80, "/"), std::nullopt);
    EXPECT_TRUE(logged("Failed to resolve nowhere.test\n")) << log_;
}

TEST_F(HttpClientTest, RefusedConnection) {
    // Nothing listens on port 81, so the connect fails and the system's error text is logged.
    EXPECT_EQ(fetch("origin.test", 81, "/"), std::nullopt);
    EXPECT_TRUE(logged("Failed to connect to 127.0.0.1:81: Connection refused\n")) << log_;
}

}  // namespace
}  // namespace kvon
