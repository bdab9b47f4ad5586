#include "rpc/admission.hpp"

#include <pthread.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "rpc/methods.hpp"

namespace veko {

TxRelay relay_through(std::shared_ptr<const BroadcastTx> broadcast) {
  if (!broadcast || !*broadcast) return {};
  return [broadcast = std::move(broadcast)](const std::optional<SocketAddr>&, const std::shared_ptr<const Transaction>& tx) {
    (*broadcast)(*tx);
    return true;
  };
}

std::vector<std::expected<std::expected<Hash512, MempoolError>, CellPoisoned>> admit_transactions(
    const AdmissionCells& cells, std::span<TxArrival> arrivals) {
  const std::size_t n = arrivals.size();
  std::vector<Hash512> ids;
  ids.reserve(n);
  for (const TxArrival& a : arrivals) ids.push_back(tx_id(a.tx));
  // A refused gossiped transaction's size, taken before the insert consumes it.
  std::vector<std::size_t> sizes(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (arrivals[i].sender) sizes[i] = arrivals[i].tx.encoded_len();
  }

  std::vector<std::expected<std::expected<Hash512, MempoolError>, CellPoisoned>> outcomes(
      n, std::unexpected(CellPoisoned{}));
  std::uint64_t height = 0;
  if (auto storage = cells.storage->lock()) {
    height = chain_height_or_zero(**storage);
  } else {
    return outcomes;
  }
  // Look-ups first, under a short hold of the UTXO cell: a transaction the state refuses before its
  // signatures gets no signature hash here, and the insert below refuses it the same way.
  std::vector<std::uint8_t> wanted(n, 0);
  if (auto utxo = cells.utxo->lock()) {
    for (std::size_t i = 0; i < n; ++i) {
      wanted[i] = Mempool::check_weight(arrivals[i].tx) && Mempool::check_signature_hash_work(arrivals[i].tx) &&
                  (*utxo)->check_before_signatures(arrivals[i].tx, height);
    }
  } else {
    return outcomes;
  }
  // The signatures of the rest on the check pool with no cell held, each transaction input by input
  // up to its first failure: the verdicts (and the cache entries) then stand in for the
  // verifications under the cells.
  std::vector<Transaction> txs;
  txs.reserve(n);
  for (TxArrival& a : arrivals) txs.push_back(std::move(a.tx));
  const std::vector<std::vector<std::uint8_t>> verdicts =
      preverify_in_input_order(cells.signature_cache.get(), txs, wanted);
  std::vector<TxRefusal> refusals;
  // Deposits and unbond signals are judged by the committed staking pool; only a batch that holds
  // one takes its cell, so transfers never wait on the staking step.
  const bool pays_stake =
      cells.staking && std::ranges::any_of(txs, [](const Transaction& tx) { return stake_payments(tx).has_value(); });
  {
    // Declared in this order, released in the reverse: mempool, utxo, then the staking pool.
    std::optional<Cell<StakingPool>::Guard> staking;
    StakeRules rules;
    if (pays_stake) {
      auto held = cells.staking->lock();
      if (!held) return outcomes;
      staking.emplace(std::move(*held));
      rules = stake_rules(**staking);
    }
    auto utxo = cells.utxo->lock();
    if (!utxo) return outcomes;
    auto pool = cells.mempool->lock();
    if (!pool) return outcomes;
    const auto steady_now = RelayLedger::Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<SocketAddr>& sender = arrivals[i].sender;
      auto inserted = (*pool)->insert(std::move(txs[i]), **utxo, height, arrivals[i].now, verdicts[i], rules);
      if (inserted) {
        // Still under both cells, so the relays go out in admission order.
        const MempoolEntry* entry = (*pool)->find(*inserted);
        if (cells.relay_ledger) cells.relay_ledger->admitted(*inserted, sender, **pool, steady_now);
        if (entry != nullptr && cells.relay && !cells.relay(sender, entry->tx)) {
          if (cells.relay_ledger) cells.relay_ledger->missed(*inserted);
          if (cells.drops) cells.drops->relay_missed.fetch_add(1, std::memory_order_relaxed);
        }
      } else {
        if (inserted.error().kind() == MempoolError::Kind::kFull && cells.drops) {
          cells.drops->pool_full.fetch_add(1, std::memory_order_relaxed);
        }
        if (sender) refusals.push_back(TxRefusal{*sender, ids[i], inserted.error(), sizes[i]});
      }
      outcomes[i] = std::move(inserted);
    }
  }
  if (cells.refused && !refusals.empty()) cells.refused(refusals);
  return outcomes;
}

TxAdmission::TxAdmission(AdmissionCells cells, std::size_t gossip_byte_limit)
    : cells_(std::move(cells)), gossip_byte_limit_(gossip_byte_limit) {}

TxAdmission::~TxAdmission() { stop(); }

void TxAdmission::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "veko-admit");
    run();
  });
}

void TxAdmission::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TxAdmission::offer(Transaction tx, const SocketAddr& sender, std::uint64_t now) {
  const std::size_t bytes = tx.encoded_len();  // once per transaction, shared by its copies
  {
    std::lock_guard lock(mu_);
    std::size_t& mine = queued_by_sender_[sender];
    const bool room = started_ && !stopping_ && queue_.size() < kGossipLimit && mine < kGossipPerSender &&
                      bytes <= gossip_byte_limit_ - std::min(gossip_bytes_, gossip_byte_limit_);
    if (!room) {
      if (mine == 0) queued_by_sender_.erase(sender);
      if (cells_.drops) cells_.drops->queue_full.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++mine;
    gossip_bytes_ += bytes;
    queue_.push_back(Item{TxArrival{std::move(tx), now, sender}, bytes, std::nullopt});
  }
  wake_.notify_one();
  return true;
}

SubmitOutcome TxAdmission::admit_now(Transaction tx, std::uint64_t now) {
  TxArrival arrival{std::move(tx), now, std::nullopt};
  auto outcomes = admit_transactions(cells_, std::span<TxArrival>(&arrival, 1));
  return std::move(outcomes.front());
}

std::optional<SubmitOutcome> TxAdmission::submit(Transaction& tx, std::uint64_t now) {
  std::future<SubmitOutcome> outcome;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_ || queue_.size() >= kCapacity) return std::nullopt;
    std::promise<SubmitOutcome> waiter;
    outcome = waiter.get_future();
    queue_.push_back(Item{TxArrival{std::move(tx), now}, 0, SubmitWaiter(std::move(waiter))});
  }
  wake_.notify_one();
  // Every queued item is admitted before the thread ends, so the promise is always kept.
  return outcome.get();
}

bool TxAdmission::submit_then(Transaction& tx, std::uint64_t now, SubmitDone& done) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(Item{TxArrival{std::move(tx), now}, 0, SubmitWaiter(std::move(done))});
  }
  wake_.notify_one();
  // Every queued item is admitted before the thread ends, so `done` is always called.
  return true;
}

void TxAdmission::run() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      if (queue_.size() <= kMaxBatch) {
        batch.swap(queue_);
      } else {
        for (std::size_t i = 0; i < kMaxBatch; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      for (const Item& item : batch) {
        if (!item.arrival.sender) continue;
        auto it = queued_by_sender_.find(*item.arrival.sender);
        if (it != queued_by_sender_.end() && --it->second == 0) queued_by_sender_.erase(it);
      }
    }
    std::size_t gossip_bytes = 0;
    for (const Item& item : batch) gossip_bytes += item.bytes;
    admit_batch(batch);
    std::lock_guard lock(mu_);
    gossip_bytes_ -= gossip_bytes;
  }
}

void TxAdmission::admit_batch(std::deque<Item>& batch) {
  std::vector<TxArrival> arrivals;
  arrivals.reserve(batch.size());
  for (Item& item : batch) arrivals.push_back(std::move(item.arrival));
  auto outcomes = admit_transactions(cells_, arrivals);
  std::size_t admitted = 0;
  for (const auto& outcome : outcomes) admitted += outcome && *outcome ? 1 : 0;
  batches_.fetch_add(1, std::memory_order_relaxed);
  admitted_.fetch_add(admitted, std::memory_order_relaxed);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].waiter) batch[i].waiter->set_value(std::move(outcomes[i]));
  }
}

}  // namespace veko
