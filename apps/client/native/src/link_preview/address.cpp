/*
 * Brings address text and socket addresses into one byte form and decides from a table of prefixes
 * whether the link-preview fetcher must refuse them. parse_ip and ip_of_sockaddr both produce an
 * IpAddress in network byte order, which is what lets in_range compare prefixes byte by byte.
 * is_blocked_ip tests an address against the rows of special_ranges and, for a translated IPv6
 * address, starts again with the IPv4 address inside it. The table is built once through parse_ip
 * and is constant afterwards.
 */
#include "link_preview/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace link_preview {

// Tries IPv4 first, then IPv6. inet_pton takes just the full four-part decimal form for IPv4, so a
// short form like 127.1 is not an address here.
std::optional<IpAddress> parse_ip(std::string_view text) {
    // The strict bound leaves room for the terminating zero: a string_view need not end in one,
    // while inet_pton needs it.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    IpAddress ip;
    if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
    // Clears anything the failed IPv4 attempt may have written before the same bytes are used for
    // IPv6.
    ip.bytes = {};
    if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
    // Large enough for the longest text of either family, and zeroed, so a failed conversion would
    // give an empty string.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
    return buf;
}

// No length is passed, so the caller must point at a complete sockaddr_in or sockaddr_in6 matching
// the family. Port and scope are dropped.
std::optional<IpAddress> ip_of_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        // Copied rather than cast, because a sockaddr pointer does not promise the alignment or
        // the type of the larger structure.
        std::memcpy(&in, sa, sizeof in);
        // sin_addr is already in network order, so bytes[0] is the first part of the dotted form,
        // as it is after parse_ip.
        std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

namespace {

// Meant for the literals of the table below: dereferencing an empty optional is undefined
// behaviour, so a prefix added there has to be one that parse_ip accepts.
IpAddress must_parse(const char* text) { return *parse_ip(text); }

bool in_range(const IpAddress& ip, const IpAddress& base, int bits) {
    if (ip.v6 != base.v6) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(ip.bytes.data(), base.bytes.data(), full) != 0) return false;
    // Also a bounds guard: for a /128 row full is 16, and bytes[16] would lie past the end of the
    // array.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

// The result keeps v6 false and its unused bytes zero, so it equals the same address read by
// parse_ip. The offset may be at most 12, or the copy would run past the 16 bytes.
IpAddress v4_at(const IpAddress& ip, int offset) {
    IpAddress v4;
    std::memcpy(v4.bytes.data(), ip.bytes.data() + offset, 4);
    return v4;
}

}  // namespace

// Rows may overlap and their order does not change the verdict, because in is_blocked_ip a
// matching refused row wins over a translation row wherever it stands.
const std::vector<SpecialRange>& special_ranges() {
    using enum SpecialRange::Rule;
    // The IANA IPv4 and IPv6 special-purpose address registries, every row
    // (also those marked globally reachable: anycast relays and AS112
    // servers hold no pages), with multicast and the deprecated forms
    // beside them. Only the two translation prefixes through which ordinary
    // public hosts are reached are judged by the IPv4 address they carry.
    static const std::vector<SpecialRange> table = [] {
        // Prefixes are written as text and converted below. v4_offset counts bytes and is read
        // just for ByIpv4 rows; the zero in the others has no meaning.
        const struct {
            const char* prefix;
            int bits;
            SpecialRange::Rule rule;
            int v4_offset;
            const char* what;
        } rows[] = {
            {"0.0.0.0", 8, Refused, 0, "this network"},
            {"0.0.0.0", 32, Refused, 0, "this host on this network"},
            {"10.0.0.0", 8, Refused, 0, "private use"},
            {"100.64.0.0", 10, Refused, 0, "shared address space"},
            {"127.0.0.0", 8, Refused, 0, "loopback"},
            {"169.254.0.0", 16, Refused, 0, "link local"},
            {"172.16.0.0", 12, Refused, 0, "private use"},
            {"192.0.0.0", 24, Refused, 0, "IETF protocol assignments"},
            {"192.0.0.0", 29, Refused, 0, "IPv4 service continuity prefix"},
            {"192.0.0.8", 32, Refused, 0, "IPv4 dummy address"},
            {"192.0.0.9", 32, Refused, 0, "port control protocol anycast"},
            {"192.0.0.10", 32, Refused, 0, "traversal using relays around NAT anycast"},
            {"192.0.0.170", 32, Refused, 0, "NAT64/DNS64 discovery"},
            {"192.0.0.171", 32, Refused, 0, "NAT64/DNS64 discovery"},
            {"192.0.2.0", 24, Refused, 0, "documentation (TEST-NET-1)"},
            {"192.31.196.0", 24, Refused, 0, "AS112-v4"},
            {"192.52.193.0", 24, Refused, 0, "AMT"},
            {"192.88.99.0", 24, Refused, 0, "deprecated 6to4 relay anycast"},
            {"192.168.0.0", 16, Refused, 0, "private use"},
            {"192.175.48.0", 24, Refused, 0, "direct delegation AS112 service"},
            {"198.18.0.0", 15, Refused, 0, "benchmarking"},
            {"198.51.100.0", 24, Refused, 0, "documentation (TEST-NET-2)"},
            {"203.0.113.0", 24, Refused, 0, "documentation (TEST-NET-3)"},
            {"224.0.0.0", 4, Refused, 0, "multicast"},
            {"240.0.0.0", 4, Refused, 0, "reserved"},
            {"255.255.255.255", 32, Refused, 0, "limited broadcast"},

            {"::", 128, Refused, 0, "unspecified address"},
            {"::1", 128, Refused, 0, "loopback address"},
            {"::", 96, Refused, 0, "IPv4-compatible (deprecated)"},
            {"::ffff:0:0", 96, Refused, 0, "IPv4-mapped"},
            {"::ffff:0:0:0", 96, Refused, 0, "IPv4-translated"},
            {"64:ff9b::", 96, ByIpv4, 12, "IPv4-IPv6 translation (NAT64)"},
            {"64:ff9b:1::", 48, Refused, 0, "local-use IPv4-IPv6 translation"},
            {"100::", 64, Refused, 0, "discard-only"},
            {"100:0:0:1::", 64, Refused, 0, "dummy IPv6 prefix"},
            {"2001::", 23, Refused, 0, "IETF protocol assignments"},
            {"2001::", 32, Refused, 0, "Teredo"},
            {"2001:1::1", 128, Refused, 0, "port control protocol anycast"},
            {"2001:1::2", 128, Refused, 0, "traversal using relays around NAT anycast"},
            {"2001:1::3", 128, Refused, 0, "DNS-SD service registration protocol anycast"},
            {"2001:2::", 48, Refused, 0, "benchmarking"},
            {"2001:3::", 32, Refused, 0, "AMT"},
            {"2001:4:112::", 48, Refused, 0, "AS112-v6"},
            {"2001:10::", 28, Refused, 0, "deprecated ORCHID"},
            {"2001:20::", 28, Refused, 0, "ORCHIDv2"},
            {"2001:30::", 28, Refused, 0, "drone remote ID entity tags"},
            {"2001:db8::", 32, Refused, 0, "documentation"},
            {"2002::", 16, ByIpv4, 2, "6to4"},
            {"2620:4f:8000::", 48, Refused, 0, "direct delegation AS112 service"},
            {"3fff::", 20, Refused, 0, "documentation"},
            {"5f00::", 16, Refused, 0, "segment routing (SRv6) SIDs"},
            {"fc00::", 7, Refused, 0, "unique local"},
            {"fe80::", 10, Refused, 0, "link-local unicast"},
            {"fec0::", 10, Refused, 0, "site-local (deprecated)"},
            {"ff00::", 8, Refused, 0, "multicast"},
        };
        std::vector<SpecialRange> out;
        // `what` is copied as a pointer, which stays valid after `rows` is gone because it points
        // at a string literal.
        for (const auto& r : rows) out.push_back({must_parse(r.prefix), r.bits, r.rule, r.v4_offset, r.what});
        return out;
    }();
    return table;
}

bool in_special_range(const IpAddress& ip, const SpecialRange& range) { return in_range(ip, range.base, range.bits); }

bool is_blocked_ip(const IpAddress& ip) {
    // A translation row is remembered rather than acted on at once, since a later row may still
    // refuse the address outright.
    const SpecialRange* translation = nullptr;
    for (const auto& r : special_ranges()) {
        if (!in_special_range(ip, r)) continue;
        if (r.rule == SpecialRange::Refused) return true;
        translation = &r;
    }
    // The IPv4 address inside decides, as if it had been named itself.
    if (translation) return is_blocked_ip(v4_at(ip, translation->v4_offset));
    return false;
}

}  // namespace link_preview
