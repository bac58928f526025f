/*
 * Checks DnsResolver in layers. buildQuery's wire encoding comes first. Then parseResponse reads
 * hand-built replies, including truncated, mutated and inconsistent ones, and answersQuery matches
 * a reply's id and question against the query. Finally resolve and resolve6 run over UDP against
 * dnsmasq, a silent socket and a scripted fake server, each inside a private network namespace.
 * The helpers build replies byte for byte: header() gives the 12-byte header, question() copies
 * the question out of a real query, and record() appends one answer, so each case departs from a
 * valid reply only in the bytes it names.
 */
#include "upstream/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "support/byte_text.h"
#include "support/sockets.h"
#include "support/private_network.h"
#include "upstream/test_servers.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;

// header()'s default identifier bytes 0x12 and 0x34 match this value, so replies built with the
// defaults carry the identifier every parse case checks against.
constexpr uint16_t kId = 0x1234;

using test::concat;
using test::loopback;

// Reply header for identifier 0x1234 (unless told otherwise): QR, RD, RA.
Bytes header(uint8_t rcode, uint8_t answers, uint8_t questions = 1, uint8_t idLow = 0x34) {
    // Byte 2, 0x81, sets QR and RD. Byte 3, 0x80, sets RA, and its low four bits carry the
    // response code, so rcode 3 gives 0x83. The counts are 16-bit big-endian, and only their low
    // bytes can be set here.
    return {0x12, idLow,     0x81, static_cast<uint8_t>(0x80 | rcode),
            0x00, questions, 0x00, answers,
            0x00, 0x00,      0x00, 0x00};
}

// The question of a query for name and type, as the reply repeats it.
Bytes question(const std::string& name, uint16_t qtype) {
    // Dropping the 12-byte header leaves the encoded name plus type and class, the exact question
    // a reply has to repeat.
    const Bytes query = DnsResolver::buildQuery(name, qtype, kId);
    return Bytes(query.begin() + 12, query.end());
}

// A compression pointer (top two bits set) to offset 12, where the question name starts in every
// reply built here.
const Bytes kPointerToQuestion = {0xC0, 0x0C};

// One answer record, class IN, TTL 3600.
Bytes record(const Bytes& owner, uint8_t type, const Bytes& data) {
    // TTL bytes 0x00000E10 give 3600. The type and the data length each fill only their low byte,
    // so data must stay under 256 bytes.
    return concat(
        {owner,
         {0x00, type, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, static_cast<uint8_t>(data.size())},
         data});
}

// The label www followed by a pointer to the question name.
const Bytes kCname = {3, 'w', 'w', 'w', 0xC0, 0x0C};
const Bytes kV6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Bytes cnameThenA() {
    // The A record's owner points to offset 30: 12 header bytes, 14 for the encoded test.example
    // and 4 for type and class put the first answer there, and that answer's owner is itself a
    // pointer to offset 12. The CNAME comes first, so the parser has to pass a record of another
    // type to reach the A.
    return concat({header(0, 2), question("test.example", 1), record(kPointerToQuestion, 5, kCname),
                   record({0xC0, 0x1E}, 1, {10, 1, 2, 3})});
}

Bytes aaaaReply() {
    return concat(
        {header(0, 1), question("test.example", 28), record(kPointerToQuestion, 28, kV6)});
}

struct ParseCase {
    std::string name;
    Bytes reply;
    uint16_t qtype;
    std::optional<std::string> address;
    bool headerAccepted;  // the "Received response" line is logged
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, FindsTheFirstUsableRecord) {
    const ParseCase& c = GetParam();
    testing::internal::CaptureStdout();
    // The log is captured so headerAccepted can tell replies rejected at the header from ones
    // rejected later, while records are read.
    EXPECT_EQ(DnsResolver::parseResponse(c.reply, kId, c.qtype), c.address);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[DNS]") != std::string::npos &&
                  out.find("Received response: ") != std::string::npos,
              c.headerAccepted)
        << out;
}

// The same owner name spelled out in full labels instead of compressed.
const Bytes kOwnerInLabels = {4, 't', 'e', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};

// NameError and WrongIdentifier carry a usable A record yet fail before the log line.
// OtherHeaderBitsIgnored sets every flag bit but leaves rcode at 0, and it still parses. The four
// cases from MoreAnswersClaimedThanPresent to LabelRunsPastTheEnd claim more bytes than they hold
// and must give nothing. PointerToItselfIsNotFollowed gives the question name and the answer owner
// each a pointer to its own offset (12 and 18), and still expects 5.6.7.8.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseTable,
    testing::Values(
        ParseCase{"CnameThenA", cnameThenA(), 1, "10.1.2.3", true},
        ParseCase{"NameError",
                  concat({header(3, 1), question("test.example", 1),
                          record(kPointerToQuestion, 1, {10, 1, 2, 3})}),
                  1, std::nullopt, false},
        ParseCase{"NoAnswers", concat({header(0, 0), question("test.example", 1)}), 1, std::nullopt,
                  true},
        ParseCase{"WrongIdentifier",
                  concat({header(0, 1, 1, 0x35), question("test.example", 1),
                          record(kPointerToQuestion, 1, {10, 1, 2, 3})}),
                  1, std::nullopt, false},
        ParseCase{"FiveByteAPassedOver",
                  concat({header(0, 2), question("test.example", 1),
                          record(kPointerToQuestion, 1, {9, 9, 9, 9, 9}),
                          record(kPointerToQuestion, 1, {10, 1, 2, 3})}),
                  1, "10.1.2.3", true},
        ParseCase{"OwnerAsPointer",
                  concat({header(0, 1), question("test.example", 1),
                          record(kPointerToQuestion, 1, {192, 0, 2, 1})}),
                  1, "192.0.2.1", true},
        ParseCase{"OwnerInLabels",
                  concat({header(0, 1), question("test.example", 1),
                          record(kOwnerInLabels, 1, {192, 0, 2, 1})}),
                  1, "192.0.2.1", true},
        ParseCase{"Aaaa", aaaaReply(), 28, "fd00::1", true},
        ParseCase{"AaaaRecordWhenAWasAsked", aaaaReply(), 1, std::nullopt, true},
        ParseCase{"ARecordWhenAaaaWasAsked", cnameThenA(), 28, std::nullopt, true},
        ParseCase{"OtherHeaderBitsIgnored",
                  concat({{0x12, 0x34, 0xFF, 0xF0, 0, 1, 0, 1, 0, 0, 0, 0},
                          question("test.example", 1),
                          record(kPointerToQuestion, 1, {1, 2, 3, 4})}),
                  1, "1.2.3.4", true},
        ParseCase{
            "ElevenBytes", {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}, 1, std::nullopt, false},
        ParseCase{"MoreAnswersClaimedThanPresent",
                  concat({header(0, 3), question("test.example", 1),
                          record(kPointerToQuestion, 5, kCname)}),
                  1, std::nullopt, true},
        ParseCase{"DataLengthPastTheEnd",
                  concat({header(0, 1), question("test.example", 1),
                          Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4}}),
                  1, std::nullopt, true},
        ParseCase{"HugeQuestionCount",
                  concat({{0x12, 0x34, 0x81, 0x80, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0},
                          question("test.example", 1)}),
                  1, std::nullopt, true},
        ParseCase{"LabelRunsPastTheEnd",
                  concat({header(0, 1), question("test.example", 1), Bytes{63, 'a', 'b'}}), 1,
                  std::nullopt, true},
        ParseCase{"PointerToItselfIsNotFollowed",
                  concat({header(0, 1), Bytes{0xC0, 0x0C, 0, 1, 0, 1},
                          record({0xC0, 0x12}, 1, {5, 6, 7, 8})}),
                  1, "5.6.7.8", true}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Each valid reply is cut at every length short of the whole. Since the answer record comes last,
// every cut leaves it incomplete and must give no address, while the full reply must still give
// one.
TEST(DnsParse, EveryTruncationIsRejected) {
    for (const auto& [reply, qtype, address] : {std::tuple{cnameThenA(), uint16_t{1}, "10.1.2.3"},
                                                std::tuple{aaaaReply(), uint16_t{28}, "fd00::1"}}) {
        for (size_t length = 0; length < reply.size(); ++length) {
            // An exactly sized copy, so that a read past the end is a read
            // past the allocation.
            const Bytes cut(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(length));
            EXPECT_EQ(DnsResolver::parseResponse(cut, kId, qtype), std::nullopt) << length;
        }
        EXPECT_EQ(DnsResolver::parseResponse(reply, kId, qtype), address);
    }
}

TEST(DnsParse, MutatedRepliesNeverCrash) {
    // Seed 1 makes the same 20000 mutations run every time, so a failure reproduces.
    std::mt19937 random(1);
    const Bytes original = cnameThenA();
    for (int i = 0; i < 20000; ++i) {
        Bytes mutated = original;
        // Overwrites 1 to 4 random positions with random bytes, then truncates to a random length
        // from 0 to the full size.
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
        }
        mutated.resize(random() % (mutated.size() + 1));
        const auto address = DnsResolver::parseResponse(mutated, kId, 1);
        // A mutated reply may still parse, but any address it returns has to be valid dotted IPv4
        // text.
        if (address) {
            in_addr parsed{};
            EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1);
        }
    }
}

struct QueryCase {
    std::string name;
    std::string hostname;
    uint16_t qtype;
    Bytes afterHeader;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class QueryTable : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTable, BuildsTheQuery) {
    const QueryCase& c = GetParam();
    const Bytes query = DnsResolver::buildQuery(c.hostname, c.qtype, 0xBEEF);
    // Identifier 0xBEEF, flags 0x0100 (only RD set), one question and no other records.
    const Bytes expectedHeader = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    ASSERT_GE(query.size(), 12u);
    EXPECT_EQ(Bytes(query.begin(), query.begin() + 12), expectedHeader);
    EXPECT_EQ(Bytes(query.begin() + 12, query.end()), c.afterHeader);
}

// Type A (1) and class IN (1), each two bytes big-endian.
const Bytes kA_IN = {0x00, 0x01, 0x00, 0x01};
// A length byte followed by that many copies of c; label(63, 'y') is 64 bytes.
Bytes label(size_t length, char c) {
    Bytes b = {static_cast<uint8_t>(length)};
    b.insert(b.end(), length, static_cast<uint8_t>(c));
    return b;
}

// A trailing dot adds nothing. An empty label, or one longer than 63 bytes, ends the name there:
// a..bc encodes as just a, and a name that starts with one encodes as the root name alone. A
// 63-byte label is kept whole. Bytes are copied without case folding or decoding. A dotted IP
// address is encoded as four labels like any other name.
INSTANTIATE_TEST_SUITE_P(
    Names, QueryTable,
    testing::Values(QueryCase{"TwoLabels", "a.bc", 1, concat({{1, 'a', 2, 'b', 'c', 0}, kA_IN})},
                    QueryCase{"TrailingDot", "a.bc.", 1, concat({{1, 'a', 2, 'b', 'c', 0}, kA_IN})},
                    QueryCase{"Aaaa", "a.bc", 28, {1, 'a', 2, 'b', 'c', 0, 0x00, 0x1C, 0x00, 0x01}},
                    QueryCase{"EmptyLabelCutsTheName", "a..bc", 1, concat({{1, 'a', 0}, kA_IN})},
                    QueryCase{"LeadingDot", ".a", 1, concat({{0}, kA_IN})},
                    QueryCase{"EmptyName", "", 1, concat({{0}, kA_IN})},
                    QueryCase{"SixtyFourByteLabelCutsTheName", "a." + std::string(64, 'x') + ".b",
                              1, concat({{1, 'a', 0}, kA_IN})},
                    QueryCase{"SixtyFourByteFirstLabel", std::string(64, 'x'), 1,
                              concat({{0}, kA_IN})},
                    QueryCase{"SixtyThreeByteLabelKept", std::string(63, 'y'), 1,
                              concat({label(63, 'y'), {0}, kA_IN})},
                    QueryCase{"CaseAndBytesUnchanged", "Ab-\xC3\xA9", 1,
                              concat({{5, 'A', 'b', '-', 0xC3, 0xA9, 0}, kA_IN})},
                    QueryCase{"IpLiteralIsAName", "10.1.2.3", 1,
                              concat({{2, '1', '0', 1, '1', 1, '2', 1, '3', 0}, kA_IN})}),
    [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

struct MatchCase {
    std::string name;
    std::function<void(Bytes&)> change;
    bool answers;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, OnlyTheQuestionAskedIsAnswered) {
    const Bytes query = DnsResolver::buildQuery("test.example", 1, kId);
    // Starts from a reply that does answer the query; each case then changes single bytes.
    Bytes reply = concat(
        {header(0, 1), question("test.example", 1), record(kPointerToQuestion, 1, {1, 2, 3, 4})});
    GetParam().change(reply);
    EXPECT_EQ(DnsResolver::answersQuery(reply, query), GetParam().answers);
}

// Byte 1 is the low id byte and byte 5 the low question count. Byte 13 is the first letter after
// test's length byte, and the encoded name takes 14 bytes, so 12 + 14 + 1 is the low type byte and
// 12 + 14 + 3 the low class byte. Changing t to T still matches, so names compare without regard
// to case; resize(20) cuts inside the name.
INSTANTIATE_TEST_SUITE_P(
    Replies, MatchTable,
    testing::Values(MatchCase{"Same", [](Bytes&) {}, true},
                    MatchCase{"NameInOtherCase", [](Bytes& r) { r[13] = 'T'; }, true},
                    MatchCase{"OtherIdentifier", [](Bytes& r) { r[1] = 0x35; }, false},
                    MatchCase{"OtherName", [](Bytes& r) { r[13] = 'b'; }, false},
                    MatchCase{"OtherType", [](Bytes& r) { r[12 + 14 + 1] = 28; }, false},
                    MatchCase{"OtherClass", [](Bytes& r) { r[12 + 14 + 3] = 3; }, false},
                    MatchCase{"NoQuestion", [](Bytes& r) { r[5] = 0; }, false},
                    MatchCase{"TwoQuestions", [](Bytes& r) { r[5] = 2; }, false},
                    MatchCase{"CutInsideTheQuestion", [](Bytes& r) { r.resize(20); }, false},
                    MatchCase{"CompressedQuestionName",
                              [](Bytes& r) {
                                  // A question name given as a pointer to its own offset, padded
                                  // with zeros to 40 bytes, does not count as a match.
                                  r = concat({header(0, 0), {0xC0, 0x0C, 0, 1, 0, 1}});
                                  r.resize(40);
                              },
                              false}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// Each network test gets its own namespace, so fixed ports never collide.
class DnsNetworkTest : public testing::Test {
protected:
    // An ASSERT in SetUp ends the test before its body runs if the namespace cannot be entered.
    void SetUp() override { ASSERT_TRUE(test::enterPrivateNetwork()); }
};

TEST_F(DnsNetworkTest, ResolvesThroughDnsmasq) {
    // dnsmasq answers test.example and v6.example directly, alias.example through a CNAME to a
    // host record, and gives a name error for gone.example.
    test::Dnsmasq dnsmasq(53, {"--address=/test.example/10.1.2.3", "--address=/v6.example/fd00::1",
                               "--host-record=target.example,10.9.8.7",
                               "--cname=alias.example,target.example", "--address=/gone.example/"});
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.output();
    const DnsResolver resolver("127.0.0.1", 53);

    testing::internal::CaptureStdout();
    EXPECT_EQ(resolver.resolve("test.example"), "10.1.2.3");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Querying 127.0.0.1:53 for A record: test.example\n"), std::string::npos);
    EXPECT_NE(out.find("Received response: 1 answer(s)\n"), std::string::npos);
    EXPECT_NE(out.find("Resolved test.example -> 10.1.2.3\n"), std::string::npos) << out;

    EXPECT_EQ(resolver.resolve("alias.example"), "10.9.8.7");  // CNAME, then A
    EXPECT_EQ(resolver.resolve6("v6.example"), "fd00::1");
    EXPECT_EQ(resolver.resolve("gone.example"), std::nullopt);  // name error
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolver.resolve6("test.example"), std::nullopt);  // no AAAA record
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No AAAA record found for test.example"),
              std::string::npos);
}

TEST_F(DnsNetworkTest, SilentServerTimesOutAfterThreeSeconds) {
    // A bound UDP socket that never reads or replies, so the resolver hears nothing and has to
    // give up on its own.
    UniqueFd silent(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    const DnsResolver resolver("127.0.0.1", 53);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EXPECT_EQ(resolver.resolve("quiet.example"), std::nullopt);
    const auto took = Clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    // At least 2.9 s leaves timer slack around a three-second wait; the 10 s ceiling keeps a hung
    // resolver from passing.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);
    EXPECT_NE(out.find("Query failed for quiet.example: timeout\n"), std::string::npos) << out;
}

TEST_F(DnsNetworkTest, InvalidServerAddressSendsNothing) {
    // The server address is not an IP literal, so the resolver fails before any query is sent.
    const DnsResolver resolver("not-an-address", 53);
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolver.resolve("test.example"), std::nullopt);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Invalid resolver address: not-an-address"),
        std::string::npos);
}

// A server on 127.0.0.1:53 that takes one query and answers it with the
// scripted datagrams, each from its own port or from another one.
class FakeDnsServer {
public:
    struct Datagram {
        bool fromOtherPort;
        std::function<Bytes(const Bytes& query)> make;
    };

    explicit FakeDnsServer(std::vector<Datagram> script) : script_(std::move(script)) {
        sockaddr_in address = loopback(53);
        server_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
        other_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in any = loopback(0);
        bound_ =
            ::bind(server_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::bind(other_.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
        if (bound_) thread_ = std::thread([this] { run(); });
    }
    ~FakeDnsServer() {
        // Blocks until the thread ends, which happens after the script runs or after 5 s without a
        // query.
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    Bytes query() {
        // Joining first means query_ is read only after the thread has finished writing it.
        if (thread_.joinable()) thread_.join();
        return query_;
    }

private:
    void run() {
        // Gives up after 5 s without a query, so a resolver that never sends cannot hang the test.
        if (waitReadable(server_.get(), deadlineAfter(5s)) != IoStatus::Ok) return;
        Bytes buffer(512);
        sockaddr_in client{};
        socklen_t length = sizeof(client);
        const ssize_t n = ::recvfrom(server_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &length);
        // A zero-length read or an error ends the thread without replying.
        if (n <= 0) return;
        query_.assign(buffer.begin(), buffer.begin() + n);
        for (const Datagram& datagram : script_) {
            const Bytes reply = datagram.make(query_);
            // A datagram sent from other_ reaches the same client from a different source port.
            const int from = datagram.fromOtherPort ? other_.get() : server_.get();
            ::sendto(from, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client),
                     length);
            // Paces the script, so each datagram arrives well before the one that follows it.
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<Datagram> script_;
    UniqueFd server_, other_;
    bool bound_ = false;
    Bytes query_;
    std::thread thread_;
};

// A reply to query with one A record.
std::function<Bytes(const Bytes&)> answer(Bytes address, std::function<void(Bytes&)> change = {}) {
    // Copying the query gives the reply the same identifier and question. Bytes 2 and 3 turn it
    // into a response with RD, RA and rcode 0, and byte 7 sets one answer. change runs last, so it
    // can alter any of these.
    return [=](const Bytes& query) {
        Bytes reply = concat({query, record(kPointerToQuestion, 1, address)});
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 1;
        if (change) change(reply);
        return reply;
    };
}

struct ForgeryCase {
    std::string name;
    std::vector<FakeDnsServer::Datagram> script;
    std::optional<std::string> address;
};

void PrintTo(const ForgeryCase& c, std::ostream* os) {
    *os << c.name;
}

class ForgeryTable : public DnsNetworkTest, public testing::WithParamInterface<ForgeryCase> {};

TEST_P(ForgeryTable, AcceptsOnlyTheServersAnswerToTheQuestion) {
    FakeDnsServer server(GetParam().script);
    ASSERT_TRUE(server.bound());
    const auto start = Clock::now();
    // The resolver has to skip datagrams from another port, with another identifier or question,
    // or with no bytes, and keep waiting for the genuine answer; with none it gives nothing. The
    // 10 s bound keeps a resolver that stalls after a bad datagram from passing.
    EXPECT_EQ(DnsResolver("127.0.0.1", 53).resolve("test.example"), GetParam().address);
    EXPECT_LT(Clock::now() - start, 10s);
}

// XOR with 0xFF changes every bit of the low identifier byte, so it can never equal the query's.
const auto kWrongId = [](Bytes& r) { r[1] ^= 0xFF; };
// Offset 13 is the first letter of test, so the question becomes best.example.
const auto kOtherName = [](Bytes& r) { r[13] = 'b'; };

INSTANTIATE_TEST_SUITE_P(
    Scripts, ForgeryTable,
    testing::Values(
        ForgeryCase{"Genuine", {{false, answer({10, 1, 2, 3})}}, "10.1.2.3"},
        ForgeryCase{"ForgedFromOtherPortThenGenuine",
                    {{true, answer({6, 6, 6, 6})}, {false, answer({10, 1, 2, 3})}},
                    "10.1.2.3"},
        ForgeryCase{"OnlyForgedFromOtherPort", {{true, answer({6, 6, 6, 6})}}, std::nullopt},
        ForgeryCase{"WrongIdentifierThenGenuine",
                    {{false, answer({6, 6, 6, 6}, kWrongId)}, {false, answer({10, 1, 2, 3})}},
                    "10.1.2.3"},
        ForgeryCase{"OtherQuestionThenGenuine",
                    {{false, answer({6, 6, 6, 6}, kOtherName)}, {false, answer({10, 1, 2, 3})}},
                    "10.1.2.3"},
        ForgeryCase{"EmptyDatagramThenGenuine",
                    {{false, [](const Bytes&) { return Bytes(); }}, {false, answer({10, 1, 2, 3})}},
                    "10.1.2.3"}),
    [](const testing::TestParamInfo<ForgeryCase>& info) { return info.param.name; });

TEST_F(DnsNetworkTest, IpLiteralIsQueriedAsAName) {
    FakeDnsServer server({{false, answer({10, 7, 7, 7})}});
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(DnsResolver("127.0.0.1", 53).resolve("10.1.2.3"), "10.7.7.7");
    const Bytes query = server.query();
    ASSERT_GE(query.size(), 12u);
    EXPECT_EQ(Bytes(query.begin() + 12, query.end()),
              concat({{2, '1', '0', 1, '1', 1, '2', 1, '3', 0}, kA_IN}));
}

}  // namespace
}  // namespace kvon
