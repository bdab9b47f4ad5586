/*
 * Sorts a socket address into a dialling scope. IPv4 addresses, and IPv6 addresses that carry an
 * IPv4 address in mapped form, go through one IPv4 table. Other IPv6 addresses are matched by
 * fixed prefixes, and anything unmatched counts as public.
 */
#include "node/cluster/events/peer_address.hpp"

#include <algorithm>
#include <optional>

namespace veko {
namespace {

// The IPv4 address an IPv4-mapped IPv6 address carries.
std::optional<std::array<std::uint8_t, 4>> mapped_v4(const std::array<std::uint8_t, 16>& b) {
  // The mapped form is ten zero bytes followed by 0xFF 0xFF, as in ::ffff:10.0.0.1. The
  // IPv4-compatible ::a00:1 has zeros in those two bytes, so it fails here and falls through to
  // the IPv6 rules.
  if (!std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; })) return std::nullopt;
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

AddressScope v4_scope(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] >= 224) return AddressScope::kUnusable;  // "this network", multicast, reserved
  if (a[0] == 127) return AddressScope::kLoopback;
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 169 && a[1] == 254)) {
    return AddressScope::kPrivate;
  }
  return AddressScope::kPublic;
}

}  // namespace

AddressScope address_scope(const SocketAddr& addr) {
  if (addr.is_v4()) return v4_scope(addr.v4_octets());
  const auto& b = addr.v6_octets();
  if (auto v4 = mapped_v4(b)) return v4_scope(*v4);
  // The first fifteen bytes are zero. A last byte of 0 gives :: and a last byte of 1 gives ::1.
  const bool zero_head = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  if (zero_head && b[15] == 0) return AddressScope::kUnusable;
  if (zero_head && b[15] == 1) return AddressScope::kLoopback;
  if (b[0] == 0xFF) return AddressScope::kUnusable;
  // Masking with 0xFE matches a first byte of 0xFC or 0xFD, which is fc00::/7. fe80::/10 also
  // masks the top two bits of the second byte.
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return AddressScope::kPrivate;
  return AddressScope::kPublic;
}

}  // namespace veko
