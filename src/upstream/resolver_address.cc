/*
 * Picks the resolver address by scanning a resolv.conf-style file line by line, dropping anything
 * after '#' or ';' first.
 */
#include "upstream/resolver_address.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace kvon {

namespace {

bool isIpv4Literal(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string withoutComment(const std::string& line) {
    const size_t mark = line.find_first_of("#;");
    return mark == std::string::npos ? line : line.substr(0, mark);
}

}  // namespace

std::string defaultResolverAddress(const std::string& resolvConfPath) {
    std::ifstream file(resolvConfPath);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(withoutComment(line));
        std::string keyword, address;
        // Lines with fewer than two words, another keyword or a non-IPv4 address are skipped, and
        // any words after the address are ignored.
        if (words >> keyword >> address && keyword == "nameserver" && isIpv4Literal(address)) {
            return address;
        }
    }
    return kPublicResolverAddress;
}

}  // namespace kvon
