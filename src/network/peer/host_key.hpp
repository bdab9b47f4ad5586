#pragma once
// A host, as the node's per-host bounds count it: the IPv4 address (also when it arrives IPv4-mapped
// on an IPv6 socket), or the IPv6 /64, the block one end site is given, which holds 2^64 addresses
// for one host to pick from. Reconnecting, opening more connections or moving to another port or
// another address of the /64 never makes another host. Pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/socket_addr.hpp"

namespace veko {

// The family (4 or 6), then the IPv4 address or the /64's eight octets; the rest zero.
using HostKey = std::array<std::uint8_t, 17>;
HostKey host_key(const SocketAddr& addr);

// The group a host belongs to for spreading the node's places: an IPv4 /16 or an IPv6 /32, blocks
// one operator commonly holds whole. Same layout as a HostKey, the octets past the group zero.
HostKey host_group(const HostKey& host);

// For hashed tables of hosts (each key placed by a peer's address: FNV-1a, tables of a few thousand).
struct HostKeyHash {
  std::size_t operator()(const HostKey& k) const;
};

}  // namespace veko
