// open_node: the start-up steps that build the node's state, before any socket is opened.

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/daemon/daemon_console.hpp"
#include "node/cluster/discovery/discovery_committee.hpp"
#include "node/cluster/files/committee_file.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/files/key_files.hpp"
#include "node/cluster/files/local_committee.hpp"
#include "storage/account_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"

namespace veko {
namespace {

using daemon_detail::say;

// Uses symlink_status, so a dangling symlink counts as present; a path whose status cannot be read
// counts as absent. Open_node uses it to tell a committee file that is missing from one that
// exists but does not load.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// Each VEKO_STARTUP_BOUNDARY returns kInterrupted with empty text, which run_daemon turns into an
// orderly stop. A failure returns kFailed with the step's text. Steps run in a fixed order: the
// committee must exist before the consensus core and the staking pool, and the key is consumed by
// the core.
Task<std::expected<NodeContext, StartupError>> open_node(NodeConfig config, DaemonContext context) {
  // Dereferenced without a check: `context.blocking` must be set, since the seed downloads and the
  // committee sync both run on it.
  asio::thread_pool& blocking = *context.blocking;
  const std::shared_ptr<InterruptLatch> interrupt = context.interrupt;
  // A signal during start-up takes effect at the next step boundary.
#define VEKO_STARTUP_BOUNDARY()                                                   \
  if (interrupt && interrupt->triggered()) {                                      \
    co_return std::unexpected(StartupError{StartupError::Why::kInterrupted, {}}); \
  }

  // P2P address, banner and summary.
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
  // First boundary: only console lines have been written so far.
  VEKO_STARTUP_BOUNDARY();

  // Start-up peer list.
  std::vector<std::string> urls = collect_discovery_urls(config);
  const bool tor_only = config.tor_only;
  // Captures the pool by reference, which holds because build_startup_peer_list is awaited within
  // this frame. The outer expected carries the text of an exception that ended the job; the inner
  // one carries the seed request's own result.
  SeedDownload download = [&blocking, tor_only](const std::string& url)
      -> Task<std::expected<std::expected<std::vector<std::string>, std::string>, std::string>> {
    SeedPeersJob job = seed_peers_job(url, tor_only);  // named: g++ 12 and co_await temporaries
    co_return co_await run_blocking_job(blocking, std::move(job));
  };
  // The seeds' endpoints are hints, dialled by the rules of peer exchange: never this node itself,
  // nor into its own machine or network unless its configured peers are there.
  PeerExchangeSettings exchange_settings = peer_exchange_settings(p2p, local_interface_addresses(), config.peers);
  // Built from the same exchange rules as the peer handler. It is moved into NodeContext, so the
  // discovery task keeps the dial budget spent here.
  SeedEndpoints seed_endpoints(PeerExchange(exchange_settings), tor_only);
  std::vector<std::string> startup_peers = co_await build_startup_peer_list(config, urls, download, seed_endpoints);
  VEKO_STARTUP_BOUNDARY();

  // Validator key.
  auto key = load_or_generate_validator_key(config.validator_key);
  // The loader's error text is passed on unchanged as kFailed.
  if (!key) co_return std::unexpected(StartupError::failed(std::move(key.error())));
  const Bytes public_key = key->public_key().to_bytes();
  std::string public_key_hex = hex_encode(public_key);
  // The validator's identity is the 512-bit hash of its public key bytes; committee sync and the
  // local committee both key on it.
  const Hash512 validator_id = hash512(public_key);
  say("  • ID Validador:      {}", validator_id);
  VEKO_STARTUP_BOUNDARY();

  // Committee. The seed request blocks its thread for the whole exchange, so it runs on the
  // blocking pool, not on a worker thread of the runtime.
  const auto sync_committee = [&]() -> Task<std::expected<ValidatorSet, std::string>> {
    // Copies what the job needs, since it runs on another thread. It dereferences
    // peer_discovery_url, so sync_committee is only called in branches that checked the URL.
    auto job = [url = *config.peer_discovery_url, file = config.committee_file, validator_id, tor_only] {
      return sync_committee_from_seed(url, file, validator_id, tor_only);
    };
    // An exception in the job and a refusal by the seed both end up as one text, which the caller
    // prints in its warning.
    auto done = co_await run_blocking_job(blocking, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*done);
  };
  std::optional<ValidatorSet> committee;
  {
    auto loaded = load_committee_file(config.committee_file);
    // Four cases. A file that exists but does not load stops start-up. A missing file goes to the
    // seed when there is one, and otherwise, or when the seed fails, to a new local committee
    // built from this node's key. For example, a loaded file with one validator and a seed URL
    // asks the seed and keeps that one validator if the seed fails.
    if (!loaded) {
      if (file_exists(config.committee_file)) {
        co_return std::unexpected(StartupError::failed(fmt::format("Error en archivo de comité: {}", loaded.error())));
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
        if (!local) co_return std::unexpected(StartupError::failed(std::move(local.error())));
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

  // Data directory.
  auto storage = open_data_dir(config.data_dir);
  if (!storage) {
    co_return std::unexpected(StartupError::failed(fmt::format("Error al abrir base de datos: {}", storage.error())));
  }
  // Copied out because `storage` is moved into its cell later, while the snapshot loads below
  // still need the directory.
  const DataDir dir = storage->dir();

  // Genesis.
  auto genesis = create_genesis(*storage);
  if (!genesis) co_return std::unexpected(StartupError::failed(std::move(genesis.error())));
  say("  • Bloque Génesis:    {}", *genesis);
  VEKO_STARTUP_BOUNDARY();

  // UTXO state.
  auto utxo = load_utxo_state(*storage, kDaemonEmissionHorizon);
  if (!utxo) {
    co_return std::unexpected(
        StartupError::failed(fmt::format("Error crítico al cargar estado UTXO (snapshot + WAL): {}", utxo.error())));
  }

  // Mempool.
  Mempool mempool{MempoolConfig{}};

  // Consensus core.
  auto core = load_safety_state(*committee, std::move(*key), config.data_dir);
  if (!core) {
    co_return std::unexpected(
        StartupError::failed(fmt::format("Error al cargar reglas de seguridad de consenso: {}", core.error())));
  }
  // Without a configured address, `core->reward_address` is left as loaded; only the console line
  // names the validator ID.
  if (config.reward_address) {
    core->reward_address = *config.reward_address;
    say("  ★ Pago Recompensas:  {}", *config.reward_address);
  } else {
    say("  • Pago Recompensas:  ID Validador ({})", validator_id);
  }

  // Threshold keys.
  if (auto keys = setup_threshold_keys(*core, *committee, validator_id); !keys) {
    co_return std::unexpected(StartupError::failed(keys.error()));
  }
  VEKO_STARTUP_BOUNDARY();

  // Account store: a damaged or empty snapshot is rebuilt from the UTXO state.
  AccountStore accounts;
  {
    auto snapshot = load_accounts_snapshot(dir);
    // An error and an empty snapshot both take the rebuild path. The restored store's height comes
    // from the chain metadata when both the read and the record succeed, and is 0 otherwise.
    if (snapshot && !snapshot->empty()) {
      std::uint64_t height = 0;
      if (auto meta = load_chain_meta(dir); meta && *meta) height = (*meta)->height;
      accounts = AccountStore::from_accounts(std::move(*snapshot), height);
    } else {
      accounts.rebuild_from_utxos(utxo->state, 0);
    }
  }

  // Staking pool. Only a missing snapshot means a new chain's pool: one that exists but does not
  // read holds stakes and the elected committee, which a fresh pool would silently replace on its
  // first save.
  std::optional<StakingPool> pool;
  {
    auto snapshot = load_staking_snapshot(dir);
    // The snapshot result has three outcomes: an error stops start-up, a value restores the pool,
    // and no snapshot at all creates a new pool.
    if (!snapshot) {
      co_return std::unexpected(
          StartupError::failed(fmt::format("Error al cargar pool de staking: {}", snapshot.error())));
    }
    if (*snapshot) {
      pool.emplace(StakingPool::from_snapshot(std::move(**snapshot)));
      say("  • Staking Pool:    Restaurado desde disco (Época {}, {} candidatos)", pool->current_epoch(),
          pool->candidates().size());
    } else {
      // A new pool starts from the chosen committee with epochs of kDaemonStakingEpochLength
      // (1000) blocks, and is saved at once so the next start restores it.
      pool.emplace(StakingPool::create(*committee, kDaemonStakingEpochLength));
      (void)save_staking_snapshot(dir, pool->to_snapshot());
    }
  }
  VEKO_STARTUP_BOUNDARY();

  // Cells and worker.
  auto storage_cell = make_shared_cell<Storage>(std::move(*storage));
  // Moves the state out of `utxo` but not `covered_height`, which is read separately two lines
  // below.
  auto utxo_cell = make_shared_cell<UtxoState>(std::move(utxo->state));
  auto mempool_cell = make_shared_cell<Mempool>(std::move(mempool));
  auto staking_cell = make_shared_cell<StakingPool>(std::move(*pool));
  auto accounts_cell = make_shared_cell<AccountStore>(std::move(accounts));
  // The storage, UTXO and mempool cells are shared between the worker and NodeContext, so every
  // service sees the state the worker commits.
  ConsensusWorker built = consensus_worker_new(std::move(*core), storage_cell, utxo_cell, mempool_cell,
                                               kDaemonEmissionHorizon, utxo->covered_height);
  built.set_account_store(accounts_cell);
  built.set_staking_pool(staking_cell);
  built.set_pruning(PruningConfig::daemon_default());
  built.set_committee_cap(CommitteeCap{true, kDaemonCommitteeCap});
  // Called after every setter, so the account store, staking pool, pruning and committee cap are
  // all installed before it runs.
  built.resume_after_restart();
  // Read from `built` before it moves into its cell; from then on the worker is reached only
  // through the cell.
  const std::uint64_t committed_height = built.committed_height();
  SignatureCacheRef signature_cache = built.signature_cache();
  auto worker_cell = make_shared_cell<ConsensusWorker>(std::move(built));
#undef VEKO_STARTUP_BOUNDARY

  // `config` is moved in here. That is safe because every earlier use either finished or copied
  // what it needed (tor_only, the seed URL, the committee path).
  NodeContext node{
      .config = std::move(config),
      .p2p_address = p2p,
      .discovery_urls = std::move(urls),
      .startup_peers = std::move(startup_peers),
      .exchange_settings = std::move(exchange_settings),
      .seed_endpoints = std::move(seed_endpoints),
      .public_key_hex = std::move(public_key_hex),
      .validator_id = validator_id,
      .genesis = *genesis,
      .committed_height = committed_height,
      .storage = std::move(storage_cell),
      .utxo = std::move(utxo_cell),
      .mempool = std::move(mempool_cell),
      .staking = std::move(staking_cell),
      .accounts = std::move(accounts_cell),
      .worker = std::move(worker_cell),
      .signature_cache = std::move(signature_cache),
  };
  co_return std::move(node);
}

}  // namespace veko
