/*
 * Checks parse_socket_address against a table of texts, one test for each row. A row that should
 * parse carries the family, the address bytes and the port to expect; a row that should fail
 * carries only its text. Both kinds run through one test body, which compares whether there is a
 * result before it looks inside it.
 */
#include "platform/socket_address.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace kiv {
namespace {

struct AddressCase {
    const char* name;
    std::string text;
    bool valid;
    bool is_ipv6 = false;
    // In network order, filled from the front: {0xfe, 0x80} stands for fe80:: and leaves the other
    // fourteen bytes zero. An IPv4 address uses the first four, so comparing the whole array also
    // checks that the last twelve are zero.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
};

class ParseSocketAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseSocketAddress, ParsesLiteralAddressesOnly) {
    const auto address = parse_socket_address(GetParam().text);
    ASSERT_EQ(address.has_value(), GetParam().valid);
    // A rejected text has no address to compare, and its row leaves the expected fields at their
    // defaults.
    if (!address) return;
    EXPECT_EQ(address->is_ipv6, GetParam().is_ipv6);
    EXPECT_EQ(address->bytes, GetParam().bytes);
    EXPECT_EQ(address->port, GetParam().port);
}

// The port limit is tested on both sides: 65535 parses, while 65536, which would wrap to 0 in
// sixteen bits, is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSocketAddress,
    ::testing::Values(
        AddressCase{"Ipv4", "127.0.0.1:5000", true, false, {127, 0, 0, 1}, 5000},
        AddressCase{"Ipv4Extremes", "255.255.255.255:65535", true, false, {255, 255, 255, 255}, 65535},
        AddressCase{"Ipv4PortZero", "0.0.0.0:0", true, false, {}, 0},
        AddressCase{"Ipv6Loopback", "[::1]:80", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80},
        AddressCase{"Ipv6Full", "[2001:db8:0:0:1:0:0:ff]:1", true, true,
                    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xff}, 1},
        AddressCase{"Ipv6Unspecified", "[::]:9", true, true, {}, 9},
        AddressCase{"Ipv6MappedIpv4", "[::ffff:10.0.0.1]:7", true, true,
                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 7},
        AddressCase{"Ipv6Leading", "[fe80::]:7", true, true, {0xfe, 0x80}, 7},
        AddressCase{"HostName", "localhost:5000", false},
        AddressCase{"NoPort", "127.0.0.1", false},
        AddressCase{"EmptyPort", "127.0.0.1:", false},
        AddressCase{"PortTooLarge", "127.0.0.1:65536", false},
        AddressCase{"SignedPort", "127.0.0.1:+80", false},
        AddressCase{"ThreeParts", "127.0.1:80", false},
        AddressCase{"FiveParts", "1.2.3.4.5:80", false},
        AddressCase{"OctetTooLarge", "256.0.0.1:80", false},
        AddressCase{"LeadingZero", "010.0.0.1:80", false},
        AddressCase{"Ipv6WithoutBrackets", "::1:80", false},
        AddressCase{"Ipv6TwoGaps", "[1::2::3]:80", false},
        AddressCase{"Ipv6TooManyGroups", "[1:2:3:4:5:6:7:8:9]:80", false},
        AddressCase{"Ipv6GapWithEightGroups", "[1:2:3:4::5:6:7:8]:80", false},
        AddressCase{"Ipv6LongGroup", "[12345::]:80", false},
        AddressCase{"Ipv6Zone", "[fe80::1%eth0]:80", false},
        AddressCase{"Empty", "", false},
        AddressCase{"Spaces", " 127.0.0.1:80", false}),
    testing::CaseName());

}  // namespace
}  // namespace kiv
