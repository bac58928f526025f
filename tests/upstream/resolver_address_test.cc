/*
 * Tests for defaultResolverAddress, which reads a resolv.conf-style file and returns the address
 * from the first "nameserver" line that holds a valid IPv4 literal. Comment lines, IPv6 addresses,
 * invalid octets, a bare keyword, an empty file and a missing file all lead to
 * kPublicResolverAddress instead.
 */
#include "upstream/resolver_address.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kvon {
namespace {

struct ResolvConfCase {
    std::string name;
    std::string contents;
    std::string expected;
};

void PrintTo(const ResolvConfCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolvConfTable : public testing::TestWithParam<ResolvConfCase> {};

TEST_P(ResolvConfTable, PicksTheFirstIpv4Nameserver) {
    test::TempDir dir;
    // Each case writes its own file into a fresh temporary directory, so the host's resolver
    // settings never take part.
    test::writeFile(dir.file("resolv.conf"), GetParam().contents);
    EXPECT_EQ(defaultResolverAddress(dir.file("resolv.conf")), GetParam().expected);
}

// Lines starting with '#' or ';' are skipped, a trailing comment after the address is ignored,
// tabs count as separators, and an octet of 300 makes the line invalid rather than being
// truncated.
INSTANTIATE_TEST_SUITE_P(
    Files, ResolvConfTable,
    testing::Values(
        ResolvConfCase{"Single", "nameserver 10.0.0.1\n", "10.0.0.1"},
        ResolvConfCase{"FirstOfSeveral", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", "10.0.0.1"},
        ResolvConfCase{"SkipsCommentsAndIpv6",
                       "# nameserver 1.2.3.4\n; nameserver 1.2.3.5\nsearch lan\n"
                       "nameserver fe80::1\nnameserver 192.168.1.1 # home router\n",
                       "192.168.1.1"},
        ResolvConfCase{"TabsAndNoFinalLineFeed", "\tnameserver\t10.1.1.1", "10.1.1.1"},
        ResolvConfCase{"InvalidAddress", "nameserver 300.1.1.1\n", kPublicResolverAddress},
        ResolvConfCase{"KeywordAlone", "nameserver\n", kPublicResolverAddress},
        ResolvConfCase{"OnlyIpv6", "nameserver ::1\n", kPublicResolverAddress},
        ResolvConfCase{"Empty", "", kPublicResolverAddress}),
    [](const testing::TestParamInfo<ResolvConfCase>& info) { return info.param.name; });

TEST(ResolverAddress, MissingFileFallsBackToThePublicResolver) {
    test::TempDir dir;
    EXPECT_EQ(defaultResolverAddress(dir.file("absent")), kPublicResolverAddress);
}

TEST(ResolverAddress, FallbackIsAnIpv4Literal) {
    // The fallback must be an IPv4 literal so that it can be used without a lookup, and the port
    // is the standard DNS port.
    EXPECT_EQ(std::string(kPublicResolverAddress), "1.1.1.1");
    EXPECT_EQ(kResolverPort, 53);
}

}  // namespace
}  // namespace kvon
