/*
 * Resolves a hostname to the text of one IPv4 or IPv6 address by sending a single DNS query over a
 * connected UDP socket to the configured server. lookup builds the query with a random identifier
 * and sends it. awaitAnswer then waits until a datagram passes answersQuery or the one deadline
 * passes, and parseResponse reads the answer records of that reply. buildQuery, parseResponse and
 * answersQuery are static and touch no socket, so each works on byte buffers alone. Each failure
 * path returns an empty result after a debug log line.
 */
#include "upstream/dns_resolver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "core/log.h"
#include "core/net_io.h"
#include "core/unique_fd.h"

namespace kvon {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kQuestionTailBytes = 4;  // QTYPE and QCLASS
constexpr uint16_t kFlagsRecursionDesired = 0x0100;
constexpr uint8_t kResponseCodeMask = 0x0F;
// A length byte with both top bits set starts a two-byte compression pointer, not a label.
constexpr uint8_t kPointerMark = 0xC0;
constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kFixedAnswerFields = 10;  // TYPE, CLASS, TTL, RDLENGTH
// Only a capacity hint; a longer name still grows the buffer.
constexpr size_t kQueryReserve = 512;

// Labels up to the first empty or over-long one; the rest of the name is
// not sent, so a trailing dot changes nothing.
void appendName(Bytes* dst, std::string_view name) {
    size_t pos = 0;
    while (pos < name.size()) {
        const size_t dot = name.find('.', pos);
        const size_t end = dot == std::string_view::npos ? name.size() : dot;
        const size_t length = end - pos;
        // Example: "a..b" sends only the label "a", and a 64-byte label ends the name at that
        // point.
        if (length == 0 || length > kMaxLabelBytes) break;
        PutFixed8(dst, static_cast<uint8_t>(length));
        PutBytes(dst, name.substr(pos, length));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // The zero-length root label closes the name whatever stopped the loop.
    PutFixed8(dst, 0);
}

// Steps over a name without following compression pointers (owner names
// are not needed), so a pointer loop costs nothing. A name cut by the end
// of the reply ends there.
void skipName(ByteReader* reader) {
    uint8_t length = 0;
    while (reader->ReadFixed8(&length) && length != 0) {
        // A pointer has one more byte after the mark byte, and a label has length bytes. Example:
        // length 5 skips 5 bytes and reads the next length, while 0xC0 skips 1 byte and the name
        // ends.
        const uint64_t rest = length >= kPointerMark ? 1 : length;
        if (!reader->Skip(rest)) {
            // Empties the reader, so the caller's next length or Skip check sees no bytes left.
            reader->Skip(reader->remaining());
            return;
        }
        if (length >= kPointerMark) return;
    }
}

std::optional<std::string> addressText(uint16_t qtype, ByteView data) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = qtype == DnsResolver::kTypeA ? AF_INET : AF_INET6;
    // data holds 4 or 16 bytes here, as isUsableRecord checked, matching what inet_ntop reads for
    // the family.
    if (!::inet_ntop(family, data.data(), text, sizeof(text))) return std::nullopt;
    return std::string(text);
}

// A record of another type, such as an alias, or an address of the wrong length is passed over,
// not treated as an error.
bool isUsableRecord(uint16_t type, uint16_t qtype, size_t length) {
    if (type != qtype) return false;
    return (qtype == DnsResolver::kTypeA && length == 4) ||
           (qtype == DnsResolver::kTypeAAAA && length == 16);
}

// Label length bytes are at most 63, below 'A', so only letters inside labels are folded.
uint8_t foldAsciiCase(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// A fresh random_device per lookup; if it throws, the lookup is abandoned instead of sending a
// fixed identifier.
std::optional<uint16_t> drawQueryId() {
    try {
        std::random_device source;
        return static_cast<uint16_t>(source() & 0xFFFF);
    } catch (const std::exception& e) {
        logDebug("DNS", fmt::format("No random source for the query identifier: {}", e.what()));
        return std::nullopt;
    }
}

std::string failureText(IoStatus status) {
    // A timeout carries no errno of its own, so its status name is used; other failures report
    // errno.
    if (status == IoStatus::TimedOut) return toString(status);
    return std::strerror(errno);
}

// Datagrams until one answers the query or the deadline passes. Anything
// else (another identifier, another question, an empty datagram) is dropped
// without ending the wait, so one forged packet cannot cut a lookup short;
// the deadline is checked on every pass, so a flood cannot extend it.
std::optional<Bytes> awaitAnswer(int fd, const Bytes& query, const std::string& hostname,
                                 Deadline deadline) {
    Bytes buffer(DnsResolver::kMaxReplyBytes);
    while (Clock::now() < deadline) {
        IoStatus status;
        const ptrdiff_t received = readSome(fd, buffer, deadline, &status);
        // A read error or timeout ends the wait at once.
        if (received < 0) return std::nullopt;
        const ByteView reply(buffer.data(), static_cast<size_t>(received));
        if (DnsResolver::answersQuery(reply, query)) return Bytes(reply.begin(), reply.end());
        logDebug("DNS", fmt::format("Ignoring a datagram that does not answer the query for {}",
                                    hostname));
    }
    return std::nullopt;
}

}  // namespace

DnsResolver::DnsResolver(std::string server, uint16_t port)
    : server_(std::move(server)), port_(port) {}

std::optional<std::string> DnsResolver::resolve(const std::string& hostname) const {
    return lookup(hostname, kTypeA, "A");
}

std::optional<std::string> DnsResolver::resolve6(const std::string& hostname) const {
    return lookup(hostname, kTypeAAAA, "AAAA");
}

std::optional<std::string> DnsResolver::lookup(const std::string& hostname, uint16_t qtype,
                                               const char* typeName) const {
    logDebug("DNS",
             fmt::format("Querying {}:{} for {} record: {}", server_, port_, typeName, hostname));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    // Only an IPv4 literal is accepted as server; anything else fails here, before a socket is
    // opened.
    if (::inet_pton(AF_INET, server_.c_str(), &address.sin_addr) != 1) {
        logDebug("DNS", fmt::format("Invalid resolver address: {}", server_));
        return std::nullopt;
    }
    // The identifier is checked twice: answersQuery reads it from the query bytes, and
    // parseResponse gets it directly.
    const std::optional<uint16_t> id = drawQueryId();
    if (!id) return std::nullopt;
    const Bytes query = buildQuery(hostname, qtype, *id);

    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        logDebug("DNS", "Failed to create UDP socket");
        return std::nullopt;
    }
    // A connected socket only receives datagrams from the server's address
    // and port; the kernel drops the rest.
    const Deadline deadline = deadlineAfter(kReplyTimeout);
    IoStatus sent = IoStatus::Error;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        sent = writeAll(fd.get(), query, deadline);
    }
    if (sent != IoStatus::Ok) {
        logDebug("DNS", fmt::format("Failed to send query: {}", failureText(sent)));
        return std::nullopt;
    }
    const std::optional<Bytes> reply = awaitAnswer(fd.get(), query, hostname, deadline);
    // The reply is already copied out, so the socket can close before parsing.
    fd.reset();
    if (!reply) {
        logDebug("DNS", fmt::format("Query failed for {}: timeout", hostname));
        return std::nullopt;
    }
    // parseResponse also rejects a non-zero response code, which answersQuery never looks at.
    std::optional<std::string> result = parseResponse(*reply, *id, qtype);
    if (result) {
        logDebug("DNS", fmt::format("Resolved {} -> {}", hostname, *result));
    } else {
        logDebug("DNS", fmt::format("No {} record found for {}", typeName, hostname));
    }
    return result;
}

// Example: "ab.c" with type A gives 12 header bytes, then 02 'a' 'b' 01 'c' 00, then type and
// class: 22 bytes.
Bytes DnsResolver::buildQuery(const std::string& hostname, uint16_t qtype, uint16_t id) {
    Bytes query;
    query.reserve(kQueryReserve);
    PutFixed16BE(&query, id);
    PutFixed16BE(&query, kFlagsRecursionDesired);
    PutFixed16BE(&query, 1);  // QDCOUNT
    PutFixed16BE(&query, 0);  // ANCOUNT
    PutFixed16BE(&query, 0);  // NSCOUNT
    PutFixed16BE(&query, 0);  // ARCOUNT
    appendName(&query, hostname);
    PutFixed16BE(&query, qtype);
    PutFixed16BE(&query, kClassIN);
    return query;
}

std::optional<std::string> DnsResolver::parseResponse(const Bytes& response, uint16_t id,
                                                      uint16_t qtype) {
    ByteReader reader(response);
    uint16_t replyId = 0, flags = 0, questions = 0, answers = 0;
    // The final Skip passes NSCOUNT and ARCOUNT, which are not used.
    if (!reader.ReadFixed16BE(&replyId) || !reader.ReadFixed16BE(&flags) ||
        !reader.ReadFixed16BE(&questions) || !reader.ReadFixed16BE(&answers) ||
        !reader.Skip(4)) {
        return std::nullopt;
    }
    // The low four bits of the flags are the response code, and any value other than 0 counts as
    // failure.
    if (replyId != id || (flags & kResponseCodeMask) != 0) return std::nullopt;
    logDebug("DNS", fmt::format("Received response: {} answer(s)", answers));
    if (answers == 0) return std::nullopt;

    // Questions are stepped over, not compared; lookup only passes replies whose question
    // answersQuery already matched.
    for (uint16_t i = 0; i < questions; ++i) {
        skipName(&reader);
        if (!reader.Skip(kQuestionTailBytes)) return std::nullopt;
    }
    for (uint16_t i = 0; i < answers; ++i) {
        if (reader.empty()) return std::nullopt;
        skipName(&reader);
        // Checking the ten fixed bytes first keeps the unchecked reads below within the reply.
        if (reader.remaining() < kFixedAnswerFields) return std::nullopt;
        uint16_t type = 0, dataLength = 0;
        reader.ReadFixed16BE(&type);
        reader.Skip(6);  // CLASS and TTL
        reader.ReadFixed16BE(&dataLength);
        ByteView data;
        // A RDLENGTH that runs past the end of the reply fails here.
        if (!reader.ReadBytes(dataLength, &data)) return std::nullopt;
        // The first usable record wins, and later records are never read.
        if (isUsableRecord(type, qtype, data.size())) return addressText(qtype, data);
    }
    return std::nullopt;
}

bool DnsResolver::answersQuery(ByteView reply, ByteView query) {
    // The shortest query is a header, a root name byte and the tail: 12 + 1 + 4 = 17 bytes.
    if (query.size() < kHeaderBytes + 1 + kQuestionTailBytes) return false;
    // The echoed question sits right after the reply's header, so a reply shorter than the query
    // cannot hold it; this also keeps the subspan below in bounds.
    if (reply.size() < query.size()) return false;
    ByteReader header(reply);
    uint16_t replyId = 0, queryId = 0, flags = 0, questions = 0;
    ByteReader queryHeader(query);
    queryHeader.ReadFixed16BE(&queryId);
    header.ReadFixed16BE(&replyId);
    header.ReadFixed16BE(&flags);
    header.ReadFixed16BE(&questions);
    // Exactly one question, as the query sent, so the bytes after the header are that question.
    if (replyId != queryId || questions != 1) return false;

    const ByteView asked = query.subspan(kHeaderBytes);
    // Example: an asked name 03 'w' 'w' 'w' 00 matches an echoed 03 'W' 'W' 'W' 00, but the type
    // and class after it must match exactly.
    const ByteView echoed = reply.subspan(kHeaderBytes, asked.size());
    const size_t nameBytes = asked.size() - kQuestionTailBytes;
    const bool sameName =
        std::equal(asked.begin(), asked.begin() + nameBytes, echoed.begin(),
                   [](uint8_t a, uint8_t b) { return foldAsciiCase(a) == foldAsciiCase(b); });
    return sameName &&
           std::equal(asked.begin() + nameBytes, asked.end(), echoed.begin() + nameBytes);
}

}  // namespace kvon
