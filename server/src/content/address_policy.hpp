// Which peers an outbound fetch may connect to: public unicast addresses only, so that a URL from
// a client cannot reach this machine or the network behind it.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace talvora::server::content {

// Whether the address is public unicast: not loopback, private, link-local, shared (CGNAT),
// unique-local, multicast, broadcast, unspecified, reserved or documentation, in any of the IPv6
// forms that carry an IPv4 address (mapped, 6to4, NAT64). Anything that is not IPv4 or IPv6 is
// not public.
bool is_public_address(const sockaddr* address, socklen_t length);

// The same for an address in text form ("203.0.113.9", "::ffff:10.0.0.1"); nullopt when the text
// is not a numeric address.
std::optional<bool> is_public_address(std::string_view text);

// Whether the address is the one written in `text` (numeric, IPv4 or IPv6).
bool is_same_address(const sockaddr* address, socklen_t length, std::string_view text) noexcept;

}  // namespace talvora::server::content
