// run_daemon and the event loop between start-up and shutdown.

#include "node/cluster/daemon/daemon.hpp"

#include <random>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/async/channel.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/daemon/daemon_console.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/network_handler.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "rpc/admission.hpp"

namespace veko {
namespace {

using namespace asio::experimental::awaitable_operators;
using daemon_detail::print_stop;
using daemon_detail::say;

}  // namespace

Task<DaemonLoopEnd> daemon_event_loop(NetworkEventReceiver& events, const SharedCell<ConsensusWorker>& worker,
                                      const NetworkHandle& handle, HandlerState& handler_state,
                                      std::shared_ptr<RunningFlag> running, std::shared_ptr<InterruptLatch> interrupt,
                                      TxAdmission* admission, PeerLinks* links) {
  // Ctrl+C and a cleared `running` only kick a one-slot channel that the wait watches beside the
  // events; the loop reads the state itself from the flags. Ctrl+C also fills a slot of its own,
  // which a handler races: one that waits on a send (a full command channel) is given up, so the
  // daemon stops however the network stands.
  auto [kick_tx, kick_rx] = make_channel<char>(1);
  auto [stop_tx, stop_rx] = make_channel<char>(1);
  running->on_clear([tx = kick_tx] { (void)tx.try_send(0); });
  if (interrupt) {
    interrupt->on_trigger([tx = kick_tx, stop = stop_tx] {
      (void)stop.try_send(0);
      (void)tx.try_send(0);
    });
  }
  std::minstd_rand order(std::random_device{}());
  bool events_open = true;
  const auto interrupted = [&] { return interrupt && interrupt->triggered(); };
  for (;;) {
    if (!running->is_set()) co_return DaemonLoopEnd::kRunningCleared;
    // Both sources are tried in a fresh random order, so neither can starve the other.
    const bool signal_first = (order() & 1) != 0;
    if (signal_first && interrupted()) co_return DaemonLoopEnd::kInterrupted;
    if (events_open) {
      // The event's share of the network's receive budget (`held->hold`) goes back when `held` does,
      // once the event has been handled.
      auto held = events.try_recv();
      NetworkEvent* next = held ? &held->event : nullptr;
      if (next && links != nullptr) links->observe(*next);
      if (next) {
        // A dialled endpoint that answered is kept in peers.db before those that never did.
        if (const auto* up = std::get_if<NetworkEvent::PeerConnected>(&next->value); up && up->outbound && up->endpoint) {
          handler_state.endpoints.session_up(*up->endpoint);
        }
      }
      if (next && admission != nullptr) {
        if (auto* tx = std::get_if<NetworkEvent::Transaction>(&next->value)) {
          (void)admission->offer(std::move(tx->tx), tx->sender, system_unix_seconds());
          continue;
        }
      }
      if (next) {
        if (interrupt) {
          // Whichever ends first; the handler holds no lock at any of its waits.
          Task<void> handling = handle_network_event(std::move(*next), worker, handle, handler_state);
          (void)co_await (std::move(handling) || stop_rx.wait_ready());
          if (interrupted()) co_return DaemonLoopEnd::kInterrupted;
        } else {
          co_await handle_network_event(std::move(*next), worker, handle, handler_state);
        }
        continue;
      }
      if (held.error() == TryRecvError::kClosed) events_open = false;  // Ctrl+C alone from now on
    }
    if (interrupted()) co_return DaemonLoopEnd::kInterrupted;
    if (!running->is_set()) co_return DaemonLoopEnd::kRunningCleared;
    if (events_open) {
      co_await (events.wait_ready() || kick_rx.wait_ready());
    } else {
      co_await kick_rx.wait_ready();
    }
    while (kick_rx.try_recv()) {
    }
  }
}

Task<std::expected<void, StartupError>> run_daemon(NodeConfig config, DaemonContext context) {
  // Ctrl+C before the node runs is an orderly stop too: its lines, and no error.
  const auto stopped_early = [](StartupError error) -> std::expected<void, StartupError> {
    if (error.why != StartupError::Why::kInterrupted) return std::unexpected(std::move(error));
    print_stop(true);
    return {};
  };
  auto opened = co_await open_node(std::move(config), context);
  if (!opened) co_return stopped_early(std::move(opened.error()));
  const NodeContext& node = *opened;
  auto started = co_await start_services(node, context);
  if (!started) co_return stopped_early(std::move(started.error()));
  NodeServices& services = *started;

  say("{}", kRule);
  say("[Veko] Nodo operativo. Escuchando conexiones y participando en consenso BFT...");
  say("{}", kRule);

  // Peers' requests are served on the blocking pool, off the event loop. Peer exchange never dials
  // this node itself, nor into its own machine or network unless its configured peers are there.
  PeerExchange exchange(node.exchange_settings);
  if (services.own_onion) exchange.add_own_endpoint(*services.own_onion);
  HandlerState handler_state(KnownPeerStore(node.config.data_dir / kPeersDbFileName, node.config.tor_only,
                                            node.startup_peers, node.config.peers),
                             RequestServerOptions{.pool = context.blocking, .lines = services.peer_lines},
                             std::move(exchange));
  const DaemonLoopEnd end = co_await daemon_event_loop(services.events, node.worker, services.handle, handler_state,
                                                       services.running, context.interrupt,
                                                       services.admission.get(), services.links.get());
  stop_services(services);
  print_stop(end == DaemonLoopEnd::kInterrupted);
  co_return std::expected<void, StartupError>{};
}

}  // namespace veko
