#include "link_preview/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace link_preview {

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    IpAddress ip;
    if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
    ip.bytes = {};
    if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<IpAddress> ip_of_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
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

struct Range {
    IpAddress base;
    int bits;
};

bool in_range(const IpAddress& ip, const Range& r) {
    if (ip.v6 != r.base.v6) return false;
    int full = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(ip.bytes.data(), r.base.bytes.data(), full) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (ip.bytes[full] & mask) == (r.base.bytes[full] & mask);
}

std::vector<Range> ranges(std::initializer_list<std::pair<const char*, int>> list) {
    std::vector<Range> out;
    for (auto [text, bits] : list) out.push_back({*parse_ip(text), bits});
    return out;
}

bool in_any(const IpAddress& ip, const std::vector<Range>& list) {
    for (const auto& r : list)
        if (in_range(ip, r)) return true;
    return false;
}

// Every IPv4 range that is not globally reachable.
const std::vector<Range>& blocked_v4() {
    static const std::vector<Range> list = ranges({
        {"0.0.0.0", 8},        // this network
        {"10.0.0.0", 8},       // private
        {"100.64.0.0", 10},    // shared address space (carrier-grade NAT)
        {"127.0.0.0", 8},      // loopback
        {"169.254.0.0", 16},   // link-local
        {"172.16.0.0", 12},    // private
        {"192.0.0.0", 24},     // IETF protocol assignments
        {"192.0.2.0", 24},     // documentation
        {"192.168.0.0", 16},   // private
        {"198.18.0.0", 15},    // benchmarking
        {"198.51.100.0", 24},  // documentation
        {"203.0.113.0", 24},   // documentation
        {"224.0.0.0", 3},      // multicast, reserved (240/4) and broadcast
    });
    return list;
}

// IPv6 ranges that are not globally reachable, beyond multicast, unique-local,
// link-local and site-local (tested by their leading bits below).
const std::vector<Range>& blocked_v6() {
    static const std::vector<Range> list = ranges({
        {"64:ff9b:1::", 48},    // local-use IPv4/IPv6 translation
        {"100::", 64},          // discard-only
        {"100:0:0:1::", 64},    // dummy prefix
        {"2001:db8::", 32},     // documentation
        {"3fff::", 20},         // documentation
        {"5f00::", 16},         // segment-routing SIDs
    });
    return list;
}

// 2001::/23 (IETF protocol assignments, Teredo among them) is not globally
// reachable except for these assignments inside it.
const std::vector<Range>& ietf_v6() {
    static const std::vector<Range> list = ranges({{"2001::", 23}});
    return list;
}
const std::vector<Range>& ietf_v6_global() {
    static const std::vector<Range> list = ranges({
        {"2001:1::1", 128},     // PCP anycast
        {"2001:1::2", 128},     // TURN anycast
        {"2001:1::3", 128},     // DNS-SD service registration anycast
        {"2001:3::", 32},       // AMT
        {"2001:4:112::", 48},   // AS112-v6
        {"2001:20::", 28},      // ORCHIDv2
        {"2001:30::", 28},      // drone remote ID
    });
    return list;
}

IpAddress v4_at(const IpAddress& ip, int offset) {
    IpAddress v4;
    std::memcpy(v4.bytes.data(), ip.bytes.data() + offset, 4);
    return v4;
}

uint16_t segment(const IpAddress& ip, int i) {
    return static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
}

}  // namespace

bool is_blocked_ip(const IpAddress& ip) {
    if (!ip.v6) return in_any(ip, blocked_v4());

    // NAT64 (64:ff9b::/96), IPv4-compatible (::/96) and IPv4-mapped
    // (::ffff:0:0/96): the last 32 bits are the address that counts.
    bool nat64 = segment(ip, 0) == 0x64 && segment(ip, 1) == 0xff9b && segment(ip, 2) == 0 &&
                 segment(ip, 3) == 0 && segment(ip, 4) == 0 && segment(ip, 5) == 0;
    bool zero_head = true;
    for (int i = 0; i < 5; ++i) zero_head = zero_head && segment(ip, i) == 0;
    bool compat_or_mapped = zero_head && (segment(ip, 5) == 0 || segment(ip, 5) == 0xffff);
    if (nat64 || compat_or_mapped) return is_blocked_ip(v4_at(ip, 12));
    // 6to4 (2002::/16) reaches the IPv4 address in bits 16-47.
    if (segment(ip, 0) == 0x2002) return is_blocked_ip(v4_at(ip, 2));

    if (ip.bytes[0] == 0xff) return true;                     // multicast
    if ((ip.bytes[0] & 0xfe) == 0xfc) return true;            // unique local fc00::/7
    if (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0x80)) return true;  // link-local fe80::/10, site-local fec0::/10
    if (in_any(ip, blocked_v6())) return true;
    if (in_any(ip, ietf_v6()) && !in_any(ip, ietf_v6_global())) return true;
    return false;
}

}  // namespace link_preview
