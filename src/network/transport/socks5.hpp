#pragma once
// The SOCKS5 exchange with the local Tor client, on a socket: connect to the proxy, greeting
// without authentication, CONNECT by name (so the onion name is resolved inside Tor, never here),
// reply head, bound address read and thrown away. The bytes and the checks are the socket-free
// codec's (socks5_codec.hpp); this file owns only the socket and the reads and writes.
//
// No time limit of its own: the dialer runs the whole call under its 45 s deadline, and a lost
// race destroys the coroutine and with it the half-open proxy connection.

#include <cstdint>
#include <expected>
#include <string>

#include "network/message/network_error.hpp"
#include "network/peer/book.hpp"
#include "network/transport/connection.hpp"

namespace veko {

// The stream to the proxy, carrying the peer's bytes from now on, or ConnectFailed/InvalidEndpoint
// with the dialer's texts. A host longer than 255 bytes is refused after the greeting exchange.
[[nodiscard]] Task<std::expected<TcpSocket, NetworkError>> socks5_connect_onion(PeerAddr proxy, std::string host,
                                                                               std::uint16_t port);

// The text of an I/O failure inside a SOCKS5 or dial step: a connection that ended before an exact
// read was complete is "early eof", anything else the system's own text.
std::string socks5_io_text(const std::error_code& ec);

}  // namespace veko
