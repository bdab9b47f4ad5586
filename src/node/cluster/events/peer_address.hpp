#pragma once
// What the event handler's per-host bounds count by, and how it tells apart the addresses that peer
// exchange may make it dial.
//
// A host is its address without the port: one IPv4 address, or one IPv6 /64 (a host is handed a
// whole /64 and can pick any address in it, so counting single IPv6 addresses would give it 2^64
// shares). An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 host it maps. Reconnecting,
// opening more connections or moving to another port never gives a host a fresh share.
//
// Pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/socket_addr.hpp"

namespace veko {

struct HostKey {
  // 4 or 6, then the IPv4 address or the first eight octets of the IPv6 one; the rest zero.
  std::array<std::uint8_t, 9> bytes{};
  bool operator==(const HostKey&) const = default;
};

struct HostKeyHash {
  std::size_t operator()(const HostKey& k) const;
};

HostKey host_key(const SocketAddr& addr);

// What kind of address an endpoint names, for the choice of whether to dial it.
enum class AddressScope : std::uint8_t {
  kPublic,
  kPrivate,   // 10/8, 172.16/12, 192.168/16, 100.64/10, 169.254/16; fc00::/7, fe80::/10
  kLoopback,  // 127/8, ::1
  kUnusable,  // 0.0.0.0/8, multicast, 240/4 and broadcast, ::, ff00::/8: nothing to dial
};

AddressScope address_scope(const SocketAddr& addr);

}  // namespace veko
