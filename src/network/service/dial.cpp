#include "network/service/dial.hpp"

#include <cstdio>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/endpoint.hpp"
#include "network/peer/endpoint.hpp"
#include "network/service/detail.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "network/transport/connector.hpp"

namespace veko {
namespace {

// Only a first filter: sessions register again under the limits. A configured endpoint is a
// committee member's, which may take an anonymous peer's slot.
bool peers_full(NetworkShared& shared, bool trusted) { return !room_for(shared, trusted); }

bool banned(NetworkShared& shared, const PeerAddr& addr) {
  return service_detail::with_book(shared, [&](const PeerBook& book) { return book.is_banned(addr); });
}

void report_dial_failure(std::string_view endpoint, const NetworkError& error) {
  // One write of the whole line, so lines of parallel dials do not interleave.
  const std::string line = dial_failure_line(endpoint, error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Task<void> dial_peer_task(std::string endpoint, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port,
                          bool tor_only) {
  const bool trusted = shared->trusted.contains_text(endpoint);
  if (peers_full(*shared, trusted)) co_return;
  // Held until the connection is open or has failed; a configured peer's dial takes none.
  std::optional<Permit> dialing;
  if (!trusted && !(dialing = shared->dials->try_acquire())) co_return;
  auto parsed = parse_peer_endpoint(endpoint);
  if (!parsed) {
    report_dial_failure(endpoint, parsed.error());
    co_return;
  }
  DialOptions options{.tor_only = tor_only, .proxy = {}, .scale = shared->settings.time_scale};
  if (parsed->is_onion) options.proxy = tor_proxy_search_from_env();  // read anew for every onion dial
  auto dialed = co_await connect_peer_endpoint(std::move(*parsed), endpoint, std::move(options));
  dialing.reset();
  if (!dialed) {
    report_dial_failure(endpoint, dialed.error());
    co_return;
  }
  // An onion peer is tested by its synthetic address, after its Tor circuit has been built.
  if (banned(*shared, dialed->addr)) co_return;
  Connection conn(std::move(dialed->stream), dialed->addr, shared->settings.time_scale);
  (void)co_await outbound_handshake(std::move(conn), std::move(shared), listen_port, std::move(endpoint));
}

Task<void> dial_direct_task(PeerAddr peer, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port) {
  if (banned(*shared, peer)) co_return;
  const bool trusted = shared->trusted.contains_addr(peer);
  if (peers_full(*shared, trusted)) co_return;
  std::optional<Permit> dialing;
  if (!trusted && !(dialing = shared->dials->try_acquire())) co_return;
  TcpSocket stream(co_await asio::this_coro::executor);
  auto [ec] = co_await stream.async_connect(
      to_endpoint(peer), asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
  dialing.reset();
  if (ec) co_return;
  Connection conn(std::move(stream), peer, shared->settings.time_scale);
  (void)co_await outbound_handshake(std::move(conn), std::move(shared), listen_port);
}

}  // namespace veko
