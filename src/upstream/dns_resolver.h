// Name resolution for the whole daemon: one A (or AAAA) query over UDP to
// one recursive resolver, one answer. No system resolver, no hosts file, no
// cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/coding.h"

namespace kvon {

class DnsResolver {
public:
    static constexpr uint16_t kTypeA = 1;
    static constexpr uint16_t kTypeAAAA = 28;
    static constexpr uint16_t kClassIN = 1;
    // A query is answered within this time or not at all.
    static constexpr std::chrono::milliseconds kReplyTimeout{3000};
    // Replies longer than this are cut; we send no EDNS, so a server keeps
    // to it anyway.
    static constexpr size_t kMaxReplyBytes = 512;

    // server: IPv4 dotted quad of the recursive resolver; port: its UDP port.
    DnsResolver(std::string server, uint16_t port);

    // The address of the first usable A (AAAA) record for hostname, or empty
    // when the name cannot be resolved for any reason (the cause is logged).
    // An IP literal is sent as a name like any other.
    std::optional<std::string> resolve(const std::string& hostname) const;
    std::optional<std::string> resolve6(const std::string& hostname) const;

    // The query message: header with recursion desired, one question.
    static Bytes buildQuery(const std::string& hostname, uint16_t qtype, uint16_t id);

    // The address in the first answer record of type qtype with the right
    // data length; empty for a short reply, another identifier, a non-zero
    // response code or no such record. Never reads past the end of response.
    static std::optional<std::string> parseResponse(const Bytes& response, uint16_t id,
                                                    uint16_t qtype);

    // True when reply carries the identifier of query and exactly its
    // question (name compared without regard to ASCII case, type, class).
    // Anything else is not an answer to us, whoever sent it.
    static bool answersQuery(ByteView reply, ByteView query);

    const std::string& server() const { return server_; }
    uint16_t port() const { return port_; }

private:
    std::optional<std::string> lookup(const std::string& hostname, uint16_t qtype,
                                      const char* typeName) const;

    const std::string server_;
    const uint16_t port_;
};

}  // namespace kvon
