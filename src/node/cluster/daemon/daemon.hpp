#pragma once
// The validator daemon behind `start`: opening the node (its files, keys, committee, ledger state
// and consensus worker), starting and stopping its services, and the event loop that feeds the
// network's events to the consensus engine in between; plus the tasks it spawns and owns the bodies
// of (Tor supervisor, discovery and gateway sync, local broadcast, redials, committee announcement).
//
//   run_daemon = open_node -> start_services -> "Nodo operativo" -> daemon_event_loop -> stop_services
//
// open_node builds everything in a fixed order and prints the start-up summary; it opens no socket
// (a seed directory, when configured, is asked for peers and the committee). start_services binds
// the listener and starts the network service, the onion attempt, the start-up dials and the tasks;
// stop_services stops them in the reverse order.
//
// Tasks and threads (all on the runtime handed in by `start`, at least 4 worker threads):
//   - the daemon's own task: start-up, then the event loop; it alone reads the event channel and
//     owns the handler's state (HandlerState), so the event handler never runs twice at once;
//   - the network service, the pacemaker, the RPC listener, the Tor supervisor, the discovery task,
//     the redial task and the committee announcement: detached tasks, each ending when it finds
//     `running` cleared (or when the runtime stops);
//   - transaction admission: a thread of its own (rpc/admission.hpp), stopped by stop_services;
//   - seed-directory requests and the seed's transactions (decoded, then submitted to admission one
//     after another), Tor cookie reads and peers' requests (the handler's request server, at most
//     two at once): jobs on the runtime's blocking pool.
// Locks: the daemon's own steps take no cell lock after the worker is built; the discovery task
// takes the Mempool cell alone (to skip the seed's transactions it holds) and hands the rest to the
// batched admission; the committee announcement takes the worker's cell alone, for one copy of the
// identifiers; PeerLinks' mutex is a leaf (nothing is locked under it). None is held across a
// suspension.
//
// Stopping: Ctrl+C / SIGTERM reach the daemon through an InterruptLatch that `start` fills from its
// signal handler. Start-up looks at it between steps; the loop wakes on it, and also wakes when the
// pacemaker clears `running` after its last round, so a node without peers still ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/error.hpp>
#include <asio/thread_pool.hpp>

#include "common/async/runtime.hpp"
#include "common/async/channel.hpp"
#include "common/cell.hpp"
#include "common/running_flag.hpp"
#include "common/socket_addr.hpp"
#include "consensus-types/validator.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "network/service/event_lanes.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/daemon/link_keeper.hpp"
#include "node/cluster/daemon/seed_endpoints.hpp"
#include "node/cluster/discovery/discovery.hpp"
#include "node/cluster/events/handler_state.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/peer_lines.hpp"
#include "node/cluster/files/node_config.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "rpc/admission.hpp"
#include "rpc/context.hpp"
#include "rpc/relay_ledger.hpp"
#include "storage/data_dir.hpp"

namespace veko {

// Fixed values of the daemon.
inline constexpr std::uint64_t kDaemonEmissionHorizon = 187'920'000;
inline constexpr std::uint64_t kDaemonCommitteeCap = 64;
inline constexpr std::uint64_t kDaemonStakingEpochLength = 1000;
inline constexpr std::uint64_t kDaemonPingIntervalSecs = 15;
inline constexpr std::uint64_t kMinDiscoveryIntervalSecs = 15;
inline constexpr std::uint64_t kTorSupervisorPeriodSecs = 30;
// How often the committee announcement looks for an election's new committee.
inline constexpr std::chrono::seconds kCommitteeCheckPeriod{1};
inline constexpr std::string_view kDaemonChainId = "veko-mainnet-1";

// Console lines of the stop.
inline constexpr std::string_view kInterruptNotice =
    "[Veko] Señal de interrupción recibida (Ctrl+C). Apagando nodo validador ordenadamente...";
inline constexpr std::string_view kClosingLine =
    "[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco.";
// The most bytes the network's byte budgets held at once over the run: the anonymous peers' large
// frames, the committee's, and the relayed commit-reveal lists (each bounded by one frame).
inline constexpr std::string_view kBudgetsLine =
    "[P2P] Máximo retenido a la vez: recepción {} bytes, recepción del comité {} bytes, retransmisión {} bytes";
// Transactions dropped for room over the run, where each was dropped: gossip the network's event
// lane had no room for, gossip the admission queue had no room for, refusals of a full pool, relays
// the network's command channel had no room for (sent again by the relay ledger), and copies a
// peer's queue had no room for. None of them is lost for good: the copy or round after is welcome.
inline constexpr std::string_view kDropsLine =
    "[P2P] Transacciones descartadas por falta de sitio: carril de eventos {}, cola de admisión {}, mempool llena {}, "
    "retransmisiones aplazadas {}, colas de peers {}";

// A stop request from outside the runtime (a signal). Triggered at most once; subscribers run once,
// on the triggering thread, or at once when it already fired. Thread-safe.
class InterruptLatch {
 public:
  void trigger() { flag_.clear(); }
  bool triggered() const { return !flag_.is_set(); }
  void on_trigger(std::function<void()> fn) { flag_.on_clear(std::move(fn)); }

 private:
  RunningFlag flag_;  // set = not yet triggered
};

struct DaemonContext {
  asio::thread_pool* blocking = nullptr;       // seed jobs, cookie reads; required
  std::shared_ptr<InterruptLatch> interrupt;  // null: the daemon stops only by its round limit
};

// Why start-up did not reach a running node.
struct StartupError {
  enum class Why : std::uint8_t {
    // `text` says why; nothing is printed for it here ("Error en el demonio del nodo: {}" is `start`'s).
    kFailed,
    // Ctrl+C between two steps: an orderly stop, whose lines run_daemon prints.
    kInterrupted,
    // The P2P port could not be bound: "[P2P Server Error] {}" and the closing line are printed.
    kListenerFailed,
  };
  Why why = Why::kFailed;
  std::string text;

  static StartupError failed(std::string text) { return {Why::kFailed, std::move(text)}; }
  // What the process reports. A service manager reads 0 as a clean stop and does not restart the
  // node, so every failure is non-zero; only a stop that was asked for is 0.
  int exit_status() const { return why == Why::kInterrupted ? 0 : 1; }
};

// What open_node built: the state every service of the node shares. The validator key and the
// committee are the worker's (an election replaces the committee there).
struct NodeContext {
  NodeConfig config;
  SocketAddr p2p_address = SocketAddr::v4({127, 0, 0, 1}, 0);
  std::vector<std::string> discovery_urls;  // collect_discovery_urls
  std::vector<std::string> startup_peers;   // configured, peers.db, seeds; dialled by start_services
  // The peer-exchange rules of this node (its addresses, what it may dial on a peer's word).
  PeerExchangeSettings exchange_settings;
  // The seed directories' endpoints known and taken so far, with their dial budget: the discovery
  // task goes on with it.
  SeedEndpoints seed_endpoints;
  std::string public_key_hex;
  Hash512 validator_id;
  Hash512 genesis;
  std::uint64_t committed_height = 0;  // the worker's, when it was built
  SharedCell<Storage> storage;
  SharedCell<UtxoState> utxo;
  SharedCell<Mempool> mempool;
  SharedCell<StakingPool> staking;
  SharedCell<AccountStore> accounts;
  SharedCell<ConsensusWorker> worker;
  SignatureCacheRef signature_cache;  // the live state's
};

// Start-up up to the worker: the banner and summary, the start-up peer list, the validator key, the
// committee, the data directory, genesis, the ledger state, the consensus core and its threshold
// keys, the account store and the staking pool, the cells and the worker; printing the start-up
// lines as it goes. The latch is looked at between steps. A failure returns before anything is
// written beyond the step that failed.
[[nodiscard]] Task<std::expected<NodeContext, StartupError>> open_node(NodeConfig config, DaemonContext context);

// Which links the node keeps up (LinkKeeper), shared by the event loop, which reports sessions, and
// the redial task, which dials. One mutex, held for one call of the keeper and never across a wait.
class PeerLinks {
 public:
  PeerLinks(std::size_t max_peers, LinkKeeper::Clock clock, LinkKeeper::Random random,
            std::optional<PeerAddr> own_listen = std::nullopt);

  void want(std::string_view endpoint);
  // PeerConnected, PeerDisconnected and PeerAuthenticated reach the keeper; other events are
  // ignored. Wakes the task.
  void observe(const NetworkEvent& event);
  // The session with `peer` proved the committee key `validator` (LinkKeeper::authenticated).
  void authenticated(const PeerAddr& peer, const Hash512& validator);
  std::vector<std::string> take_due();
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  bool has_session(std::string_view endpoint) const;
  // Waits for a change that may bring a dial forward (a session's end, `running` cleared).
  Task<void> wait_change();
  void wake();

 private:
  mutable std::mutex mu_;
  LinkKeeper keeper_;  // guarded by mu_
  // One slot: a wake that finds it taken is already pending. Read by the redial task alone.
  std::pair<Sender<char>, Receiver<char>> wake_ = make_channel<char>(1);
};

// Dials what the links want, when it falls due, until `running` is cleared. A task of its own rather
// than part of the event loop: a dial waits for room in the command channel, and that wait must hold
// up neither the events nor Ctrl+C.
Task<void> redial_task(std::shared_ptr<PeerLinks> links, NetworkHandle handle, std::shared_ptr<RunningFlag> running);

// The worker's committee, announced to the network whenever an election changes it (it was
// announced at start-up), checked once a period until `running` is cleared.
Task<void> committee_announce_task(SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                                   std::vector<Hash512> announced, std::shared_ptr<RunningFlag> running,
                                   std::chrono::steady_clock::duration period);
std::vector<Hash512> committee_ids(const ValidatorSet& committee);

struct NetworkShared;

// What start_services started and stop_services stops.
struct NodeServices {
  NetworkHandle handle;
  NetworkEventReceiver events;
  std::shared_ptr<RunningFlag> running;  // cleared once: every task ends at its next look
  std::shared_ptr<TxAdmission> admission;
  std::shared_ptr<PeerLinks> links;
  // The onion endpoint published at start-up, which names this node.
  std::optional<std::string> own_onion = std::nullopt;
  // The network's shared state, read once at the stop for its byte budgets' high-water marks.
  std::shared_ptr<const NetworkShared> network = {};
  // The bound on the lines a peer's input prints, shared by admission and the event handler.
  std::shared_ptr<PeerLines> peer_lines = std::make_shared<PeerLines>();
  // Admission's drops for room, read at the stop (kDropsLine).
  std::shared_ptr<TxDropCounts> drops = std::make_shared<TxDropCounts>();
};

// The network service (its listener bound first), the committee and trusted endpoints given to it,
// the onion attempt, the start-up dials, then the tasks: memory release, Tor supervisor (when the
// onion attempt failed), discovery (with a seed directory), admission, JSON-RPC (with an address),
// pacemaker, redials and committee announcement.
[[nodiscard]] Task<std::expected<NodeServices, StartupError>> start_services(const NodeContext& node,
                                                                              DaemonContext context);
// In the reverse order: `running` cleared (the pacemaker, JSON-RPC, redial, discovery, Tor and
// memory tasks end at their next look), then admission drained and stopped; the network service
// ends with the runtime. Then, when the node took in any large frame, one line tells the most bytes
// each of the network's byte budgets held at once over the run (kBudgetsLine), and when it dropped
// any transaction for room, one line tells how many and where (kDropsLine).
void stop_services(NodeServices& services);

// Runs the daemon to its end: an orderly stop (a signal, also during start-up, or the round limit),
// or a start-up error (kFailed with its text, or kListenerFailed, whose lines are printed).
[[nodiscard]] Task<std::expected<void, StartupError>> run_daemon(NodeConfig config, DaemonContext context);

// Runs `job` on the blocking pool; Err is the text of an exception that ended the job. The
// cancellation of the awaiting task still ends it.
template <typename F>
Task<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking_job(asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::string failure;
  try {
    result.emplace(co_await run_blocking(pool, std::move(job)));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "tarea interrumpida";
  }
  if (!result) co_return std::unexpected(std::move(failure));
  co_return std::move(*result);
}

// The event loop: hands each network event to the handler, one at a time, until `running` is
// found cleared (checked before each wait and woken by the clearing) or the latch fires (Ctrl+C).
// A closed event channel leaves the latch and the flag as the only ways out. With `admission`,
// gossiped transactions go to its queue without waiting (dropped when it is full) instead of to the
// handler, so votes and blocks never wait behind their admission.
enum class DaemonLoopEnd : std::uint8_t { kRunningCleared, kInterrupted };
// With `links`, each session's start and end is reported to it before the handler sees the event;
// a dialled session's start is also reported to the handler state's known-peer store.
Task<DaemonLoopEnd> daemon_event_loop(NetworkEventReceiver& events, const SharedCell<ConsensusWorker>& worker,
                                      const NetworkHandle& handle, HandlerState& handler_state,
                                      std::shared_ptr<RunningFlag> running, std::shared_ptr<InterruptLatch> interrupt,
                                      TxAdmission* admission = nullptr, PeerLinks* links = nullptr);

// --- pieces of start-up ---------------------------------------------------------------------------

// tor_only with a listen address off loopback: 127.0.0.1 with the same port; otherwise `listen`.
SocketAddr daemon_p2p_address(const SocketAddr& listen, bool tor_only);

// ".onion" anywhere in the ASCII-lower-cased text.
bool is_onion_address(std::string_view endpoint);
void retain_onion_peers(std::vector<std::string>& peers);

// Appends the usable lines of a peers.db text (trimmed; blank, "#" and repeated lines skipped, and
// lines that the known-peer store would not take, such as one that is not UTF-8), at most
// KnownPeerStore::kMaxKnownEndpoints of them: the file is read back at every start, so what it
// holds is treated as hostile too. A bad line, a torn last one above all, costs only itself.
void merge_peers_db_text(std::vector<std::string>& peers, std::string_view text);
// How much of peers.db start-up reads: far more than the store writes (kMaxKnownEndpoints lines of
// at most 256 bytes), so only a file grown by hand is cut (at its last whole line within it).
inline constexpr std::size_t kPeersDbReadLimit = std::size_t{1} << 20;

// The machine's own interface addresses (ports 0), for the peer-exchange rules; empty when they
// cannot be listed.
std::vector<SocketAddr> local_interface_addresses();

// One seed download of the start-up list; the runtime failure text when the job itself failed.
using SeedDownload = std::function<Task<std::expected<std::expected<std::vector<std::string>, std::string>, std::string>>(
    const std::string& url)>;

// Configured peers, then peers.db, then each URL's download (awaited in turn, with its lines: the
// count received, then one star line for each endpoint taken), then the tor_only filter. Of each
// download, only the endpoints `seeds` takes (seed_endpoints.hpp) join the list; the others known
// already are marked known there.
Task<std::vector<std::string>> build_startup_peer_list(const NodeConfig& config, std::span<const std::string> urls,
                                                        const SeedDownload& download, SeedEndpoints& seeds);

// "/api/peers" replaced by "/api/tx"; otherwise "api/tx" or "/api/tx" appended.
std::string discovery_transactions_url(std::string_view url);
std::uint64_t discovery_period_secs(std::uint64_t configured);

// max(min(n, quorum weight), 1).
std::uint64_t threshold_for(const ValidatorSet& committee);
// Generates and installs the committee key set, this node's share and a fresh ML-KEM-1024 key;
// prints the status line. Err: the caller-facing text.
[[nodiscard]] std::expected<void, std::string> setup_threshold_keys(ConsensusCore& core, const ValidatorSet& committee,
                                                                    const Hash512& own_id);

// --- tasks ----------------------------------------------------------------------------------------

// The callback the RPC server hands admitted transactions to: the reporting broadcast, which returns
// at once.
BroadcastTx broadcast_tx_closure(NetworkHandle handle);
// Queues the transaction for every peer without waiting (NetworkHandle::broadcast_tx: not at all
// while the command channel is half full); the reporting form prints a gone service on standard
// error.
void broadcast_local_tx(const NetworkHandle& handle, Transaction tx, bool report_errors);

// Keeps the key Tor handed out (none when empty) in the onion-key file, flushed to the device, before
// the caller announces the service: a node stopped or crashed right after the announcement comes
// back with the address it gave out, not a new one. A failed write does not stop the service; it is
// said on standard error, since the next start will get another address.
void keep_onion_key(const std::filesystem::path& path, std::string_view key);

struct TorSupervisorSettings {
  std::filesystem::path onion_key_path;
  std::optional<std::string> peer_discovery_url;
  std::string public_key_hex;
  std::optional<SecureString> tor_control_password;
  bool tor_only = false;
  std::uint16_t p2p_port = 0;
  SocketAddr p2p_address = SocketAddr::v4({127, 0, 0, 1}, 0);
  std::chrono::steady_clock::duration period = std::chrono::seconds(kTorSupervisorPeriodSecs);
};
// Retries the onion publication every period until it succeeds once or `running` is cleared.
Task<void> tor_supervisor_task(TorSupervisorSettings settings, std::shared_ptr<RunningFlag> running,
                               asio::thread_pool* blocking);

struct DiscoverySettings {
  std::string url;
  std::string tx_url;
  std::chrono::steady_clock::duration period = std::chrono::seconds(kMinDiscoveryIntervalSecs);
  bool tor_only = false;
  const SeedClient* client = nullptr;  // the node's client when null (tests pass their own)
};
// Where the seed directory's pending transactions go: the node's batched admission, the one that
// gossip and JSON-RPC submissions share (it broadcasts what it admits), past the mempool they may be
// in already.
struct SeedTxAdmission {
  std::shared_ptr<TxAdmission> admission;
  SharedCell<Mempool> mempool;
};
// The pending transactions one round takes at most, and their bytes together. The directory is an
// outside service, and its list a stream of work the node would otherwise take on in full every
// round: a gateway's transfers of one period fit, and what is left waits for the next round (the
// directory lists a transaction until a block holds it).
inline constexpr std::size_t kSeedTxsPerRound = 64;
inline constexpr std::size_t kSeedTxBytesPerRound = 4 * 1024 * 1024;

// One peer round: download, then announce and dial what `seeds` takes of it (seed_endpoints.hpp).
Task<void> discovery_peer_round(const DiscoverySettings& settings, SeedEndpoints& seeds, const NetworkHandle& handle,
                                asio::thread_pool* blocking);
// Of the directory's pending transactions, in its order, those a round admits: hex of at most twice
// kMaxGossipTxBytes digits (a longer text is not decoded), every byte used, the shape gossip must
// have (gossip_tx_shaped), not in the mempool yet, each once; at most kSeedTxsPerRound and
// kSeedTxBytesPerRound. Blocking (hex and transactions decoded, identifiers hashed).
std::vector<Transaction> seed_txs_to_admit(std::span<const DiscoveryPendingTx> pending, const SharedCell<Mempool>& mempool);
// One transaction round: download, then what seed_txs_to_admit takes goes to the admission, one
// submission after another on the blocking pool; each admitted one prints its line (the admission
// broadcasts it). Returns how many were admitted.
Task<std::size_t> discovery_tx_round(const DiscoverySettings& settings, const SeedTxAdmission& admit,
                                     asio::thread_pool* blocking);
// Once a period while `running` is set: the relays the ledger has due of what the pool still holds
// (RelayLedger::take_due, under the mempool cell) go to every peer but the one each came from,
// without waiting; one the network has no room for is due again at the next round and counted.
Task<void> relay_again_task(std::shared_ptr<RelayLedger> ledger, SharedCell<Mempool> mempool, NetworkHandle handle,
                            std::shared_ptr<TxDropCounts> drops, std::shared_ptr<RunningFlag> running,
                            std::chrono::steady_clock::duration period);
// Once a period while `running` is set: the free pages of the heap go back to the kernel
// (release_free_memory), so that an idle node's resident memory follows its live memory.
Task<void> release_memory_task(std::shared_ptr<RunningFlag> running, std::chrono::steady_clock::duration period);

Task<void> discovery_sync_task(DiscoverySettings settings, std::shared_ptr<RunningFlag> running, SeedEndpoints seeds,
                               NetworkHandle handle, SeedTxAdmission admit, asio::thread_pool* blocking);

}  // namespace veko
