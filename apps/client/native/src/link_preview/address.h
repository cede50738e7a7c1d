// IP addresses as the link-preview fetcher sees them, and the rule that
// decides which of them it may ever connect to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace link_preview {

struct IpAddress {
    bool v6 = false;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<uint8_t, 16> bytes{};

    bool operator==(const IpAddress&) const = default;
};

// A dotted-quad IPv4 or an IPv6 text (no brackets, no zone); none otherwise.
std::optional<IpAddress> parse_ip(std::string_view text);
// The address's canonical text (IPv6 without brackets).
std::string ip_text(const IpAddress& ip);
// The address of an AF_INET or AF_INET6 socket address; none for others.
std::optional<IpAddress> ip_of_sockaddr(const sockaddr* sa);

// One row of the table of special-purpose addresses: every address in
// `base`/`bits` is refused, or judged by the IPv4 address it carries at byte
// `v4_offset`.
struct SpecialRange {
    enum Rule { Refused, ByIpv4 };
    IpAddress base;
    int bits;
    Rule rule;
    int v4_offset;
    const char* what;
};
const std::vector<SpecialRange>& special_ranges();
bool in_special_range(const IpAddress& ip, const SpecialRange& range);

// True for every address in a refused row of the table, and for a
// translated address whose IPv4 address is: this host, local and private
// networks, shared, documentation and benchmarking ranges, multicast,
// reserved space, the mapped and translated forms, and the special
// assignments the registries list.
bool is_blocked_ip(const IpAddress& ip);

}  // namespace link_preview
