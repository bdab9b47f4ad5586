// start_services / stop_services: the network service, the onion attempt, the start-up dials and
// the node's tasks; the links kept up and the committee the network is told about.

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "network/service/network_service.hpp"
#include "network/transport/tor_control.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/daemon/daemon_console.hpp"
#include "node/cluster/events/pacemaker_loop.hpp"
#include "node/cluster/events/tx_outlet.hpp"
#include "node/cluster/files/key_files.hpp"
#include "rpc/admission.hpp"
#include "rpc/server.hpp"

namespace veko {
namespace {

using namespace asio::experimental::awaitable_operators;
using daemon_detail::print_stop;
using daemon_detail::say;

bool same_ids(const ValidatorSet& committee, const std::vector<Hash512>& ids) {
  const std::vector<Validator>& members = committee.validators();
  if (members.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (members[i].validator_id != ids[i]) return false;
  }
  return true;
}

}  // namespace

// --- links ------------------------------------------------------------------------------------------

PeerLinks::PeerLinks(std::size_t max_peers, LinkKeeper::Clock clock, LinkKeeper::Random random,
                     std::optional<PeerAddr> own_listen)
    : keeper_(max_peers, std::move(clock), std::move(random), own_listen) {}

void PeerLinks::want(std::string_view endpoint) {
  {
    std::lock_guard hold(mu_);
    (void)keeper_.want(endpoint);
  }
  wake();
}

void PeerLinks::observe(const NetworkEvent& event) {
  if (const auto* proved = std::get_if<NetworkEvent::PeerAuthenticated>(&event.value)) {
    authenticated(proved->peer, proved->validator_id);
    return;
  }
  if (const auto* up = std::get_if<NetworkEvent::PeerConnected>(&event.value)) {
    std::lock_guard hold(mu_);
    keeper_.session_up(*up);
  } else if (const auto* down = std::get_if<NetworkEvent::PeerDisconnected>(&event.value)) {
    std::lock_guard hold(mu_);
    keeper_.session_down(down->peer);
  } else {
    return;
  }
  wake();
}

void PeerLinks::authenticated(const PeerAddr& peer, const Hash512& validator) {
  {
    std::lock_guard hold(mu_);
    (void)keeper_.authenticated(peer, validator);
  }
  wake();
}

std::vector<std::string> PeerLinks::take_due() {
  std::lock_guard hold(mu_);
  return keeper_.take_due();
}

std::optional<std::chrono::steady_clock::time_point> PeerLinks::next_due() const {
  std::lock_guard hold(mu_);
  return keeper_.next_due();
}

bool PeerLinks::has_session(std::string_view endpoint) const {
  std::lock_guard hold(mu_);
  return keeper_.has_session(endpoint);
}

void PeerLinks::wake() { (void)wake_.first.try_send(0); }

Task<void> PeerLinks::wait_change() {
  co_await wake_.second.wait_ready();
  while (wake_.second.try_recv()) {
  }
}

Task<void> redial_task(std::shared_ptr<PeerLinks> links, NetworkHandle handle, std::shared_ptr<RunningFlag> running) {
  running->on_clear([links] { links->wake(); });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->is_set()) {
    std::vector<std::string> due = links->take_due();
    for (std::string& endpoint : due) {
      if (!running->is_set()) co_return;
      (void)co_await handle.connect(std::move(endpoint));
    }
    if (const auto next = links->next_due()) {
      timer.expires_at(*next);
      (void)co_await (timer.async_wait(asio::use_awaitable_t<AsyncExecutor>{}) || links->wait_change());
    } else {
      co_await links->wait_change();
    }
  }
}

// --- committee --------------------------------------------------------------------------------------

std::vector<Hash512> committee_ids(const ValidatorSet& committee) {
  std::vector<Hash512> ids;
  ids.reserve(committee.size());
  for (const Validator& v : committee.validators()) ids.push_back(v.validator_id);
  return ids;
}

Task<void> committee_announce_task(SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                                   std::vector<Hash512> announced, std::shared_ptr<RunningFlag> running,
                                   std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->is_set()) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable_t<AsyncExecutor>{});
    if (!running->is_set()) break;
    {
      auto w = worker->lock();
      if (!w) co_return;  // the event loop meets the poisoned worker too, and ends the node
      if (same_ids((*w)->committee(), announced)) continue;
      announced = committee_ids((*w)->committee());
    }
    std::vector<Hash512> ids = announced;
    (void)co_await handle.set_committee(std::move(ids));
  }
}

// --- start and stop ---------------------------------------------------------------------------------

constexpr std::size_t kRpcPoolThreads = 4;

Task<std::expected<NodeServices, StartupError>> start_services(const NodeContext& node, DaemonContext context) {
  asio::thread_pool& blocking = *context.blocking;
  const AsyncExecutor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<InterruptLatch> interrupt = context.interrupt;
#define VEKO_STARTUP_BOUNDARY()                                                   \
  if (interrupt && interrupt->triggered()) {                                      \
    co_return std::unexpected(StartupError{StartupError::Why::kInterrupted, {}}); \
  }
  const NodeConfig& config = node.config;
  const bool tor_only = config.tor_only;
  const SocketAddr p2p = node.p2p_address;

  // Network service.
  NetworkConfig net_config;
  net_config.listen_addr = p2p;
  net_config.genesis_hash = node.genesis;
  net_config.initial_height = node.committed_height;
  net_config.ping_interval_secs = kDaemonPingIntervalSecs;
  net_config.max_peers = static_cast<std::size_t>(config.max_peers);
  net_config.tor_only = tor_only;
  net_config.trusted_endpoints = config.peers;
  // An answer to our challenge that names this node's own key can only be our own signature.
  net_config.own_validator_id = node.validator_id;
  auto [service, handle, events] = NetworkService::create(net_config, kNetworkChannelCapacity);
  std::shared_ptr<const NetworkShared> network = service.shared();
  // Bound here rather than inside the service's task: a validator without its listener would still
  // say it is operational and propose blocks no one sees, while every dial failed with the service
  // gone. It stops instead, before anything below writes to the data directory.
  if (auto bound = service.bind(ex); !bound) {
    print_p2p_server_error(bound.error());
    print_stop(false);
    co_return std::unexpected(StartupError{StartupError::Why::kListenerFailed, {}});
  }
  (void)spawn(ex, p2p_service_task(std::move(service)));
  // The committee, before the first session can show whose it is.
  std::vector<Hash512> committee;
  {
    auto w = node.worker->lock();
    if (w) committee = committee_ids((*w)->committee());
  }
  {
    std::vector<Hash512> announced = committee;
    (void)co_await handle.set_committee(std::move(announced));
  }
  VEKO_STARTUP_BOUNDARY();

  // Onion service (bounded by the control client's time-outs).
  const std::filesystem::path onion_key_path = config.data_dir / kOnionKeyFileName;
  bool onion_active = false;
  std::optional<std::string> own_onion;
  {
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    TorControlOptions tor_options;
    std::optional<SecureString> stored_key = read_onion_key(onion_key_path);
    auto published = co_await publish_onion_service(blocking, p2p, p2p.port(), std::move(stored_key),
                                                    config.tor_control_password, std::move(tor_options));
    if (published) {
      keep_onion_key(onion_key_path, published->key.view());
      const std::string own = fmt::format("{}:{}", published->host, published->virtual_port);
      say("  ★ Tor Onion v3:      {}", own);
      (void)co_await handle.add_known_endpoint(own);
      own_onion = own;
      for (const std::string& url : node.discovery_urls) {
        asio::post(blocking, seed_register_job(url, own, node.public_key_hex, tor_only));
      }
      onion_active = true;
    } else {
      say("  • Tor Control:       Pendiente ({}) — el supervisor reintentará automáticamente en segundo plano",
          published.error().message());
    }
  }
  VEKO_STARTUP_BOUNDARY();

  // Start-up peers.
  for (const std::string& peer : node.startup_peers) {
    (void)co_await handle.add_known_endpoint(peer);
    (void)co_await handle.connect(peer);
  }
  VEKO_STARTUP_BOUNDARY();
#undef VEKO_STARTUP_BOUNDARY

  auto running = std::make_shared<RunningFlag>();

  // Tasks.
  (void)spawn(ex, release_memory_task(running, kAllocatorReleasePeriod));
  if (!onion_active) {
    TorSupervisorSettings s;
    s.onion_key_path = onion_key_path;
    s.peer_discovery_url = config.peer_discovery_url;
    s.public_key_hex = node.public_key_hex;
    s.tor_control_password = config.tor_control_password;
    s.tor_only = tor_only;
    s.p2p_port = p2p.port();
    s.p2p_address = p2p;
    (void)spawn(ex, tor_supervisor_task(std::move(s), running, &blocking));
  }
  // Gossiped transactions, RPC submissions and the seed directory's, admitted in batches on a thread
  // of their own, through one chain of checks and one outlet (tx_outlet.hpp): an admitted one goes
  // on without waiting (a gossiped one as its sender's useful work, to every other peer), a refused
  // gossiped one prints its line (bounded per peer, as the event handler's are) and costs its
  // sender what its refusal says. What the pool still holds is relayed again now and then
  // (relay_ledger.hpp), so a relay dropped for room anywhere on its way is not lost for good.
  auto peer_lines = std::make_shared<PeerLines>();
  auto drops = std::make_shared<TxDropCounts>();
  auto relay_ledger = std::make_shared<RelayLedger>();
  AdmissionCells admission_cells{node.storage, node.utxo, node.mempool, node.signature_cache};
  set_node_outlet(admission_cells, handle, peer_lines);
  admission_cells.relay_ledger = relay_ledger;
  admission_cells.drops = drops;
  admission_cells.staking = node.staking;
  auto admission = std::make_shared<TxAdmission>(std::move(admission_cells));
  admission->start();
  if (config.peer_discovery_url) {
    DiscoverySettings s;
    s.url = *config.peer_discovery_url;
    s.tx_url = discovery_transactions_url(s.url);
    s.period = std::chrono::seconds(discovery_period_secs(config.discovery_interval_secs));
    s.tor_only = tor_only;
    SeedEndpoints seeds = node.seed_endpoints;  // start-up's dials count against the same budget
    if (own_onion) seeds.add_own_endpoint(*own_onion);
    SeedTxAdmission admit{admission, node.mempool};
    (void)spawn(ex, discovery_sync_task(std::move(s), running, std::move(seeds), handle, std::move(admit), &blocking));
  }
  if (config.rpc_addr) {
    RpcContext ctx;
    ctx.chain_id = std::string(kDaemonChainId);
    ctx.pruning = PruningConfig::daemon_default();
    ctx.storage = node.storage;
    ctx.utxo = node.utxo;
    ctx.mempool = node.mempool;
    ctx.staking = node.staking;
    ctx.broadcast_tx = std::make_shared<const BroadcastTx>(broadcast_tx_closure(handle));
    ctx.accounts = node.accounts;
    ctx.signature_cache = node.signature_cache;
    ctx.admission = admission;
    auto rpc_running = std::make_shared<std::atomic<bool>>(true);
    running->on_clear([rpc_running] { rpc_running->store(false); });
    RpcServerOptions options;
    // Its own few threads: calls never take those that serve peers' sync requests.
    options.own_pool_threads = kRpcPoolThreads;
    (void)spawn(ex, rpc_server_task(*config.rpc_addr, std::move(ctx), rpc_running, std::move(options)));
  }
  PacemakerSettings pace;
  pace.max_rounds = config.max_rounds;
  pace.block_time_secs = config.block_time_secs;
  pace.view_timeout_ticks = config.view_timeout_ticks.value_or(tor_only ? 6 : 3);
  (void)spawn(ex, pacemaker_task(pace, node.worker, handle, running));
  (void)spawn(ex, relay_again_task(relay_ledger, node.mempool, handle, drops, running, RelayLedger::kRoundPeriod));
  // Lost links come back: the configured peers are wanted from the start, and so is every endpoint
  // whose dialled session comes up.
  auto links = std::make_shared<PeerLinks>(
      static_cast<std::size_t>(config.max_peers), [] { return std::chrono::steady_clock::now(); },
      [rng = std::mt19937_64(std::random_device{}())]() mutable { return rng(); }, p2p);
  for (const std::string& peer : config.peers) {
    if (!tor_only || is_onion_address(peer)) links->want(peer);
  }
  (void)spawn(ex, redial_task(links, handle, running));
  (void)spawn(ex, committee_announce_task(node.worker, handle, std::move(committee), running, kCommitteeCheckPeriod));

  NodeServices started{handle,           std::move(events),    std::move(running), std::move(admission),
                       std::move(links), std::move(own_onion), std::move(network), std::move(peer_lines),
                       std::move(drops)};
  co_return std::move(started);
}

void stop_services(NodeServices& services) {
  // The pacemaker, JSON-RPC, the redials, discovery, the Tor supervisor and the memory release all
  // watch this one flag and end at their next look; nothing of theirs is awaited.
  services.running->clear();
  // Then admission, which JSON-RPC fed: what is queued is admitted; a submission arriving later is
  // admitted by its own handler.
  if (services.admission) services.admission->stop();
  // The network service ends with the runtime (or once its last handle is gone).
  // Only a node that took in large frames has anything to tell: the usual stop keeps its lines.
  if (const auto& net = services.network) {
    const std::size_t receive = net->receive_budget->high_water();
    const std::size_t committee = net->committee_budget->high_water();
    const std::size_t relay = net->relay_budget->high_water();
    if (receive + committee + relay != 0) say(kBudgetsLine, receive, committee, relay);
  }
  const std::uint64_t lane = services.network ? services.network->tx_events_dropped.load() : 0;
  const std::uint64_t copies = services.network ? services.network->tx_copies_dropped.load() : 0;
  const TxDropCounts& d = *services.drops;
  const std::uint64_t queue = d.queue_full.load();
  const std::uint64_t pool = d.pool_full.load();
  const std::uint64_t relays = d.relay_missed.load();
  if (lane + queue + pool + relays + copies != 0) say(kDropsLine, lane, queue, pool, relays, copies);
}

}  // namespace veko
