/*
 * Builds the 17-byte host key from a socket address, the coarser group key from a host key, and an
 * FNV-1a hash over all 17 bytes, zeros included. An IPv4 address and its ::ffff: mapped form give
 * the same key, [4, a, b, c, d, zeros]; any other IPv6 address gives [6, its first eight octets,
 * zeros].
 */
#include "network/peer/host_key.hpp"

#include <algorithm>

namespace veko {

HostKey host_key(const SocketAddr& addr) {
  HostKey k{};
  const auto& ip = addr.v6_octets();
  if (addr.is_v4()) {
    k[0] = 4;
    std::copy(ip.begin(), ip.begin() + 4, k.begin() + 1);
    return k;
  }
  // ::ffff:a.b.c.d is the IPv4 host a.b.c.d, seen through a dual-stack socket.
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) {
    k[0] = 4;
    std::copy(ip.begin() + 12, ip.end(), k.begin() + 1);
    return k;
  }
  k[0] = 6;
  std::copy(ip.begin(), ip.begin() + 8, k.begin() + 1);  // the /64
  return k;
}

HostKey host_group(const HostKey& host) {
  HostKey g{};
  g[0] = host[0];
  const std::size_t octets = host[0] == 4 ? 2 : 4;
  std::copy(host.begin() + 1, host.begin() + 1 + octets, g.begin() + 1);
  return g;
}

std::size_t HostKeyHash::operator()(const HostKey& k) const {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : k) h = (h ^ b) * 1099511628211ULL;
  return static_cast<std::size_t>(h);
}

}  // namespace veko
