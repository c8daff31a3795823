#include "content/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace talvora::server::content {
namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Every IPv4 block that is not globally reachable unicast.
constexpr std::array<V4Range, 15> kNotPublicV4{{
    {v4(0, 0, 0, 0), 8},        // "this network", the unspecified address
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, and the broadcast address
}};

bool in_v4(std::uint32_t address, V4Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.base;
}

bool public_v4(std::uint32_t address) {
  for (const V4Range& range : kNotPublicV4) {
    if (in_v4(address, range)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::uint8_t* bytes) {
  return v4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Whether the first `bits` bits of the address equal those of `prefix` (written out in bytes).
bool has_prefix(const std::uint8_t* address, std::initializer_list<std::uint8_t> prefix, int bits) {
  const std::uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

bool public_v6(const std::uint8_t* a) {
  // Forms that carry an IPv4 address reach that address: judge it instead.
  if (has_prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96))
    return public_v4(v4_at(a + 12));
  if (has_prefix(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    return public_v4(v4_at(a + 12));  // NAT64, well-known prefix
  }
  if (has_prefix(a, {0x20, 0x02}, 16)) return public_v4(v4_at(a + 2));  // 6to4
  // Global unicast is 2000::/3; everything else (loopback, unspecified, IPv4-compatible,
  // unique-local fc00::/7, link-local fe80::/10, site-local, multicast ff00::/8, discard-only,
  // local-use NAT64) is not public.
  if ((a[0] & 0xe0) != 0x20) return false;
  if (has_prefix(a, {0x20, 0x01, 0x00}, 23)) return false;        // protocol assignments, Teredo
  if (has_prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // documentation
  if (has_prefix(a, {0x3f, 0xff, 0x00}, 20)) return false;        // documentation
  return true;
}

// The address of a socket address (4 or 16 bytes); empty for other families or short lengths.
std::string_view address_bytes(const sockaddr* address, socklen_t length, sockaddr_in6& storage) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(&storage.sin6_addr, &in.sin_addr, 4);
    return {reinterpret_cast<const char*>(&storage.sin6_addr), 4};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&storage, address, sizeof storage);
    return {reinterpret_cast<const char*>(&storage.sin6_addr), 16};
  }
  return {};
}

// The address written in `text`, 4 or 16 bytes; empty when it is not a numeric address.
std::string_view text_bytes(std::string_view text, in6_addr& storage) {
  char copy[INET6_ADDRSTRLEN] = {};
  if (text.size() >= sizeof copy) return {};
  std::memcpy(copy, text.data(), text.size());
  if (inet_pton(AF_INET, copy, &storage) == 1) return {reinterpret_cast<const char*>(&storage), 4};
  if (inet_pton(AF_INET6, copy, &storage) == 1) {
    return {reinterpret_cast<const char*>(&storage), 16};
  }
  return {};
}

bool public_bytes(std::string_view bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() == 4) return public_v4(v4_at(b));
  if (bytes.size() == 16) return public_v6(b);
  return false;
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
  sockaddr_in6 storage{};
  return public_bytes(address_bytes(address, length, storage));
}

std::optional<bool> is_public_address(std::string_view text) {
  in6_addr storage{};
  const std::string_view bytes = text_bytes(text, storage);
  if (bytes.empty()) return std::nullopt;
  return public_bytes(bytes);
}

bool is_same_address(const sockaddr* address, socklen_t length, std::string_view text) noexcept {
  sockaddr_in6 peer_storage{};
  in6_addr text_storage{};
  const std::string_view peer = address_bytes(address, length, peer_storage);
  return !peer.empty() && peer == text_bytes(text, text_storage);
}

}  // namespace talvora::server::content
