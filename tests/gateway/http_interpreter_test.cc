/*
 * Tests HttpInterpreter, which takes a session's raw request text, parses the GET line and the
 * Host header, records a state record and a delta, and then answers either locally or through the
 * remote transport. The static parsers are checked against tables of request texts. The fixture
 * opens two temporary stores, builds a DeltaRegistry on one of them, and hands both to the
 * interpreter along with a cache and a transport whose resolver cannot answer. Results are read
 * back from the state store, the registry, the cache and the captured log lines, and the tests pin
 * down the exact order of those lines.
 */
#include "gateway/http_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "gateway/http_replies.h"
#include "support/temp_dir.h"
#include "sync/byte_form_cases.h"
#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::bytesOf;
using test::captureLog;
using test::concat;
using test::fromHex;
using test::quietly;

// Content-Length 6 is the length of the body OK: /x.
const std::string kLocalReplyForX =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nOK: /x";

class HttpInterpreterTest : public testing::Test {
  protected:
    void SetUp() override {
        quietly([&] {
            stateStore = std::make_unique<murkdb::MurkDB>(dir.file("stateregistry.db"));
            deltaStore = std::make_unique<murkdb::MurkDB>(dir.file("deltas.db"));
        });
        // Built after the stores, because the registry and the interpreter are given references to
        // them.
        registry = std::make_unique<DeltaRegistry>(*deltaStore);
        interpreter = std::make_unique<HttpInterpreter>(*registry, *stateStore, transport, cache);
    }
    void TearDown() override {
        quietly([&] {
            // The interpreter is reset before the stores it holds references to.
            interpreter.reset();
            stateStore.reset();
            deltaStore.reset();
        });
    }

    // Defaults to session local, which is the session the other tests read back with getLastUri.
    std::string handle(const std::string& request, const std::string& session = "local") {
        std::string reply;
        quietly([&] { reply = interpreter->handleRequest(session, request); });
        return reply;
    }

    // Records of a store, oldest first.
    static std::vector<Bytes> recordsOf(const murkdb::MurkDB& store) {
        std::vector<Bytes> records;
        // Each record is put at the front, so a walk that visits the newest record first comes out
        // oldest first.
        store.for_each([&](const murkdb::Record& r) { records.insert(records.begin(), r.data); });
        return records;
    }

    std::vector<Delta> deltasOldestFirst() {
        std::vector<Delta> newestFirst;
        quietly([&] { registry->for_each([&](const Delta& d) { newestFirst.push_back(d); }); });
        // The registry walks newest first, so the copy is built in reverse.
        return std::vector<Delta>(newestFirst.rbegin(), newestFirst.rend());
    }

    // Builds the expected state record: the state id as a fixed 32-bit field, then the protocol,
    // URL and URI, each with a 32-bit length prefix.
    static Bytes stateRecord(uint32_t stateId, const std::string& url, const std::string& uri) {
        Bytes record;
        PutFixed32(&record, stateId);
        PutLengthPrefixed32(&record, "http");
        PutLengthPrefixed32(&record, url);
        PutLengthPrefixed32(&record, uri);
        return record;
    }

    test::TempDir dir;
    std::unique_ptr<murkdb::MurkDB> stateStore, deltaStore;
    std::unique_ptr<DeltaRegistry> registry;
    // Nothing answers on the discard port, so every remote host fails to resolve.
    DnsResolver resolver{"127.0.0.1", 9};
    RemoteTransport transport{resolver};
    ResponseCache cache;
    std::unique_ptr<HttpInterpreter> interpreter;
};

TEST(ParseUriTest, Cases) {
    // The request must start with exactly GET and one space, and the URI runs to the next space or
    // line end as raw bytes, escapes and NULs included. GET followed by two spaces gives an empty
    // URI, yet GET followed by one space and nothing else gives none.
    const struct {
        std::string request;
        std::optional<std::string> uri;
    } cases[] = {
        {"GET /a/b?x=1 HTTP/1.1\r\n", "/a/b?x=1"},
        {"GET /index.html\r\n", "/index.html"},
        {"GET /index.html\n", "/index.html"},
        {"GET /x", "/x"},
        {"GET  / HTTP/1.1\r\n", ""},
        {"GET /%zz%00 HTTP/9.9", "/%zz%00"},
        {std::string("GET /a\0b HTTP/1.1", 17), std::string("/a\0b", 4)},
        // The URI never swallows the end of its line, even without a version.
        {"GET /x\r\nHost: a b\r\n\r\n", "/x"},
        {"GET /x\nHost: a\r\n", "/x"},
        {"GET", std::nullopt},
        {"GET ", std::nullopt},
        {"", std::nullopt},
        {"get /x HTTP/1.1\r\n", std::nullopt},
        {"POST /x HTTP/1.1\r\n", std::nullopt},
        {"GET\t/x HTTP/1.1\r\n", std::nullopt},
        {" GET /x HTTP/1.1\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpInterpreter::parseUri(c.request), c.uri) << testing::PrintToString(c.request);
    }
}

TEST(ParseHostTest, Cases) {
    // Host: is searched for as a substring before host:, so X-Forwarded-Host: a beats a later
    // Host: b, while host: a loses to Host: b. Exactly one space follows the colon. The value runs
    // to the line end or the first colon, so [::1]:80 gives [. Other spaces are kept.
    const struct {
        std::string request;
        std::optional<std::string> host;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: alpha\r\n\r\n", "alpha"},
        {"GET / HTTP/1.1\r\nHost: alpha:8080\r\n\r\n", "alpha"},
        {"GET / HTTP/1.1\r\nhost: alpha\r\n\r\n", "alpha"},
        {"GET / HTTP/1.1\r\nHOST: alpha\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost:alpha\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nhost: a\r\nHost: b\r\n\r\n", "b"},
        {"GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: b\r\n\r\n", "a"},
        {"GET / HTTP/1.1\r\nHost:  alpha\r\n\r\n", " alpha"},
        {"GET / HTTP/1.1\r\nHost: alpha \r\n\r\n", "alpha "},
        {"GET / HTTP/1.1\r\nHost: ", ""},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "["},
        {"GET / HTTP/1.1\nHost: alpha\n\n", "alpha"},
        {"GET / HTTP/1.1\r\nHost: alpha", "alpha"},
        // The value never runs past the end of its own line.
        {"GET / HTTP/1.1\nHost: alpha\nX: b\r\n\r\n", "alpha"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpInterpreter::parseHost(c.request), c.host)
            << testing::PrintToString(c.request);
    }
}

TEST_F(HttpInterpreterTest, StoreStateAppendsThe26ByteRecord) {
    // storeState is called directly, so the record carries the 100 given here rather than a
    // StateID the interpreter picks.
    const auto log = captureLog([&] { interpreter->storeState(100, "http", "alpha", "/"); });
    const Bytes expected =
        concat({fromHex("64 00 00 00  04 00 00 00"), bytesOf("http"), fromHex("05 00 00 00"),
                bytesOf("alpha"), fromHex("01 00 00 00  2F")});
    // 26 bytes: 4 for the state id, then 4 + 4 for http, 4 + 5 for alpha and 4 + 1 for the slash.
    ASSERT_EQ(expected.size(), 26u);
    EXPECT_EQ(recordsOf(*stateStore), std::vector<Bytes>{expected});
    EXPECT_EQ(log, std::vector<std::string>{
                       "[HTTP] Stored state {StateID: 100, {Proto: http, URL: alpha, URI: /}}"});
}

TEST_F(HttpInterpreterTest, RehydrateRequestRebuildsTheGet) {
    const Uuid id{};
    // The delta's new value /p differs from its URI /p?q=1, so the expected request line shows
    // that rehydration takes the URI field.
    const Delta delta(id, 1, "", "/p", "http", "alpha", "/p?q=1", 0);
    std::string text;
    const auto log = captureLog([&] { text = interpreter->rehydrateRequest(delta); });
    EXPECT_EQ(text, "GET /p?q=1 HTTP/1.1\r\nHost: alpha\r\n\r\n");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[HTTP] Rehydrated request from delta 00000000-0000-0000-0000-000000000000:",
                       "[HTTP]   GET /p?q=1 HTTP/1.1",
                       "[HTTP]   Host: alpha",
                   }));
}

TEST_F(HttpInterpreterTest, LocalRequestIsAnsweredAndRecorded) {
    std::string reply;
    const auto log = captureLog([&] {
        reply = interpreter->handleRequest("local", "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    });
    EXPECT_EQ(reply, kLocalReplyForX);

    // The first request takes StateID 100, and its delta has index 1 and an empty old value,
    // because the session had no URI before.
    EXPECT_EQ(recordsOf(*stateStore), std::vector<Bytes>{stateRecord(100, "localhost", "/x")});
    const auto deltas = deltasOldestFirst();
    ASSERT_EQ(deltas.size(), 1u);
    const Delta& d = deltas[0];
    EXPECT_EQ(d.index, 1u);
    EXPECT_EQ(d.oldValue, "");
    EXPECT_EQ(d.newValue, "/x");
    EXPECT_EQ(d.protocol, "http");
    EXPECT_EQ(d.url, "localhost");
    EXPECT_EQ(d.uri, "/x");
    EXPECT_EQ(d.cachedVersion, 0u);
    EXPECT_EQ(interpreter->getLastUri("local"), "/x");

    const std::string id = d.getIdString();
    // The state record is stored before the delta is created, and the session's URI is updated
    // only after the delta is in the registry.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[HTTP] Received request from session local",
                       "[HTTP] Parsed URI=\"/x\" for session local",
                       "[HTTP] Parsed Host=\"localhost\" for session local",
                       "[HTTP] Session local: first request (no previous URI)",
                       "[HTTP] Stored state {StateID: 100, {Proto: http, URL: localhost, URI: /x}}",
                       "[Delta] Created delta " + id +
                           " index=1 old=\"\" new=\"/x\" proto=\"http\" url=\"localhost\" "
                           "uri=\"/x\" cv=0",
                       "[HTTP] Created delta " + id +
                           " index=1 for session local (StateID=100, cachedVersion=0)",
                       "[Delta] Serialized delta " + id + " (69 bytes)",
                       "[DeltaRegistry] Stored delta " + id + " (index=1)",
                       "[HTTP] Stored delta " + id + " in registry",
                       "[HTTP] Updated session local state -> \"/x\"",
                       "[HTTP] Responded 200 OK: /x",
                   }));
}

TEST_F(HttpInterpreterTest, MissingHostOrLocalhostWithPortIsAnsweredLocally) {
    EXPECT_EQ(handle("GET /x HTTP/1.1\r\n\r\n"), kLocalReplyForX);
    // parseHost drops the port, so localhost:8080 counts as localhost.
    EXPECT_EQ(handle("GET /x HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"), kLocalReplyForX);
    // Two spaces give an empty URI, which is still answered, with the 4-byte body OK: and a space.
    EXPECT_EQ(handle("GET  HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nOK: ");
    // Each request takes the next StateID, from 100 to 102, whether or not its Host header was
    // present.
    EXPECT_EQ(recordsOf(*stateStore), (std::vector<Bytes>{stateRecord(100, "localhost", "/x"),
                                                          stateRecord(101, "localhost", "/x"),
                                                          stateRecord(102, "localhost", "")}));
    EXPECT_EQ(deltasOldestFirst().size(), 3u);
}

TEST_F(HttpInterpreterTest, NonGetIsRefusedWithoutTakingAStateId) {
    std::string reply;
    const auto log = captureLog([&] {
        reply = interpreter->handleRequest("local", "POST /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    });
    EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\n\r\n400: Bad Request");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[HTTP] Received request from session local",
                       "[HTTP] Failed to parse URI \u2014 not a valid GET request",
                   }));
    // A request that does not parse writes nothing to either store.
    EXPECT_EQ(stateStore->count(), 0u);
    EXPECT_EQ(deltaStore->count(), 0u);
    EXPECT_FALSE(interpreter->getLastUri("local"));

    EXPECT_EQ(handle("GET"), kBadRequestReply);
    handle("GET /x HTTP/1.1\r\n\r\n");
    // Neither refused request took a StateID, so the first good request still gets 100.
    EXPECT_EQ(recordsOf(*stateStore), std::vector<Bytes>{stateRecord(100, "localhost", "/x")});
}

TEST_F(HttpInterpreterTest, SessionsCarryTheirPreviousUri) {
    handle("GET /first HTTP/1.1\r\n\r\n", "a");
    handle("GET /other HTTP/1.1\r\n\r\n", "b");
    std::vector<std::string> log;
    log = captureLog([&] { interpreter->handleRequest("a", "GET /second HTTP/1.1\r\n\r\n"); });
    // Session b's request in between does not change the previous URI that session a sees.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "[HTTP] Session a: previous URI=\"/first\", new URI=\"/second\""),
              log.end());

    const auto deltas = deltasOldestFirst();
    ASSERT_EQ(deltas.size(), 3u);
    EXPECT_EQ(deltas[0].oldValue, "");
    EXPECT_EQ(deltas[1].oldValue, "") << "another session starts afresh";
    EXPECT_EQ(deltas[2].oldValue, "/first");
    EXPECT_EQ(deltas[2].newValue, "/second");
    for (const Delta& d : deltas) EXPECT_EQ(d.index, 1u) << "each request takes its own StateID";
    EXPECT_EQ(interpreter->getLastUri("a"), "/second");
    EXPECT_EQ(interpreter->getLastUri("b"), "/other");
    EXPECT_FALSE(interpreter->getLastUri("c"));
}

TEST_F(HttpInterpreterTest, CachedVersionOfHostAndUriGoesIntoTheDelta) {
    CacheEntry entry;
    entry.version = 3;
    // The cache key is the host followed directly by the URI, as in localhost/x.
    quietly([&] { cache.store("localhost/x", entry); });
    std::vector<std::string> log;
    log = captureLog([&] { interpreter->handleRequest("local", "GET /x HTTP/1.1\r\n\r\n"); });
    EXPECT_NE(std::find(log.begin(), log.end(), "[HTTP] Cache hit for localhost/x: version=3"),
              log.end());
    handle("GET /y HTTP/1.1\r\n\r\n");
    // Host Localhost makes a different key, so the entry stored for localhost/x is not found.
    handle("GET /x HTTP/1.1\r\nHost: Localhost\r\n\r\n");
    const auto deltas = deltasOldestFirst();
    ASSERT_EQ(deltas.size(), 3u);
    EXPECT_EQ(deltas[0].cachedVersion, 3u);
    EXPECT_EQ(deltas[1].cachedVersion, 0u);
    EXPECT_EQ(deltas[2].cachedVersion, 0u) << "keys are exact bytes";
}

TEST_F(HttpInterpreterTest, OtherHostsGetTheGenericBadGatewayAfterRecording) {
    // None of these hosts is exactly localhost: LOCALHOST differs in case, and an empty Host value
    // is present rather than missing. All of them therefore go to the remote transport, whose
    // resolver cannot answer.
    for (const std::string host : {"alpha", "LOCALHOST", ""}) {
        const std::string request = "GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        // Content-Length 16 is the length of the body 502: Bad Gateway.
        EXPECT_EQ(handle(request),
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\n\r\n502: Bad Gateway")
            << host;
    }
    // The state records and deltas are written before the remote attempt fails, so each request
    // still uses up a StateID.
    EXPECT_EQ(recordsOf(*stateStore), (std::vector<Bytes>{stateRecord(100, "alpha", "/p"),
                                                          stateRecord(101, "LOCALHOST", "/p"),
                                                          stateRecord(102, "", "/p")}));
    const auto deltas = deltasOldestFirst();
    ASSERT_EQ(deltas.size(), 3u);
    EXPECT_EQ(deltas[0].url, "alpha");
    // The session's last URI is updated even though the reply was a 502.
    EXPECT_EQ(interpreter->getLastUri("local"), "/p");
}

TEST(HttpRepliesTest, FixedRepliesDeclareTheirBodyLengths) {
    for (std::string_view reply : {kBadGatewayReply, kGatewayTimeoutReply,
                                   kIncrementalCacheMissReply, kNoChangeCacheMissReply}) {
        const size_t at = reply.find("Content-Length: ");
        ASSERT_NE(at, std::string_view::npos) << reply;
        // 16 is the length of Content-Length: with its space; stoul reads the digits and stops at
        // the CR.
        const size_t declared = std::stoul(std::string(reply.substr(at + 16)));
        const size_t bodyAt = reply.find("\r\n\r\n") + 4;
        EXPECT_EQ(reply.size() - bodyAt, declared) << reply;
    }
    // The 400 reply carries no Content-Length at all, which is why the loop leaves it out.
    EXPECT_EQ(kBadRequestReply.find("Content-Length"), std::string_view::npos);
}

}  // namespace
}  // namespace kvon
