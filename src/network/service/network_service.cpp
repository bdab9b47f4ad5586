/*
 * Binds the listening socket, spawns the accept loop on a task of its own, then carries out node
 * commands one at a time until the command channel closes. `create` builds the command channel,
 * the event channel and the shared state that the accept loop, dial tasks and sessions all hold
 * through one shared_ptr. `bind` may open the listener ahead of `run`; otherwise `run` binds it
 * itself. The accept loop puts each new stream through a ban check, an admission permit, a room
 * check and a per-address slot before spawning its session. Of the commands `handle_peer_command`
 * hands back, only Connect and ConnectAddr lead to work here: each spawns a dial task.
 */
#include "network/service/network_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/runtime.hpp"
#include "network/service/detail.hpp"
#include "network/service/dial.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;

// Awaited operations with this token yield an (error_code, result) tuple instead of throwing, so
// the accept loop can look at each accept error itself.
auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

// The line is formatted whole and written in one call, then stderr is flushed so it shows at once.
void print_server_error(const NetworkError& error) {
  const std::string line = fmt::format("[P2P Server Error] {}\n", error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_loopback(const SocketAddr& a) {
  if (a.is_v4()) return a.v4_octets()[0] == 127;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return a.v6_octets() == loopback;
}

// Each step returns its first failure as an Io error; the acceptor comes back only once it is
// listening.
std::expected<asio::ip::tcp::acceptor, NetworkError> bind_listener(const AsyncExecutor& ex, const PeerAddr& at) {
  const asio::ip::tcp::endpoint addr = to_endpoint(at);
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  if (acceptor.open(addr.protocol(), ec); ec) return std::unexpected(NetworkError::io(ec));
  // A [::] listener must not also take IPv4 peers as ::ffff:a.b.c.d: that would defeat the
  // loopback and 127.128/16 tests and per-address bans.
  if (addr.address().is_v6()) {
    if (acceptor.set_option(asio::ip::v6_only(true), ec); ec) return std::unexpected(NetworkError::io(ec));
  }
  // Lets a restarted node bind while old connections sit in TIME_WAIT; a port another socket
  // listens on still fails with EADDRINUSE.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(NetworkError::io(ec));
  if (acceptor.bind(addr, ec); ec) return std::unexpected(NetworkError::io(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(NetworkError::io(ec));
  return acceptor;
}

}  // namespace

PeerAddr service_bind_addr(const PeerAddr& listen_addr, bool tor_only) {
  if (!tor_only || is_loopback(listen_addr)) return listen_addr;
  return SocketAddr::v4({127, 0, 0, 1}, listen_addr.port());
}

// Comparing against half the cap keeps 2 * max_peers from overflowing. For example, max_peers 50
// gives 100 permits, and any value of 32,768 or more gives 65,536.
std::size_t admission_permits(std::size_t max_peers) {
  if (max_peers >= kMaxAdmissionPermits / 2) return kMaxAdmissionPermits;
  return 2 * max_peers;
}

std::tuple<NetworkService, NetworkHandle, NetworkEventReceiver> NetworkService::create(NetworkConfig config,
                                                                                     std::size_t capacity,
                                                                                     TimeScale scale) {
  if (capacity == 0) {
    std::fputs("NetworkService::create: channel capacity 0\n", stderr);
    std::abort();
  }
  auto [command_tx, command_rx] = make_channel<NetworkCommand>(capacity);
  auto [event_tx, event_rx] = make_network_events(capacity);
  SessionSettings settings{.genesis_hash = config.genesis_hash,
                           .max_peers = config.max_peers,
                           .ping_interval_secs = config.ping_interval_secs,
                           .time_scale = scale};
  settings.trusted_endpoints = config.trusted_endpoints;
  settings.tor_only = config.tor_only;
  settings.own_validator_id = config.own_validator_id;
  // The settings were copied out of `config` above, before `config` is moved into the service on
  // the next line.
  auto shared = std::make_shared<NetworkShared>(settings, std::move(event_tx), config.initial_height);
  NetworkService service(std::move(config), std::move(shared), std::move(command_rx));
  return {std::move(service), NetworkHandle(std::move(command_tx)), std::move(event_rx)};
}

std::expected<PeerAddr, NetworkError> NetworkService::bind(const AsyncExecutor& ex) {
  auto listener = bind_listener(ex, service_bind_addr(config_.listen_addr, config_.tor_only));
  if (!listener) return std::unexpected(listener.error());
  std::error_code ec;
  const PeerAddr bound = to_socket_addr(listener->local_endpoint(ec));
  if (ec) return std::unexpected(NetworkError::io(ec));
  listener_.emplace(std::move(*listener));
  return bound;
}

// The coroutine owns the service by value. The listener is later moved into the accept loop, so
// from then on `run` holds only the command receiver and the shared state.
Task<std::expected<void, NetworkError>> NetworkService::run(NetworkService service) {
  auto ex = co_await asio::this_coro::executor;
  if (!service.listener_) {
    if (auto bound = service.bind(ex); !bound) co_return std::unexpected(bound.error());
  }
  std::error_code ec;
  // The port is read back from the socket, so a configured port of 0 advertises the port the
  // system chose.
  const PeerAddr bound = to_socket_addr(service.listener_->local_endpoint(ec));
  if (ec) co_return std::unexpected(NetworkError::io(ec));
  const std::uint16_t listen_port = bound.port();
  if (service.on_bound_) service.on_bound_(bound);

  auto permits = Permits::create(admission_permits(service.config_.max_peers));
  (void)spawn(ex, p2p_accept_loop(std::move(*service.listener_), service.shared_, std::move(permits), listen_port));

  for (;;) {
    auto command = co_await service.command_rx_.recv();
    // An empty receive means every handle is gone, which is the normal end and returns Ok.
    if (!command) co_return std::expected<void, NetworkError>{};
    auto rest = co_await handle_peer_command(service.shared_, std::move(*command));
    // An empty result means `handle_peer_command` dealt with the command itself.
    if (!rest) continue;
    if (auto* c = rest->get_if<NetworkCommand::Connect>()) {
      (void)spawn(ex, dial_peer_task(std::move(c->endpoint), service.shared_, listen_port, service.config_.tor_only));
    } else if (auto* a = rest->get_if<NetworkCommand::ConnectAddr>()) {
      (void)spawn(ex, dial_direct_task(a->peer, service.shared_, listen_port));
    }
  }
}

Task<void> p2p_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<NetworkShared> shared,
                           std::shared_ptr<Permits> permits, std::uint16_t listen_port) {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto kFirstBackoff = 100ms;
  constexpr auto kLastBackoff = 1s;
  // Failures in a row wait 100, 200, 400 and 800 ms, then 1 s each time after that.
  auto backoff = std::chrono::steady_clock::duration(kFirstBackoff);
  std::optional<std::chrono::steady_clock::time_point> last_report;
  for (;;) {
    auto [accept_ec, stream] = co_await listener.async_accept(io_token());
    if (accept_ec) {
      // Only an aborted accept or a closed listener ends the loop; every other error waits and
      // retries.
      if (accept_ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      // Out of descriptors or buffers: the condition passes when connections close, so the loop
      // waits and tries again instead of leaving the node unreachable until it restarts.
      const auto now = std::chrono::steady_clock::now();
      if (!last_report || now - *last_report >= 1s) {
        print_server_error(NetworkError::io(accept_ec));
        last_report = now;
      }
      co_await sleep_for(backoff);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kLastBackoff);
      continue;
    }
    // A successful accept resets the backoff, so the next failure waits 100 ms again.
    backoff = kFirstBackoff;
    std::error_code ec;
    const PeerAddr peer = to_socket_addr(stream.remote_endpoint(ec));
    // Each `continue` below drops `stream`, closing the socket without writing to it.
    if (ec) continue;  // reset before we looked: nothing to serve
    // The ban check comes before taking a permit, so a banned address never takes a permit.
    if (service_detail::with_book(*shared, [&](const PeerBook& book) { return book.is_banned(peer); })) continue;
    auto permit = permits->try_acquire();
    if (!permit) continue;
    // A first filter (registration decides): a peer from a configured validator's address may find
    // room where an anonymous one would not.
    if (!room_for(*shared, shared->trusted.contains_ip(peer))) continue;
    // The slot taken here is moved into the session task along with the permit.
    auto place = take_inbound_slot(*shared, peer);
    if (!place) continue;  // this address has its connections already
    (void)spawn(ex, inbound_connection_task(std::move(stream), peer, shared, listen_port, std::move(permit),
                                            std::move(place->slot)));
  }
}

void print_p2p_server_error(const NetworkError& error) { print_server_error(error); }

// A spawned task has no caller to return an error to, so the error is written to standard error
// here.
Task<void> p2p_service_task(NetworkService service) {
  auto result = co_await NetworkService::run(std::move(service));
  if (!result) print_server_error(result.error());
}

}  // namespace veko
