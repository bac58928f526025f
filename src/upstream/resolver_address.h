// Which recursive resolver the daemon asks.
#pragma once

#include <cstdint>
#include <string>

namespace kvon {

// Used when the host names no IPv4 resolver of its own.
inline constexpr const char* kPublicResolverAddress = "1.1.1.1";
inline constexpr uint16_t kResolverPort = 53;

// The first "nameserver" line of a resolv.conf-style file whose address is
// IPv4 (IPv6 entries are passed over: queries travel over IPv4 UDP), or
// kPublicResolverAddress when the file is missing or names none.
std::string defaultResolverAddress(const std::string& resolvConfPath = "/etc/resolv.conf");

}  // namespace kvon
