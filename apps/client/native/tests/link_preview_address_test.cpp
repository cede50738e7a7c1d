/*
 * Checks which addresses a link preview may connect to, from a single address up to a whole name
 * lookup. One table of address texts with expected verdicts drives the block check, and a second
 * test walks the ranges behind that check against the same table, so a range added without a case
 * fails. The later tests build on those verdicts: parsing and socket addresses first, then the
 * check made on connecting, then name resolution, with a stub resolver and with the real one. The
 * last test pins the default ports and time limits.
 */
#include "link_preview/address.h"
#include "link_preview/fetch.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

using namespace link_preview;

namespace {

// One row of the table: an address text and the verdict is_blocked_ip must give. The text has to
// be one parse_ip accepts, since the range test further down dereferences the parsed result
// without testing it.
struct IpCase {
    const char* address;
    // True where a connection must be refused, false for public addresses and for the neighbours
    // just outside a block.
    bool blocked;
};

// Row by row through the IANA special-purpose registries: the first and
// last address of each block, its neighbours outside, and the forms that
// carry an IPv4 address.
const IpCase kCases[] = {
    // 0.0.0.0/8, 0.0.0.0/32
    {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
    // 10.0.0.0/8
    {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
    // 100.64.0.0/10
    {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
    // 127.0.0.0/8
    {"126.255.255.255", false}, {"127.0.0.1", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
    // 169.254.0.0/16
    {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
    // 172.16.0.0/12
    {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
    // 192.0.0.0/24 and the assignments inside: 192.0.0.0/29, .8, .9, .10, .170, .171
    {"191.255.255.255", false}, {"192.0.0.0", true}, {"192.0.0.7", true}, {"192.0.0.8", true},
    {"192.0.0.9", true}, {"192.0.0.10", true}, {"192.0.0.170", true}, {"192.0.0.171", true},
    {"192.0.0.255", true}, {"192.0.1.0", false},
    // 192.0.2.0/24
    {"192.0.2.0", true}, {"192.0.2.255", true}, {"192.0.3.0", false},
    // 192.31.196.0/24 (AS112-v4)
    {"192.31.195.255", false}, {"192.31.196.0", true}, {"192.31.196.255", true}, {"192.31.197.0", false},
    // 192.52.193.0/24 (AMT)
    {"192.52.192.255", false}, {"192.52.193.0", true}, {"192.52.193.255", true}, {"192.52.194.0", false},
    // 192.88.99.0/24 (6to4 relay anycast)
    {"192.88.98.255", false}, {"192.88.99.0", true}, {"192.88.99.2", true}, {"192.88.99.255", true},
    {"192.88.100.0", false},
    // 192.168.0.0/16
    {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
    // 192.175.48.0/24 (direct delegation AS112)
    {"192.175.47.255", false}, {"192.175.48.0", true}, {"192.175.48.255", true}, {"192.175.49.0", false},
    // 198.18.0.0/15 and 198.51.100.0/24
    {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.18.0.1", true}, {"198.19.255.255", true},
    {"198.20.0.0", false}, {"198.51.99.255", false}, {"198.51.100.0", true}, {"198.51.100.255", true},
    {"198.51.101.0", false},
    // 203.0.113.0/24
    {"203.0.112.255", false}, {"203.0.113.0", true}, {"203.0.113.255", true}, {"203.0.114.0", false},
    // 224.0.0.0/4 multicast, 240.0.0.0/4 reserved, 255.255.255.255
    {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true}, {"240.0.0.0", true},
    {"255.255.255.254", true}, {"255.255.255.255", true},
    // public
    {"8.8.8.8", false}, {"1.1.1.1", false}, {"93.184.216.34", false},

    // ::/128, ::1/128 and the deprecated IPv4-compatible ::/96, whatever it carries
    {"::", true}, {"::1", true}, {"::2", true}, {"::7f00:1", true}, {"::808:808", true}, {"::ffff:ffff", true},
    // IPv4-mapped ::ffff:0:0/96, whatever it carries
    {"::ffff:0:0", true}, {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", true},
    {"::ffff:ffff:ffff", true},
    // IPv4-translated ::ffff:0:0:0/96, whatever it carries
    {"::ffff:0:0:0", true}, {"::ffff:0:a00:1", true}, {"::ffff:0:808:808", true}, {"::ffff:0:ffff:ffff", true},
    // none of these forms: segment 5 neither 0 nor ffff, segment 4 neither 0 nor ffff
    {"::fffe:a00:1", false}, {"::1:0:a00:1", false}, {"::1:0:0:0", false},
    // NAT64 64:ff9b::/96, by the IPv4 address it carries
    {"64:ff9b::", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::c0a8:1", true}, {"64:ff9b::7f00:1", true},
    {"64:ff9b::c000:209", true}, {"64:ff9b::ffff:ffff", true}, {"64:ff9b::808:808", false},
    {"64:ff9b::5db8:d822", false}, {"64:ff9b::1:0:0", false},
    // 64:ff9b:1::/48
    {"64:ff9b:1::", true}, {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true}, {"64:ff9b:2::", false},
    // 100::/64 discard-only and 100:0:0:1::/64 dummy
    {"100::", true}, {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", true}, {"100:0:0:2::", false},
    // 2001::/23 and every assignment inside, Teredo (2001::/32) with what it carries
    {"2001::", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true}, {"2001:0:a00:1::1", true},
    {"2001:0:808:808::3f57:fefe", true}, {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:1::1", true}, {"2001:1::2", true}, {"2001:1::3", true}, {"2001:1::4", true},
    {"2001:2::", true}, {"2001:2:0:ffff::1", true}, {"2001:3::1", true}, {"2001:3:ffff::1", true},
    {"2001:4:112::1", true}, {"2001:4:113::1", true}, {"2001:10::1", true}, {"2001:1f:ffff::1", true},
    {"2001:20::1", true}, {"2001:2f:ffff::1", true}, {"2001:30::1", true}, {"2001:3f:ffff::1", true},
    {"2001:40::1", true}, {"2001:1ff:ffff::1", true}, {"2001:200::1", false}, {"2000:ffff::1", false},
    // 2001:db8::/32
    {"2001:db7:ffff::1", false}, {"2001:db8::", true}, {"2001:db8:ffff:ffff::1", true}, {"2001:db9::", false},
    // 6to4 2002::/16, by the IPv4 address it carries
    {"2002::", true}, {"2002:c0a8:101::", true}, {"2002:7f00:1::", true}, {"2002:a00:1:ffff::1", true},
    {"2002:c000:209::", true}, {"2002:ffff:ffff::", true}, {"2002:808:808::", false}, {"2003::", false},
    // 2620:4f:8000::/48 (direct delegation AS112)
    {"2620:4f:7fff:ffff::1", false}, {"2620:4f:8000::", true}, {"2620:4f:8000:ffff::1", true},
    {"2620:4f:8001::", false},
    // 3fff::/20 documentation and 5f00::/16 SRv6
    {"3ffe:ffff::1", false}, {"3fff::1", true}, {"3fff:fff::1", true}, {"3fff:1000::", false},
    {"5eff:ffff::1", false}, {"5f00::1", true}, {"5f00:ffff::1", true}, {"5f01::", false},
    // unique local fc00::/7
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fc00::", true}, {"fdff:ffff::1", true},
    // link-local fe80::/10 and site-local fec0::/10
    {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fe80::", true}, {"febf::1", true},
    {"fec0::", true}, {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    // multicast ff00::/8
    {"ff00::", true}, {"ff02::1", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    // public
    {"2606:4700:4700::1111", false}, {"2a00:1450:4001::1", false}, {"2400:cb00::1", false},
};

// A row that does not parse ends the test at once, because there is no address to judge. A wrong
// verdict is only recorded, so one run lists all the rows that disagree.
TEST(LinkPreviewAddress, IsBlockedIpTable) {
    for (const auto& c : kCases) {
        auto ip = parse_ip(c.address);
        ASSERT_TRUE(ip) << c.address;
        EXPECT_EQ(is_blocked_ip(*ip), c.blocked) << c.address;
    }
}

// Every row of the table has its cases above, and a refused row refuses
// its whole block, first address to last.
TEST(LinkPreviewAddress, EveryRowOfTheTableIsTested) {
    // Starts from the ranges rather than the cases, the opposite direction to the table test, so
    // that a row added to special_ranges() needs a case in kCases before this passes.
    for (const auto& row : special_ranges()) {
        const std::string name = ip_text(row.base) + "/" + std::to_string(row.bits) + " (" + row.what + ")";
        bool covered = false;
        // One case inside the row is enough. Once covered is true the short circuit skips the
        // remaining lookups. This shows only that a case falls in the block, not that both of its
        // edges are listed.
        for (const auto& c : kCases) covered = covered || in_special_range(*parse_ip(c.address), row);
        EXPECT_TRUE(covered) << name << " has no case";
        // Only rows that refuse their whole block can be checked by their two ends. A block judged
        // by the IPv4 address it carries has mixed verdicts: 64:ff9b::a00:1 is refused while
        // 64:ff9b::808:808 is not. Such rows still need a case, which is why the coverage check
        // comes first.
        if (row.rule != SpecialRange::Refused) continue;
        IpAddress last = row.base;
        // The prefix length counts from the top of the address, so the number of host bits left to
        // fill depends on the family.
        const int width = row.base.v6 ? 128 : 32;
        for (int bit = row.bits; bit < width; ++bit) last.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_TRUE(is_blocked_ip(row.base)) << name;
        EXPECT_TRUE(is_blocked_ip(last)) << name << ": " << ip_text(last);
    }
}

// Host names, the bracketed form used in URLs, short IPv4 forms and octets above 255 all give no
// address. The accepted texts are written back with ip_text to check the bytes that were read.
TEST(LinkPreviewAddress, ParseIpAcceptsOnlyAddressTexts) {
    EXPECT_FALSE(parse_ip(""));
    EXPECT_FALSE(parse_ip("localhost"));
    EXPECT_FALSE(parse_ip("[::1]"));
    EXPECT_FALSE(parse_ip("1.2.3"));
    EXPECT_FALSE(parse_ip("256.0.0.1"));
    auto v4 = parse_ip("192.0.2.7");
    ASSERT_TRUE(v4);
    EXPECT_FALSE(v4->v6);
    EXPECT_EQ(ip_text(*v4), "192.0.2.7");
    // Upper-case digits and written-out zero groups are accepted on input, but ip_text gives one
    // lower-case, shortened form, so two spellings of an address print alike.
    auto v6 = parse_ip("2001:DB8:0:0::1");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->v6);
    EXPECT_EQ(ip_text(*v6), "2001:db8::1");
}

TEST(LinkPreviewAddress, SockaddrGivesTheAddress) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7f000001);
    EXPECT_EQ(ip_of_sockaddr(reinterpret_cast<sockaddr*>(&in)), parse_ip("127.0.0.1"));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(ip_of_sockaddr(reinterpret_cast<sockaddr*>(&in6)), parse_ip("::1"));
    // A family that carries no IP address must give no result, instead of having its bytes read as
    // one.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(ip_of_sockaddr(&other));
}

// The check on every socket the HTTP client opens: only vetted addresses,
// and never a blocked one even if it was somehow vetted.
TEST(LinkPreviewAddress, ConnectAllowedOnlyToVettedPublicAddresses) {
    const auto& policy = default_fetch_options().policy;
    std::vector<IpAddress> vetted = {*parse_ip("93.184.216.34"), *parse_ip("2606:2800:220:1::1"),
                                     *parse_ip("10.0.0.1")};
    EXPECT_TRUE(connect_allowed(*parse_ip("93.184.216.34"), vetted, policy));
    EXPECT_TRUE(connect_allowed(*parse_ip("2606:2800:220:1::1"), vetted, policy));
    // One away from a vetted address, so the match has to be on the whole address and not on a
    // prefix.
    EXPECT_FALSE(connect_allowed(*parse_ip("93.184.216.35"), vetted, policy));
    // The IPv4-mapped spelling of a vetted address does not pass as that address, and the table
    // above refuses the mapped block whatever it carries.
    EXPECT_FALSE(connect_allowed(*parse_ip("::ffff:93.184.216.34"), vetted, policy));
    EXPECT_FALSE(connect_allowed(*parse_ip("10.0.0.1"), vetted, policy));
    // With nothing vetted there is nothing to match, and loopback is a blocked address as well.
    EXPECT_FALSE(connect_allowed(*parse_ip("127.0.0.1"), {}, policy));
}

TEST(LinkPreviewAddress, ResolvePublicRefusesAnyBlockedAddress) {
    // A copy, so that replacing the resolver here leaves the shared defaults as they are for the
    // other tests.
    FetchOptions o = default_fetch_options();
    // Answers by host name alone and ignores the port and the time limit, so the outcomes below do
    // not depend on the network.
    o.policy.resolve = [](const std::string& host, unsigned, std::chrono::milliseconds) -> Result<std::vector<IpAddress>> {
        if (host == "public.test") return std::vector<IpAddress>{*parse_ip("93.184.216.34"), *parse_ip("2606:2800::1")};
        // A public address beside a private one: the whole host is refused, rather than the
        // private address being dropped and the other used.
        if (host == "mixed.test") return std::vector<IpAddress>{*parse_ip("93.184.216.34"), *parse_ip("192.168.1.1")};
        // A lookup that succeeds with no addresses is an error of its own, with a different text
        // from a failed lookup.
        if (host == "empty.test") return std::vector<IpAddress>{};
        // This text must come through to the caller behind the "dns failed: " prefix.
        return fail("Name or service not known");
    };
    auto ok = resolve_public("public.test", 443, o);
    ASSERT_TRUE(ok);
    // Both families are kept in the answer.
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_EQ(resolve_public("mixed.test", 443, o).error(), "blocked address");
    EXPECT_EQ(resolve_public("empty.test", 443, o).error(), "host did not resolve");
    EXPECT_EQ(resolve_public("nowhere.test", 443, o).error(), "dns failed: Name or service not known");
}

// The real resolver and the real policy: localhost is this machine.
TEST(LinkPreviewAddress, ResolvePublicRefusesLocalhost) {
    // Called without options, so the defaults apply. The machine running the test must resolve
    // localhost, otherwise the error would be a lookup failure and not this text.
    EXPECT_EQ(resolve_public("localhost", 80).error(), "blocked address");
}

TEST(LinkPreviewAddress, SystemResolverGivesUpAfterItsTimeout) {
    // A zero time-out cannot be met by any lookup, cached or not.
    auto r = system_resolve("localhost", 80, std::chrono::milliseconds(0));
    // A lookup that did return a result is skipped, not failed, as that depends on the machine and
    // its timing. Only an error is compared with the time-out text.
    if (r) GTEST_SKIP() << "the lookup finished at once";
    EXPECT_EQ(r.error(), "name resolution timed out");
}

// A change to a default has to be repeated here. The durations compare by length of time, whatever
// unit each field is declared in.
TEST(LinkPreviewAddress, DefaultsAreTheProductionLimits) {
    const auto& o = default_fetch_options();
    // Compares the whole list, so an added port or a different order fails too.
    EXPECT_EQ(o.policy.ports, (std::vector<unsigned>{80, 443}));
    EXPECT_EQ(o.timeouts.dns, std::chrono::seconds(5));
    EXPECT_EQ(o.timeouts.connect, std::chrono::seconds(5));
    EXPECT_EQ(o.timeouts.hop, std::chrono::seconds(10));
    EXPECT_EQ(o.timeouts.low_speed_bytes, 1024);
    EXPECT_EQ(o.timeouts.low_speed_time, std::chrono::seconds(5));
}

}  // namespace
