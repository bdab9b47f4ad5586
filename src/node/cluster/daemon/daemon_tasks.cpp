// The daemon's long-running helpers: local broadcast, the Tor supervisor and the discovery task.

#include <chrono>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <span>
#include <set>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "common/hex.hpp"
#include "consensus-types/block_records.hpp"
#include "network/service/server.hpp"
#include "network/transport/tor_control.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/files/key_files.hpp"
#include "rpc/admission.hpp"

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

void keep_onion_key(const std::filesystem::path& path, std::string_view key) {
  if (key.empty()) return;
  if (auto kept = write_onion_key(path, key); !kept) {
    fmt::print(stderr, "{}\n", kept.error());
    std::fflush(stderr);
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
    keep_onion_key(s.onion_key_path, published->key.view());
    fmt::print("  ★ [Supervisor Tor] Servicio Oculto v3 activado: {}:{}\n", published->host, published->virtual_port);
    std::fflush(stdout);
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

Task<void> discovery_peer_round(const DiscoverySettings& s, SeedEndpoints& seeds, const NetworkHandle& handle,
                                asio::thread_pool* blocking) {
  // A named job, not a braced temporary: g++ 12 destroys such a temporary of a co_await
  // expression twice.
  SeedPeersJob fetch{s.url, s.tor_only, s.client};
  auto job = co_await run_blocking_job(*blocking, std::move(fetch));
  if (!job || !*job) co_return;
  std::vector<std::string> to_dial = seeds.take(**job, std::chrono::steady_clock::now());
  for (const std::string& endpoint : to_dial) {
    fmt::print("[Veko Discovery] Nuevo validador/peer detectado en Cloudflare: {}. Conectando...\n", endpoint);
  }
  std::fflush(stdout);
  for (std::string& endpoint : to_dial) (void)co_await handle.connect(std::move(endpoint));
}

std::vector<Transaction> seed_txs_to_admit(std::span<const DiscoveryPendingTx> pending, const SharedCell<Mempool>& mempool) {
  std::vector<Transaction> out;
  std::set<Hash512> chosen;
  std::size_t bytes = 0;
  for (const DiscoveryPendingTx& record : pending) {
    if (out.size() >= kSeedTxsPerRound) break;
    // The text's length first: a transaction gossip would refuse is not decoded at all.
    if (!record.raw_tx || record.raw_tx->size() > 2 * kMaxGossipTxBytes) continue;
    auto raw = hex_decode(*record.raw_tx);
    if (!raw) continue;
    auto decoded = decode_transaction(*raw);
    // Trailing bytes would let one signed transaction travel under many different texts.
    if (!decoded || decoded->second != raw->size() || !gossip_tx_shaped(decoded->first)) continue;
    const std::size_t size = decoded->first.encoded_len();
    if (size > kSeedTxBytesPerRound - bytes) continue;
    const Hash512 id = tx_id(decoded->first);
    {
      auto pool = mempool->lock();
      if (!pool) break;
      if ((*pool)->contains(id)) continue;
    }
    if (!chosen.insert(id).second) continue;
    bytes += size;
    out.push_back(std::move(decoded->first));
  }
  return out;
}

Task<std::size_t> discovery_tx_round(const DiscoverySettings& s, const SeedTxAdmission& admit,
                                     asio::thread_pool* blocking) {
  SeedPendingTxsJob fetch{s.tx_url, s.tor_only, s.client};  // named: see discovery_peer_round
  auto job = co_await run_blocking_job(*blocking, std::move(fetch));
  if (!job || !*job) co_return 0;
  // Decoding and admission block: both on the pool, one submission after another, each waiting for
  // the batch it joins, never admitted outside the admission.
  auto admit_job = [pending = std::move(**job), admit]() {
    std::vector<Hash512> admitted;
    const std::uint64_t now = system_unix_seconds();
    for (Transaction& tx : seed_txs_to_admit(pending, admit.mempool)) {
      auto outcome = admit.admission->submit(tx, now);
      if (outcome && *outcome && **outcome) admitted.push_back(***outcome);
    }
    return admitted;
  };
  auto admitted = co_await run_blocking_job(*blocking, std::move(admit_job));
  if (!admitted) co_return 0;
  for (const Hash512& id : *admitted) fmt::print("[Gateway Sync] Transacción importada desde Cloudflare: {}\n", id);
  std::fflush(stdout);
  co_return admitted->size();
}

Task<void> discovery_sync_task(DiscoverySettings settings, std::shared_ptr<RunningFlag> running, SeedEndpoints seeds,
                               NetworkHandle handle, SeedTxAdmission admit, asio::thread_pool* blocking) {
  BurstTicker interval(co_await asio::this_coro::executor, settings.period);
  co_await interval.tick();  // due at once: the first round comes one period after the start
  while (running->is_set()) {
    co_await interval.tick();
    if (!running->is_set()) break;
    co_await discovery_peer_round(settings, seeds, handle, blocking);
    co_await discovery_tx_round(settings, admit, blocking);
  }
}

Task<void> relay_again_task(std::shared_ptr<RelayLedger> ledger, SharedCell<Mempool> mempool, NetworkHandle handle,
                            std::shared_ptr<TxDropCounts> drops, std::shared_ptr<RunningFlag> running,
                            std::chrono::steady_clock::duration period) {
  BurstTicker interval(co_await asio::this_coro::executor, period);
  co_await interval.tick();  // due at once: the first round comes one period after the start
  while (running->is_set()) {
    co_await interval.tick();
    if (!running->is_set()) break;
    std::vector<RelayLedger::Due> due;
    {
      auto pool = mempool->lock();
      if (!pool) co_return;
      due = ledger->take_due(**pool, std::chrono::steady_clock::now());
    }
    for (RelayLedger::Due& d : due) {
      auto queued = handle.broadcast_tx_except(*d.tx, d.source);
      if (!queued) co_return;  // the service is gone
      if (!*queued) {
        ledger->missed(d.id);
        drops->relay_missed.fetch_add(1, std::memory_order_relaxed);
      }
    }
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
