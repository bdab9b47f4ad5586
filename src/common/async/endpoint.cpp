/*
 * Converts between SocketAddr and Asio TCP endpoints in both directions, choosing the IPv4 or IPv6
 * form by address family and carrying the port and IPv6 scope id across.
 */
#include "common/async/endpoint.hpp"

namespace veko {

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.is_v4()) return {asio::ip::address_v4(addr.v4_octets()), addr.port()};
  return {asio::ip::address_v6(addr.v6_octets(), addr.scope_id()), addr.port()};
}

SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  if (ip.is_v4()) return SocketAddr::v4(ip.to_v4().to_bytes(), endpoint.port());
  const auto v6 = ip.to_v6();
  return SocketAddr::v6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace veko
