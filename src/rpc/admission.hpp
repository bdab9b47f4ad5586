#pragma once
// Transactions admitted in batches, on one thread of their own: JSON-RPC submissions and the
// transactions peers gossip go into one bounded queue, and each round takes what waits (at most
// kMaxBatch), reads the committed height, looks every input up under the UTXO cell (no signature
// hash computed: a transaction naming outputs nobody has, or carrying no signatures, ends there),
// verifies the signatures of the rest on the check pool with no cell held, input by input and
// stopping at each transaction's first failure, then takes the UTXO and mempool cells once for the
// whole batch.
//
// One admission at a time per transaction, under the cells the consensus worker needs for every
// block, was what a loaded node spent its time on: a thousand lock hand-overs a second between the
// RPC threads and the event loop, and the worker (proposal, commit) waiting in that crowd for its
// turn. A batch takes the cells a few times a second, and the event loop no longer holds up votes
// and blocks behind transaction traffic.
//
// Gossip never waits: offer() drops the transaction when kGossipLimit transactions already wait, or
// when the gossiped transactions not yet admitted (queued or in the batch under way) would pass the
// byte limit. A peer may gossip transactions of up to 2 MB, so the count alone would let a few
// peers park gigabytes here. A dropped transaction was not recorded as seen by the network (only a
// verdict is), so its next copy is welcome, and its senders send it again while their pools hold it
// (relay_ledger.hpp). A submission waits for its batch and gets the outcome; when the queue is full,
// or the admission stopped, submit() hands the transaction back untouched and the caller admits it
// at once (admit_now), through the same chain.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <map>
#include <thread>
#include <tuple>

#include "common/cell.hpp"
#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/signature_cache.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "rpc/context.hpp"
#include "rpc/relay_ledger.hpp"
#include "staking/staking_pool.hpp"
#include "storage/data_dir.hpp"
#include "tx/transaction.hpp"

namespace veko {

// Where every transaction goes once the node has decided on it, whichever door it came in by
// (peer gossip, JSON-RPC, the seed directory, the event handler without the batched admission):
// admit_transactions below is the one chain of checks and the one insert, and these are the one
// place it hands its verdicts to.
//
// An admitted transaction goes on: a gossiped one (`source`) as that peer's useful work, to every
// peer but it; a local one to every peer. Called while both cells are held, in admission order
// (a child never goes out before its parent): it must not wait. False: the network had no room for
// it now (the relay ledger sends it at its next round).
using TxRelay = std::function<bool(const std::optional<SocketAddr>& source, const std::shared_ptr<const Transaction>& tx)>;
// A gossiped transaction the pool refused: its sender, id, why and its encoded size (what the
// refusal costs the sender follows from those).
struct TxRefusal {
  SocketAddr sender;
  Hash512 id;
  MempoolError error;
  std::size_t bytes = 0;
};
// The gossiped transactions of one batch that the pool refused, in admission order (so that what a
// sender's refusals cost can be reported once per batch). Called after the cells are released,
// only when there is one; must not wait.
using GossipRefused = std::function<void(std::span<const TxRefusal> refusals)>;

// Transactions dropped for room on their way, for the operator (the daemon prints them as it stops).
struct TxDropCounts {
  std::atomic<std::uint64_t> queue_full{0};    // gossip the admission queue had no room for
  std::atomic<std::uint64_t> pool_full{0};     // refused by a full pool, from any door
  std::atomic<std::uint64_t> relay_missed{0};  // admitted, but the network had no room for its relay then
};

// What an admission needs. Every callback and the ledger are optional.
struct AdmissionCells {
  SharedCell<Storage> storage;  // the committed height (chain.meta), read once per batch
  SharedCell<UtxoState> utxo;
  SharedCell<Mempool> mempool;
  SignatureCacheRef signature_cache;
  TxRelay relay = {};
  GossipRefused refused = {};
  std::shared_ptr<RelayLedger> relay_ledger = {};
  std::shared_ptr<TxDropCounts> drops = {};
  // The committed staking pool: when set, a batch that holds a deposit or an unbond signal takes it
  // before the UTXO cell (the worker's order) and the pool judges those payments by it.
  SharedCell<StakingPool> staking = {};
};

// A relay through the JSON-RPC broadcast callback (every peer), for a context without the node's
// network: it never reports the network busy.
TxRelay relay_through(std::shared_ptr<const BroadcastTx> broadcast);

// One transaction at the door: a gossiped one names its sender.
struct TxArrival {
  Transaction tx;
  std::uint64_t now = 0;  // the arrival, Unix seconds
  std::optional<SocketAddr> sender = std::nullopt;
};

// Admits `arrivals` as one batch: reads the committed height, looks every input up under the UTXO
// cell (no signature hash computed for a transaction naming outputs nobody has, or carrying no
// signatures), verifies the signatures of the rest on the check pool with
// no cell held (input by input, stopping at each transaction's first failure), then takes the UTXO
// and mempool cells once (and before them the staking pool's, when one pays stake) and inserts each
// in order, handing each admitted one to `relay` (and the ledger) and, once the cells are released,
// each refused gossiped one to `refused`. The transactions are consumed. Each outcome is the
// mempool's verdict, or a poisoned cell.
std::vector<std::expected<std::expected<Hash512, MempoolError>, CellPoisoned>> admit_transactions(
    const AdmissionCells& cells, std::span<TxArrival> arrivals);

// The outcome of one submission: the mempool's verdict, or a poisoned cell.
using SubmitOutcome = std::expected<std::expected<Hash512, MempoolError>, CellPoisoned>;
// Told a submission's outcome on the admission thread, after the cells are released; must not wait.
using SubmitDone = std::move_only_function<void(SubmitOutcome)>;

// Where a submission's outcome goes: a thread blocked on its future, or a callback.
class SubmitWaiter {
 public:
  explicit SubmitWaiter(std::promise<SubmitOutcome> promise) : promise_(std::move(promise)) {}
  explicit SubmitWaiter(SubmitDone done) : done_(std::move(done)) {}
  void set_value(SubmitOutcome outcome) {
    if (done_) {
      done_(std::move(outcome));
    } else {
      promise_.set_value(std::move(outcome));
    }
  }

 private:
  std::promise<SubmitOutcome> promise_;
  SubmitDone done_;
};

class TxAdmission {
 public:
  static constexpr std::size_t kMaxBatch = 512;
  // Gossip is queued only while fewer than this many transactions wait; submissions up to kCapacity
  // (the RPC server admits at most 256 connections, so they rarely find it full).
  static constexpr std::size_t kGossipLimit = 2048;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kGossipByteLimit = 64 * 1024 * 1024;
  // Gossip of one sender that may wait at once: no peer's stream takes the queue from the others.
  static constexpr std::size_t kGossipPerSender = 64;

  explicit TxAdmission(AdmissionCells cells, std::size_t gossip_byte_limit = kGossipByteLimit);
  ~TxAdmission();  // stop()
  TxAdmission(const TxAdmission&) = delete;
  TxAdmission& operator=(const TxAdmission&) = delete;

  // Starts the admission thread ("veko-admit"). Without it, queued transactions wait for stop().
  void start();
  // No more transactions are taken; those already queued are admitted, then the thread ends.
  void stop();

  // A gossiped transaction, never waiting: false when it was dropped (queue at kGossipLimit, the
  // byte limit reached, kGossipPerSender of its sender's waiting, or stopped; counted in the cells'
  // drops). `now`: the arrival, Unix seconds.
  bool offer(Transaction tx, const SocketAddr& sender, std::uint64_t now);
  // A submission admitted at once on the caller's thread, through the same checks, cells, relay
  // and ledger: for a caller that found the queue full (not counted in admitted()).
  SubmitOutcome admit_now(Transaction tx, std::uint64_t now);
  // A submission: waits for the batch it joins and returns its outcome. Nothing (and `tx` as it was)
  // when the queue is full or the admission stopped.
  std::optional<SubmitOutcome> submit(Transaction& tx, std::uint64_t now);
  // The same without a waiting thread: `done` gets the outcome once the batch is admitted. False
  // (and `tx` and `done` as they were) when the queue is full or the admission stopped.
  bool submit_then(Transaction& tx, std::uint64_t now, SubmitDone& done);

  // Batches admitted so far and transactions in them (relaxed readings, for tests and figures).
  std::uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
  std::uint64_t admitted() const { return admitted_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    TxArrival arrival;
    std::size_t bytes = 0;               // gossip: its encoded size, counted against the byte limit
    std::optional<SubmitWaiter> waiter;  // submission
  };

  void run();
  void admit_batch(std::deque<Item>& batch);

  AdmissionCells cells_;
  const std::size_t gossip_byte_limit_;
  std::mutex mu_;  // a leaf: the queue and the flags, never held while admitting
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t gossip_bytes_ = 0;  // encoded bytes of the gossip queued or in the batch under way
  // Gossip queued (not yet taken into a batch) per sender; only senders with some.
  struct SenderLess {
    bool operator()(const SocketAddr& a, const SocketAddr& b) const {
      return std::tuple(a.v6_octets(), a.port(), a.scope_id(), a.is_v4()) <
             std::tuple(b.v6_octets(), b.port(), b.scope_id(), b.is_v4());
    }
  };
  std::map<SocketAddr, std::size_t, SenderLess> queued_by_sender_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> admitted_{0};
};

}  // namespace veko
