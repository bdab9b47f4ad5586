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
// byte limit (it is still in its sender's mempool). A peer may gossip transactions of up to 2 MB,
// so the count alone would let a few peers park gigabytes here. A submission waits for its batch
// and gets the outcome; when the queue is full, or the admission stopped, submit() hands the
// transaction back untouched and the caller admits it alone, the way it did before.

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
#include <thread>

#include "common/cell.hpp"
#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/signature_cache.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "rpc/context.hpp"
#include "storage/data_dir.hpp"
#include "tx/transaction.hpp"

namespace veko {

// A gossiped transaction the mempool took, and the peer it came from: useful work of that peer's,
// and the transaction to pass on to every other peer. A transaction goes on only once this node has
// admitted it, so junk stops at the first node it reaches. Called on the admission thread while both
// cells are held, in admission order with the submissions' broadcasts (a child never goes out before
// its parent): it must not wait.
using GossipAdmitted = std::function<void(const SocketAddr& sender, std::shared_ptr<const Transaction> tx)>;
// A gossiped transaction refused for a bad or missing signature (MempoolError::is_bad_signature):
// junk of the peer it came from. Called on the admission thread after the cells are released.
using GossipJunk = std::function<void(const SocketAddr& sender)>;

// What an admission needs. `broadcast_tx` (optional) gets every admitted submission, while both
// cells are held, in admission order. `gossip_admitted` (optional) gets every admitted gossiped
// transaction the same way, `gossip_junk` (optional) hears of every one refused for its signatures.
struct AdmissionCells {
  SharedCell<Storage> storage;  // the committed height (chain.meta), read once per batch
  SharedCell<UtxoState> utxo;
  SharedCell<Mempool> mempool;
  SignatureCacheRef signature_cache;
  std::shared_ptr<const BroadcastTx> broadcast_tx;
  GossipAdmitted gossip_admitted = {};
  GossipJunk gossip_junk = {};
};

// A gossiped transaction the mempool refused: its id, the peer it came from, why. Called on the
// admission thread after the cells are released.
using GossipRefused = std::function<void(const Hash512& id, const SocketAddr& sender, const MempoolError& error)>;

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

  TxAdmission(AdmissionCells cells, GossipRefused refused, std::size_t gossip_byte_limit = kGossipByteLimit);
  ~TxAdmission();  // stop()
  TxAdmission(const TxAdmission&) = delete;
  TxAdmission& operator=(const TxAdmission&) = delete;

  // Starts the admission thread ("veko-admit"). Without it, queued transactions wait for stop().
  void start();
  // No more transactions are taken; those already queued are admitted, then the thread ends.
  void stop();

  // A gossiped transaction, never waiting: false when it was dropped (queue at kGossipLimit, the
  // byte limit reached, or stopped). `now`: the arrival, Unix seconds.
  bool offer(Transaction tx, const SocketAddr& sender, std::uint64_t now);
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
    Transaction tx;
    std::uint64_t now = 0;
    std::optional<SocketAddr> sender;                    // gossip
    std::optional<SubmitWaiter> waiter;                  // submission
  };

  void run();
  void admit_batch(std::deque<Item>& batch);

  AdmissionCells cells_;
  GossipRefused refused_;
  const std::size_t gossip_byte_limit_;
  std::mutex mu_;  // a leaf: the queue and the flags, never held while admitting
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t gossip_bytes_ = 0;  // encoded bytes of the gossip queued or in the batch under way
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> admitted_{0};
};

}  // namespace veko
