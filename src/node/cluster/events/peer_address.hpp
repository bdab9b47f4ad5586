#pragma once
// What the event handler's per-host bounds count by (`host_key`, shared with the network's: one IPv4
// address, or one IPv6 /64), and how it tells apart the addresses that peer exchange may make it dial.
//
// Pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/socket_addr.hpp"
#include "network/peer/host_key.hpp"

namespace veko {

// What kind of address an endpoint names, for the choice of whether to dial it.
enum class AddressScope : std::uint8_t {
  kPublic,
  kPrivate,   // 10/8, 172.16/12, 192.168/16, 100.64/10, 169.254/16; fc00::/7, fe80::/10
  kLoopback,  // 127/8, ::1
  kUnusable,  // 0.0.0.0/8, multicast, 240/4 and broadcast, ::, ff00::/8: nothing to dial
};

AddressScope address_scope(const SocketAddr& addr);

}  // namespace veko
