/*
 * Dials a peer endpoint and returns an open TCP stream plus the address the node will record for
 * the peer. connect_peer_endpoint picks the route. Onion hosts go to tor_route, which finds a
 * local SOCKS5 proxy with select_tor_proxy and runs the SOCKS5 exchange under one deadline. Other
 * hosts go to direct_route unless tor_only refuses them. direct_route connects a socket-address
 * literal at once; otherwise it resolves the name and tries each result, each attempt under its
 * own connect_within deadline.
 */
#include "network/transport/connector.hpp"

#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/socket_addr.hpp"
#include "common/text.hpp"
#include "network/transport/socks5.hpp"

namespace veko {
namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, hence the
// structured bindings on each co_await.
auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

constexpr std::string_view kNoTorClient =
    "No se detectó un cliente Tor local en marcha (127.0.0.1:9050 o 9150). Inicia el servicio Tor o Tor Browser "
    "para conectar a peers .onion.";

std::optional<PeerAddr> socket_addr_literal(std::string_view text) {
  auto parsed = parse_socket_addr(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// One connect attempt; the error code, or success.
Task<std::error_code> connect_once(TcpSocket& s, PeerAddr to) {
  auto [ec] = co_await s.async_connect(to_endpoint(to), io_token());
  co_return ec;
}

// A connect under `limit`: the socket, the connect error, or nullopt when the time ran out.
struct Attempt {
  std::optional<TcpSocket> stream;
  std::error_code error;
  bool timed_out = false;
};

Task<Attempt> connect_within(PeerAddr to, TimeScale::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  // The socket lives inside the operation given to with_deadline and is moved out only once
  // connected.
  auto op = [](AsyncExecutor e, PeerAddr target) -> Task<std::pair<std::error_code, std::optional<TcpSocket>>> {
    TcpSocket s(e);
    auto ec = co_await connect_once(s, target);
    if (ec) co_return std::pair{ec, std::optional<TcpSocket>{}};
    co_return std::pair{ec, std::optional<TcpSocket>(std::move(s))};
  }(ex, to);
  auto r = co_await with_deadline(std::move(op), limit);
  Attempt a;
  // An empty r means the deadline won. Otherwise first holds the connect error, and the socket is
  // taken only when that error is zero.
  if (!r) {
    a.timed_out = true;
  } else if (r->first) {
    a.error = r->first;
  } else {
    a.stream = std::move(r->second);
  }
  co_return a;
}

Task<std::expected<DialedPeer, NetworkError>> tor_route(PeerEndpoint ep, DialOptions options) {
  auto proxy = co_await select_tor_proxy(std::move(options.proxy));
  if (!proxy) co_return std::unexpected(proxy.error());
  // One deadline covers reaching the proxy and the whole SOCKS5 exchange.
  auto r = co_await with_deadline(socks5_connect_onion(*proxy, ep.host, ep.port),
                                  options.scale.seconds(kOnionConnectTimeoutSecs));
  if (!r)
    co_return std::unexpected(
        NetworkError::connect_failed(fmt::format("Timeout conectando por circuito Tor a {}:{}", ep.host, ep.port)));
  if (!*r) co_return std::unexpected(r->error());
  // The onion host has no IP of its own, so the peer is recorded under its synthetic loopback
  // address.
  co_return DialedPeer{std::move(**r), onion_synthetic_addr(ep.host, ep.port)};
}

Task<std::expected<DialedPeer, NetworkError>> direct_route(PeerEndpoint ep, DialOptions options) {
  const std::string target = fmt::format("{}:{}", ep.host, ep.port);
  const auto limit = options.scale.seconds(kDirectConnectTimeoutSecs);
  // A literal skips DNS and gets exactly one attempt.
  if (auto literal = socket_addr_literal(target)) {
    auto a = co_await connect_within(*literal, limit);
    if (a.timed_out)
      co_return std::unexpected(
          NetworkError::connect_failed(fmt::format("Timeout conectando a {}", literal->to_string())));
    if (!a.stream) co_return std::unexpected(NetworkError::connect_failed(a.error.message()));
    co_return DialedPeer{std::move(*a.stream), *literal};
  }

  // A name: Asio's resolver runs the system resolver on its own thread. The host goes to it as
  // written (a bracketed IPv6 host that is not a literal, such as one with a zone name, keeps its
  // brackets and fails to resolve).
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                       asio::ip::resolver_base::numeric_service, io_token());
  if (ec) co_return std::unexpected(NetworkError::connect_failed(fmt::format("Error DNS en {}: {}", ep.host, ec.message())));
  // Addresses are tried in resolver order, each with a fresh limit. A failure or timeout on one
  // just moves to the next, and those per-address reasons are dropped from the final error.
  for (const auto& entry : results) {
    const PeerAddr addr = to_socket_addr(entry.endpoint());
    auto a = co_await connect_within(addr, limit);
    if (a.stream) co_return DialedPeer{std::move(*a.stream), addr};
  }
  co_return std::unexpected(NetworkError::connect_failed(
      fmt::format("No se pudo conectar a ninguna dirección resuelta para {}:{}", ep.host, ep.port)));
}

}  // namespace

PeerAddr onion_synthetic_addr(std::string_view host, std::uint16_t port) {
  // FNV-1a over the host's bytes as written, so any change in spelling gives another address. For
  // example, host "a" gives h = 0xE40C292C, hence 127.128.41.45. Setting the low bit keeps the
  // last octet odd, so it is never 0.
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : host) {
    h ^= c;
    h *= 0x01000193u;
  }
  return SocketAddr::v4({127, 128, static_cast<std::uint8_t>((h >> 8) & 0xFF), static_cast<std::uint8_t>((h & 0xFF) | 1)},
                        port);
}

TorProxySearch tor_proxy_search_from_env() {
  TorProxySearch s;
  // The value is not parsed here; a set value that is not a literal later makes select_tor_proxy
  // fall back to the defaults.
  if (const char* v = std::getenv("TOR_PROXY"); v != nullptr && is_valid_utf8(v)) s.configured = std::string(v);
  s.defaults = {SocketAddr::v4({127, 0, 0, 1}, 9050), SocketAddr::v4({127, 0, 0, 1}, 9150)};
  return s;
}

Task<std::expected<PeerAddr, NetworkError>> select_tor_proxy(TorProxySearch search) {
  // Unlike a default, a configured literal is returned without probing whether anything listens
  // there.
  if (search.configured) {
    if (auto literal = socket_addr_literal(*search.configured)) co_return *literal;
  }
  auto ex = co_await asio::this_coro::executor;
  for (const auto& candidate : search.defaults) {
    TcpSocket probe(ex);
    // The first default that accepts a connection wins. The probe socket goes out of scope here,
    // so the SOCKS5 exchange must open its own connection.
    if (!co_await connect_once(probe, candidate)) co_return candidate;  // closed here at once
  }
  co_return std::unexpected(NetworkError::connect_failed(std::string(kNoTorClient)));
}

Task<std::expected<PeerAddr, NetworkError>> select_tor_proxy() {
  co_return co_await select_tor_proxy(tor_proxy_search_from_env());
}

Task<std::expected<DialedPeer, NetworkError>> connect_peer_endpoint(PeerEndpoint endpoint, std::string text,
                                                                    DialOptions options) {
  // Onion endpoints always take the Tor route, whatever tor_only says.
  if (endpoint.is_onion) co_return co_await tor_route(std::move(endpoint), std::move(options));
  if (options.tor_only)
    co_return std::unexpected(NetworkError::connect_failed(fmt::format(
        "Modo tor_only activo: endpoint no-.onion rechazado ({}) para evitar fuga de IP", text)));
  co_return co_await direct_route(std::move(endpoint), std::move(options));
}

std::string dial_failure_line(std::string_view endpoint_text, const NetworkError& error) {
  return fmt::format("  [P2P Tor/IP] No se pudo conectar al peer {}: {}", endpoint_text, error);
}

}  // namespace veko
