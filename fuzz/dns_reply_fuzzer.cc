// DNS replies as the resolver receives them from the network, and the
// queries it builds from host names a peer chose.
//
// Input: one control byte (bit 0: AAAA instead of A; bit 1: a query
// identifier other than the reply's; bit 2: the rest is a host name rather
// than a reply), then the reply or the name.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "upstream/dns_resolver.h"

using namespace kvon;

namespace {

constexpr size_t kHeaderBytes = 12;
const std::string kAskedName = "fuzz.example";

uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

uint16_t idOf(const Bytes& message) {
    return message.size() < 2 ? 0 : static_cast<uint16_t>(message[0] << 8 | message[1]);
}

// The reply carries the query's identifier, one question, and that question
// again (name without regard to ASCII case).
bool answersByHand(const Bytes& reply, const Bytes& query) {
    if (reply.size() < query.size()) return false;
    if (idOf(reply) != idOf(query) || reply[4] != 0 || reply[5] != 1) return false;
    const size_t nameEnd = query.size() - 4;
    for (size_t i = kHeaderBytes; i < nameEnd; ++i) {
        if (fold(reply[i]) != fold(query[i])) return false;
    }
    return std::equal(query.begin() + nameEnd, query.end(), reply.begin() + nameEnd);
}

void checkReply(const Bytes& reply, uint16_t qtype, bool otherId) {
    const uint16_t id = static_cast<uint16_t>(idOf(reply) ^ (otherId ? 0x5A5A : 0));
    const std::optional<std::string> address = DnsResolver::parseResponse(reply, id, qtype);
    if (address) {
        FUZZ_CHECK(!otherId && reply.size() >= kHeaderBytes && (reply[3] & 0x0F) == 0,
                   "an address from a reply that should have been refused");
        // The text is a valid address of the asked family, taken from the reply.
        uint8_t raw[16];
        const int family = qtype == DnsResolver::kTypeA ? AF_INET : AF_INET6;
        FUZZ_CHECK(::inet_pton(family, address->c_str(), raw) == 1, *address);
        const size_t width = family == AF_INET ? 4 : 16;
        FUZZ_CHECK(std::search(reply.begin(), reply.end(), raw, raw + width) != reply.end(),
                   "address bytes not in the reply");
    }
    const Bytes query = DnsResolver::buildQuery(kAskedName, qtype, id);
    FUZZ_CHECK(DnsResolver::answersQuery(reply, query) == answersByHand(reply, query),
               "answersQuery disagrees");
}

// A query for any name is well formed: labels of 1 to 63 bytes, ended by
// the root, then type and class; it answers itself and holds no address.
void checkName(const std::string& name, uint16_t qtype) {
    const Bytes query = DnsResolver::buildQuery(name, qtype, 0x1234);
    ByteReader in(query);
    FUZZ_CHECK(in.Skip(kHeaderBytes), "header");
    uint8_t length = 0;
    while (in.ReadFixed8(&length) && length != 0) {
        FUZZ_CHECK(length <= 63 && in.Skip(length), "label");
    }
    FUZZ_CHECK(length == 0 && in.remaining() == 4, "name end, type and class");
    FUZZ_CHECK(DnsResolver::answersQuery(query, query), "a query does not answer itself");
    FUZZ_CHECK(!DnsResolver::parseResponse(query, 0x1234, qtype), "a query holds an address");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const uint16_t qtype = control & 1 ? DnsResolver::kTypeAAAA : DnsResolver::kTypeA;
    if (control & 4) {
        checkName(fuzz::textOf(data + 1, size - 1), qtype);
    } else {
        checkReply(fuzz::bytesOf(data + 1, size - 1), qtype, control & 2);
    }
    return 0;
}
