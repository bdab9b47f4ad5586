#pragma once
// The operator's JSON-RPC client: one JSON-RPC 2.0 request as one HTTP/1.1 POST per connection,
// answered by the reply's body as text. An onion host is reached through the SOCKS5 proxy of a local
// Tor client (the name travels inside the CONNECT request and is never resolved here); every other
// host by a plain TCP connection.
//
// There is no TLS. An "https://" endpoint is refused rather than silently sent in clear text; an
// onion address is what gives an operator an encrypted, authenticated route to a remote node.
//
// A call blocks its thread. Every wait is bounded so that a node or proxy that stops answering
// cannot hold the command forever: each probe of a default Tor port 1 s, each TCP connect 10 s, the
// SOCKS5 exchange 30 s, the whole call 120 s (writing and reading the reply included), and the reply
// is at most 64 MiB. Name resolution of a direct host is left to the system resolver and its own
// limits. Writes never raise SIGPIPE.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/time_scale.hpp"
#include "common/socket_addr.hpp"

namespace veko {

struct RpcEndpoint {
  std::string host;  // as written (letters keep their case), IPv6 brackets removed
  std::uint16_t port = 0;
  bool is_onion = false;  // host, ASCII lower-cased, ends with ".onion"
  bool operator==(const RpcEndpoint&) const = default;
};

inline constexpr std::uint16_t kDefaultRpcPort = 8545;
inline constexpr std::uint16_t kDefaultOnionRpcPort = 80;
inline constexpr std::size_t kMaxRpcReplyBytes = std::size_t{64} << 20;

// "[::1]:8545", "nodo.onion:80", "http://127.0.0.1:8545/ruta". Errors, ready to print:
// "El cliente RPC no admite https:// (la conexión no iría cifrada); usa http:// o una dirección .onion",
// "Dirección IPv6 sin corchete de cierre ']'", "Endpoint IPv6 inválido '{}'", "Puerto RPC inválido
// '{}': {}" and "Endpoint RPC vacío o no válido". A bad port is reported before an empty host.
[[nodiscard]] std::expected<RpcEndpoint, std::string> parse_rpc_endpoint(std::string_view text);

// "host:port", or "[host]:port" when the host holds a colon; the port is always written.
std::string rpc_host_value(const RpcEndpoint& endpoint);

// The request exactly as sent: the POST with Host, Content-Type, Content-Length and
// "Connection: close", then the body {"jsonrpc":"2.0","method":M,"params":P,"id":1}. The method is
// put between the quotes unescaped and the parameters verbatim: callers pass fixed method names and
// parameter texts they built themselves.
std::string rpc_request_text(const RpcEndpoint& endpoint, std::string_view method, std::string_view params_json);

// The reply's body: the raw bytes read as UTF-8 (ill-formed sequences become U+FFFD), then what
// follows the first CR LF CR LF, else the first LF LF, else everything. Status and headers are not
// looked at.
std::string rpc_reply_body(std::string_view raw);

// The text of a SOCKS5 CONNECT reply code other than 0 (1-8 have their own, the rest share one).
std::string_view socks5_reply_code_text(std::uint8_t code);

// Everything a call depends on besides its arguments. The command uses the defaults; tests give
// their own proxies and time scale here, never through the environment.
struct RpcClientOptions {
  // Proxy for onion hosts. Absent: TOR_PROXY when it holds a socket address (used without a probe),
  // else the first of the probe addresses that accepts a TCP connection.
  std::optional<SocketAddr> tor_proxy;
  bool read_tor_proxy_env = true;
  std::array<SocketAddr, 2> probe_addresses{SocketAddr::v4({127, 0, 0, 1}, 9050), SocketAddr::v4({127, 0, 0, 1}, 9150)};
  // Every time limit above, divided for tests.
  TimeScale scale;
  // Longest reply read, status line and headers included.
  std::size_t max_reply_bytes = kMaxRpcReplyBytes;
  // Where the "[Tor Client]" line goes.
  std::FILE* console = stdout;
  // Only a loopback address (after name resolution) or an onion host is reached; any other is
  // refused before a byte is sent (kUntrustedEndpointText). For a caller that must believe what the
  // node says, such as the amounts a transfer signs without its signature covering them.
  bool local_or_onion_only = false;
};

// The refusal of a direct host that is not loopback when local_or_onion_only is set: {} is the
// endpoint as written, then the address it resolved to.
inline constexpr std::string_view kUntrustedEndpointText =
    "El nodo RPC {} ({}) no es local ni una dirección .onion: el envío solo se firma con los montos de un "
    "nodo propio (127.0.0.1, ::1, localhost) o de una dirección .onion, porque la firma no cubre los montos "
    "de las UTXOs gastadas";

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
bool is_local_rpc_address(const SocketAddr& addr);

// One call: `endpoint_text` is parsed here; the reply body, or the error text ready to print
// (endpoint, proxy choice, SOCKS5, direct route and exchange failures; the I/O reason after the
// colon, "tiempo de espera agotado" for a limit that ran out). An HTTP error status or a JSON-RPC
// error is not a failure: the body comes back and the caller judges it. Prints nothing but the
// "[Tor Client] Enrutando petición RPC ..." line of the Tor route.
[[nodiscard]] std::expected<std::string, std::string> rpc_call(std::string_view endpoint_text, std::string_view method,
                                                               std::string_view params_json,
                                                               const RpcClientOptions& options = {});

}  // namespace veko
