#pragma once
// Conversions between the node's socket addresses (common/socket_addr) and Asio's TCP endpoints.
// Both directions are exact: an IPv4 endpoint is an IPv4 address, an IPv6 one (IPv4-mapped
// included) stays IPv6 with its scope.

#include <asio/ip/tcp.hpp>

#include "common/socket_addr.hpp"

namespace veko {

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);
SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace veko
