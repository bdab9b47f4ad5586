// run_daemon: start-up, event loop, shutdown.

#include "node/cluster/daemon/daemon.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "common/async/channel.hpp"
#include "common/hex.hpp"
#include "network/service/network_service.hpp"
#include "network/transport/tor_control.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/discovery/discovery_committee.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/network_handler.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/events/pacemaker_loop.hpp"
#include "node/cluster/files/committee_file.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/files/key_files.hpp"
#include "node/cluster/files/local_committee.hpp"
#include "rpc/admission.hpp"
#include "rpc/server.hpp"
#include "storage/account_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"

namespace veko {
namespace {

using namespace asio::experimental::awaitable_operators;

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_stop(bool interrupted) {
  if (interrupted) say("\n{}", kInterruptNotice);
  say("{}", kClosingLine);
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Task<DaemonLoopEnd> daemon_event_loop(Receiver<NetworkEvent>& events, const SharedCell<ConsensusWorker>& worker,
                                      const NetworkHandle& handle, HandlerState& handler_state,
                                      std::shared_ptr<RunningFlag> running, std::shared_ptr<InterruptLatch> interrupt,
                                      TxAdmission* admission) {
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
      auto next = events.try_recv();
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
      if (next.error() == TryRecvError::kClosed) events_open = false;  // Ctrl+C alone from now on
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

Task<std::expected<DaemonEnd, std::string>> run_daemon(NodeConfig config, DaemonContext context) {
  asio::thread_pool& blocking = *context.blocking;
  const AsyncExecutor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<InterruptLatch> interrupt = context.interrupt;
  const auto interrupted = [&] { return interrupt && interrupt->triggered(); };
  // A signal during start-up takes effect at the next step boundary.
#define VEKO_STARTUP_BOUNDARY()      \
  if (interrupted()) {               \
    print_stop(true);                \
    co_return DaemonEnd::kStopped;   \
  }

  // 1-2. P2P address, banner and summary.
  const SocketAddr p2p = daemon_p2p_address(config.listen, config.tor_only);
  say("[Veko] Iniciando Nodo Validador Distribuido #{}", config.node_id);
  say("{}", kRule);
  if (config.tor_only) say("  • Modo Privacidad:   TOR-ONLY ESTRICTO (anti-fuga de IP activo)");
  say("  • Escucha P2P:       {}", p2p);
  if (config.rpc_addr) say("  • Servidor JSON-RPC: http://{}", *config.rpc_addr);
  say("  • Base de datos:     {}", config.data_dir.string());
  say("  • Clave validador:   {}", config.validator_key.string());
  say("  • Archivo comité:    {}", config.committee_file.string());
  if (config.peer_discovery_url) {
    say("  • Semilla Cloudflare:{}", *config.peer_discovery_url);
    say("  • Refresco discovery:cada {}s", config.discovery_interval_secs);
  }
  say("  • Peers objetivo:    {} nodo(s)", config.peers.size());
  for (const std::string& peer : config.peers) say("      → {}", peer);
  VEKO_STARTUP_BOUNDARY();

  // 3. Start-up peer list.
  const std::vector<std::string> urls = collect_discovery_urls(config);
  const bool tor_only = config.tor_only;
  SeedDownload download = [&blocking, tor_only](const std::string& url)
      -> Task<std::expected<std::expected<std::vector<std::string>, std::string>, std::string>> {
    SeedPeersJob job = seed_peers_job(url, tor_only);  // named: g++ 12 and co_await temporaries
    co_return co_await run_blocking_job(blocking, std::move(job));
  };
  std::vector<std::string> startup_peers = co_await build_startup_peer_list(config, urls, download);
  VEKO_STARTUP_BOUNDARY();

  // 4. Validator key.
  auto key = load_or_generate_validator_key(config.validator_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  const Bytes public_key = key->public_key().to_bytes();
  const std::string public_key_hex = hex_encode(public_key);
  const Hash512 validator_id = hash512(public_key);
  say("  • ID Validador:      {}", validator_id);
  VEKO_STARTUP_BOUNDARY();

  // 5. Committee. The seed request blocks its thread for the whole exchange, so it runs on the
  // blocking pool, not on a worker thread of the runtime.
  const auto sync_committee = [&]() -> Task<std::expected<ValidatorSet, std::string>> {
    auto job = [url = *config.peer_discovery_url, file = config.committee_file, validator_id, tor_only] {
      return sync_committee_from_seed(url, file, validator_id, tor_only);
    };
    auto done = co_await run_blocking_job(blocking, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*done);
  };
  std::optional<ValidatorSet> committee;
  {
    auto loaded = load_committee_file(config.committee_file);
    if (!loaded) {
      if (file_exists(config.committee_file)) {
        co_return std::unexpected(fmt::format("Error en archivo de comité: {}", loaded.error()));
      }
      if (config.peer_discovery_url) {
        auto synced = co_await sync_committee();
        if (synced) {
          committee = std::move(*synced);
        } else {
          say("  • Cloudflare Comité: Aviso ({}); inicializando validador soberano.", synced.error());
        }
      }
      if (!committee) {
        auto local = create_local_committee(config.committee_file, validator_id, public_key);
        if (!local) co_return std::unexpected(std::move(local.error()));
        committee = std::move(*local);
      }
    } else if (loaded->size() > 1 || !config.peer_discovery_url) {
      committee = std::move(*loaded);
    } else {
      auto synced = co_await sync_committee();
      if (synced) {
        committee = std::move(*synced);
      } else {
        say("  • Cloudflare Comité: Aviso de sincronización ({}); manteniendo comité local.", synced.error());
        committee = std::move(*loaded);
      }
    }
  }
  std::fflush(stdout);
  say("  • Total validadores: {}", committee->total_weight());
  say("  • Umbral quórum:     {} votos (> 2/3)", committee->quorum());
  VEKO_STARTUP_BOUNDARY();

  // 6. Data directory.
  auto storage = open_data_dir(config.data_dir);
  if (!storage) co_return std::unexpected(fmt::format("Error al abrir base de datos: {}", storage.error()));
  const DataDir dir = storage->dir();

  // 7. Genesis.
  auto genesis = create_genesis(*storage);
  if (!genesis) co_return std::unexpected(std::move(genesis.error()));
  say("  • Bloque Génesis:    {}", *genesis);
  VEKO_STARTUP_BOUNDARY();

  // 8. UTXO state.
  auto utxo = load_utxo_state(*storage, kDaemonEmissionHorizon);
  if (!utxo) {
    co_return std::unexpected(fmt::format("Error crítico al cargar estado UTXO (snapshot + WAL): {}", utxo.error()));
  }

  // 9. Mempool.
  Mempool mempool{MempoolConfig{}};

  // 10. Consensus core.
  auto core = load_safety_state(*committee, std::move(*key), config.data_dir);
  if (!core) {
    co_return std::unexpected(fmt::format("Error al cargar reglas de seguridad de consenso: {}", core.error()));
  }
  if (config.reward_address) {
    core->reward_address = *config.reward_address;
    say("  ★ Pago Recompensas:  {}", *config.reward_address);
  } else {
    say("  • Pago Recompensas:  ID Validador ({})", validator_id);
  }

  // 11. Threshold keys.
  if (auto keys = setup_threshold_keys(*core, *committee, validator_id); !keys) co_return std::unexpected(keys.error());
  VEKO_STARTUP_BOUNDARY();

  // 12. Account store: a damaged or empty snapshot is rebuilt from the UTXO state.
  AccountStore accounts;
  {
    auto snapshot = load_accounts_snapshot(dir);
    if (snapshot && !snapshot->empty()) {
      std::uint64_t height = 0;
      if (auto meta = load_chain_meta(dir); meta && *meta) height = (*meta)->height;
      accounts = AccountStore::from_accounts(std::move(*snapshot), height);
    } else {
      accounts.rebuild_from_utxos(utxo->state, 0);
    }
  }

  // 13. Staking pool. Only a missing snapshot means a new chain's pool: one that exists but does
  // not read holds stakes and the elected committee, which a fresh pool would silently replace
  // on its first save.
  std::optional<StakingPool> pool;
  {
    auto snapshot = load_staking_snapshot(dir);
    if (!snapshot) co_return std::unexpected(fmt::format("Error al cargar pool de staking: {}", snapshot.error()));
    if (*snapshot) {
      pool.emplace(StakingPool::from_snapshot(std::move(**snapshot)));
      say("  • Staking Pool:    Restaurado desde disco (Época {}, {} candidatos)", pool->current_epoch(),
          pool->candidates().size());
    } else {
      pool.emplace(StakingPool::create(*committee, kDaemonStakingEpochLength));
      (void)save_staking_snapshot(dir, pool->to_snapshot());
    }
  }
  VEKO_STARTUP_BOUNDARY();

  // 14. Cells and worker.
  auto storage_cell = make_shared_cell<Storage>(std::move(*storage));
  auto utxo_cell = make_shared_cell<UtxoState>(std::move(utxo->state));
  auto mempool_cell = make_shared_cell<Mempool>(std::move(mempool));
  auto staking_cell = make_shared_cell<StakingPool>(std::move(*pool));
  auto accounts_cell = make_shared_cell<AccountStore>(std::move(accounts));
  ConsensusWorker built = consensus_worker_new(std::move(*core), storage_cell, utxo_cell, mempool_cell,
                                               kDaemonEmissionHorizon, utxo->covered_height);
  built.set_account_store(accounts_cell);
  built.set_staking_pool(staking_cell);
  built.set_pruning(PruningConfig::daemon_default());
  built.set_committee_cap(CommitteeCap{true, kDaemonCommitteeCap});
  built.resume_after_restart();
  const std::uint64_t committed_height = built.committed_height();
  const SignatureCacheRef signature_cache = built.signature_cache();
  auto worker_cell = make_shared_cell<ConsensusWorker>(std::move(built));

  // 15. Network service.
  NetworkConfig net_config;
  net_config.listen_addr = p2p;
  net_config.genesis_hash = *genesis;
  net_config.initial_height = committed_height;
  net_config.ping_interval_secs = kDaemonPingIntervalSecs;
  net_config.max_peers = static_cast<std::size_t>(config.max_peers);
  net_config.tor_only = tor_only;
  auto [service, handle, events] = NetworkService::create(net_config, kNetworkChannelCapacity);
  // Bound here rather than inside the service's task: a validator without its listener would still
  // say it is operational and propose blocks no one sees, while every dial failed with the service
  // gone. It stops instead, before anything below writes to the data directory.
  if (auto bound = service.bind(ex); !bound) {
    print_p2p_server_error(bound.error());
    print_stop(false);
    co_return DaemonEnd::kListenerFailed;
  }
  (void)spawn(ex, p2p_service_task(std::move(service)));
  VEKO_STARTUP_BOUNDARY();

  // 16. Onion service (bounded by the control client's time-outs).
  const std::filesystem::path onion_key_path = config.data_dir / kOnionKeyFileName;
  bool onion_active = false;
  {
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    TorControlOptions tor_options;
    std::optional<SecureString> stored_key = read_onion_key(onion_key_path);
    auto published = co_await publish_onion_service(blocking, p2p, p2p.port(), std::move(stored_key),
                                                    config.tor_control_password, std::move(tor_options));
    if (published) {
      const std::string own = fmt::format("{}:{}", published->host, published->virtual_port);
      say("  ★ Tor Onion v3:      {}", own);
      (void)co_await handle.add_known_endpoint(own);
      if (!published->key.view().empty()) (void)write_onion_key(onion_key_path, published->key.view());
      for (const std::string& url : urls) {
        asio::post(blocking, seed_register_job(url, own, public_key_hex, tor_only));
      }
      onion_active = true;
    } else {
      say("  • Tor Control:       Pendiente ({}) — el supervisor reintentará automáticamente en segundo plano",
          published.error().message());
    }
  }
  VEKO_STARTUP_BOUNDARY();

  // 17. Start-up peers.
  for (const std::string& peer : startup_peers) {
    (void)co_await handle.add_known_endpoint(peer);
    (void)co_await handle.connect(peer);
  }
  VEKO_STARTUP_BOUNDARY();

  // 18. running.
  auto running = std::make_shared<RunningFlag>();

  // 19. Tasks.
  (void)spawn(ex, release_memory_task(running, kAllocatorReleasePeriod));
  if (!onion_active) {
    TorSupervisorSettings s;
    s.onion_key_path = onion_key_path;
    s.peer_discovery_url = config.peer_discovery_url;
    s.public_key_hex = public_key_hex;
    s.tor_control_password = config.tor_control_password;
    s.tor_only = tor_only;
    s.p2p_port = p2p.port();
    s.p2p_address = p2p;
    (void)spawn(ex, tor_supervisor_task(std::move(s), running, &blocking));
  }
  if (config.peer_discovery_url) {
    DiscoverySettings s;
    s.url = *config.peer_discovery_url;
    s.tx_url = discovery_transactions_url(s.url);
    s.period = std::chrono::seconds(discovery_period_secs(config.discovery_interval_secs));
    s.tor_only = tor_only;
    KnownEndpoints known = make_shared_cell<std::vector<std::string>>(startup_peers);
    DiscoveryCells cells{storage_cell, utxo_cell, mempool_cell, signature_cache};
    (void)spawn(ex, discovery_sync_task(std::move(s), running, std::move(known), handle, std::move(cells), &blocking));
  }
  // Gossiped transactions and RPC submissions, admitted in batches on a thread of their own.
  auto admission = std::make_shared<TxAdmission>(
      AdmissionCells{storage_cell, utxo_cell, mempool_cell, signature_cache,
                     std::make_shared<const BroadcastTx>(broadcast_tx_closure(handle))},
      [](const Hash512& id, const SocketAddr& sender, const MempoolError& error) {
        // One write per line: the event loop and the worker print from other threads.
        fmt::print(stdout, "{}\n", fmt::format("  [Mempool] Tx {} rechazada desde {}: {}", id, sender, error));
        std::fflush(stdout);
      });
  admission->start();
  if (config.rpc_addr) {
    RpcContext ctx;
    ctx.chain_id = std::string(kDaemonChainId);
    ctx.pruning = PruningConfig::daemon_default();
    ctx.storage = storage_cell;
    ctx.utxo = utxo_cell;
    ctx.mempool = mempool_cell;
    ctx.staking = staking_cell;
    ctx.broadcast_tx = std::make_shared<const BroadcastTx>(broadcast_tx_closure(handle));
    ctx.accounts = accounts_cell;
    ctx.signature_cache = signature_cache;
    ctx.admission = admission;
    auto rpc_running = std::make_shared<std::atomic<bool>>(true);
    running->on_clear([rpc_running] { rpc_running->store(false); });
    RpcServerOptions options;
    options.blocking_pool = &blocking;
    (void)spawn(ex, rpc_server_task(*config.rpc_addr, std::move(ctx), rpc_running, std::move(options)));
  }
  PacemakerSettings pace;
  pace.max_rounds = config.max_rounds;
  pace.block_time_secs = config.block_time_secs;
  pace.view_timeout_ticks = config.view_timeout_ticks.value_or(tor_only ? 6 : 3);
  (void)spawn(ex, pacemaker_task(pace, worker_cell, handle, running));

  // 20.
  say("{}", kRule);
  say("[Veko] Nodo operativo. Escuchando conexiones y participando en consenso BFT...");
  say("{}", kRule);

  // 21. Known peers, then the event loop.
  // Peers' requests are served on the blocking pool, off the event loop.
  HandlerState handler_state(KnownPeerStore(config.data_dir / kPeersDbFileName, tor_only, startup_peers),
                             RequestServerOptions{.pool = &blocking});
  const DaemonLoopEnd end =
      co_await daemon_event_loop(events, worker_cell, handle, handler_state, running, interrupt, admission.get());
  if (end == DaemonLoopEnd::kInterrupted) running->clear();
  // What is queued is admitted; a submission arriving later is admitted by its own handler.
  admission->stop();
  print_stop(end == DaemonLoopEnd::kInterrupted);
#undef VEKO_STARTUP_BOUNDARY
  co_return DaemonEnd::kStopped;
}

}  // namespace veko
