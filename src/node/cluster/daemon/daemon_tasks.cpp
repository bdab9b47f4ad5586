// The daemon's long-running helpers: local broadcast, the Tor supervisor and the discovery task.

#include <chrono>
#include <cstdio>
#include <exception>
#include <span>
#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "common/hex.hpp"
#include "consensus-types/block_records.hpp"
#include "network/transport/tor_control.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/files/key_files.hpp"
#include "storage/chain_meta.hpp"

namespace veko {
namespace {

// A periodic timer whose ticks fall due at fixed times, start + k x period, the first at once. A tick
// that fell due while the task was busy is delivered at once afterwards, one per missed period, so
// the long-run rate of rounds stays one per period however long single rounds take.
class BurstTicker {
 public:
  BurstTicker(const AsyncExecutor& ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(std::max(period, std::chrono::steady_clock::duration(1))),
        due_(std::chrono::steady_clock::now()) {}

  Task<void> tick() {
    timer_.expires_at(due_);
    co_await timer_.async_wait(asio::use_awaitable_t<AsyncExecutor>{});
    due_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace

BroadcastTx broadcast_tx_closure(NetworkHandle handle) {
  return [handle = std::move(handle)](Transaction tx) { broadcast_local_tx(handle, std::move(tx), true); };
}

void broadcast_local_tx(const NetworkHandle& handle, Transaction tx, bool report_errors) {
  auto sent = handle.broadcast_tx(std::move(tx));
  if (!sent && report_errors) {
    fmt::print(stderr, "[GossipTx Broadcast] Error al difundir transacción: {}\n", sent.error().message());
  }
}

Task<void> tor_supervisor_task(TorSupervisorSettings s, std::shared_ptr<RunningFlag> running,
                               asio::thread_pool* blocking) {
  BurstTicker interval(co_await asio::this_coro::executor, s.period);
  co_await interval.tick();  // the first tick is due at once
  while (running->is_set()) {
    co_await interval.tick();
    if (!running->is_set()) break;
    std::optional<SecureString> key = read_onion_key(s.onion_key_path);
    // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
    TorControlOptions options;  // the environment is read afresh at every attempt
    auto published = co_await publish_onion_service(*blocking, s.p2p_address, s.p2p_port, std::move(key),
                                                    s.tor_control_password, std::move(options));
    if (!published) continue;
    fmt::print("  ★ [Supervisor Tor] Servicio Oculto v3 activado: {}:{}\n", published->host, published->virtual_port);
    std::fflush(stdout);
    if (!published->key.view().empty()) (void)write_onion_key(s.onion_key_path, published->key.view());
    if (s.peer_discovery_url) {
      const std::string endpoint = fmt::format("{}:{}", published->host, published->virtual_port);
      // A failed registration job costs nothing but the registration.
      auto job = [job = seed_register_job_quiet(*s.peer_discovery_url, endpoint, s.public_key_hex, s.tor_only)] {
        job();
        return true;
      };
      (void)co_await run_blocking_job(*blocking, std::move(job));
    }
    break;
  }
}

Task<void> discovery_peer_round(const DiscoverySettings& s, const KnownEndpoints& known, const NetworkHandle& handle,
                                asio::thread_pool* blocking) {
  // A named job, not a braced temporary: g++ 12 destroys such a temporary of a co_await
  // expression twice.
  SeedPeersJob fetch{s.url, s.tor_only, s.client};
  auto job = co_await run_blocking_job(*blocking, std::move(fetch));
  if (!job || !*job) co_return;
  const std::vector<std::string>& downloaded = **job;
  std::vector<std::string> to_dial;
  {
    auto list = known->lock();
    if (!list) co_return;
    for (const std::string& endpoint : downloaded) {
      if (s.tor_only && !is_onion_address(endpoint)) continue;
      if (std::find((*list)->begin(), (*list)->end(), endpoint) != (*list)->end()) continue;
      // The seed's list is outside input: like peer exchange, learning stops at the store's limit,
      // so a seed cannot grow this list (and the dials it makes) round after round without bound.
      if ((*list)->size() >= KnownPeerStore::kMaxKnownEndpoints) break;
      fmt::print("[Veko Discovery] Nuevo validador/peer detectado en Cloudflare: {}. Conectando...\n", endpoint);
      (*list)->push_back(endpoint);
      to_dial.push_back(endpoint);
    }
  }
  std::fflush(stdout);
  for (std::string& endpoint : to_dial) (void)co_await handle.connect(std::move(endpoint));
}

Task<std::size_t> discovery_tx_round(const DiscoverySettings& s, const DiscoveryCells& cells,
                                     const NetworkHandle& handle, asio::thread_pool* blocking) {
  SeedPendingTxsJob fetch{s.tx_url, s.tor_only, s.client};  // named: see discovery_peer_round
  auto job = co_await run_blocking_job(*blocking, std::move(fetch));
  if (!job || !*job) co_return 0;
  const std::vector<DiscoveryPendingTx>& pending = **job;
  std::size_t admitted = 0;
  for (const DiscoveryPendingTx& record : pending) {
    if (!record.raw_tx) continue;
    auto bytes = hex_decode(*record.raw_tx);
    if (!bytes) continue;
    auto decoded = decode_transaction(*bytes);
    // Trailing bytes would let one signed transaction travel under many different texts.
    if (!decoded || decoded->second != bytes->size()) continue;
    std::uint64_t height = 0;
    {
      auto storage = cells.storage->lock();
      if (!storage) co_return admitted;
      if (auto meta = load_chain_meta((*storage)->dir()); meta && *meta) height = (*meta)->height;
    }
    const std::uint64_t now = system_unix_seconds();
    const auto signatures = preverify_input_signatures(cells.signature_cache.get(),
                                                       std::span<const Transaction>(&decoded->first, 1), true);
    std::optional<Transaction> to_broadcast;
    {
      auto utxo = cells.utxo->lock();
      if (!utxo) co_return admitted;
      auto mempool = cells.mempool->lock();
      if (!mempool) co_return admitted;
      if ((*mempool)->insert(decoded->first, **utxo, height, now, signatures.front())) {
        fmt::print("[Gateway Sync] Transacción importada desde Cloudflare: {}\n", tx_id(decoded->first));
        std::fflush(stdout);
        to_broadcast = std::move(decoded->first);
        ++admitted;
      }
    }
    if (to_broadcast) broadcast_local_tx(handle, std::move(*to_broadcast), false);
  }
  co_return admitted;
}

Task<void> discovery_sync_task(DiscoverySettings settings, std::shared_ptr<RunningFlag> running, KnownEndpoints known,
                               NetworkHandle handle, DiscoveryCells cells, asio::thread_pool* blocking) {
  BurstTicker interval(co_await asio::this_coro::executor, settings.period);
  co_await interval.tick();  // due at once: the first round comes one period after the start
  while (running->is_set()) {
    co_await interval.tick();
    if (!running->is_set()) break;
    co_await discovery_peer_round(settings, known, handle, blocking);
    co_await discovery_tx_round(settings, cells, handle, blocking);
  }
}

Task<void> release_memory_task(std::shared_ptr<RunningFlag> running, std::chrono::steady_clock::duration period) {
  BurstTicker interval(co_await asio::this_coro::executor, period);
  co_await interval.tick();  // due at once: the first release comes one period after the start
  while (running->is_set()) {
    co_await interval.tick();
    if (!running->is_set()) break;
    release_free_memory();
  }
}

}  // namespace veko
