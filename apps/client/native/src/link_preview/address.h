// IP addresses as the link-preview fetcher sees them, and the rule that
// decides which of them it may ever connect to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// True for every address that is not reachable on the public internet:
// this host, local and private networks, shared, documentation and
// benchmarking ranges, multicast and reserved space. IPv6 forms that carry an
// IPv4 address (mapped, compatible, NAT64 and 6to4) are judged by that address.
bool is_blocked_ip(const IpAddress& ip);

}  // namespace link_preview
