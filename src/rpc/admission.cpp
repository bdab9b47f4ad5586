#include "rpc/admission.hpp"

#include <pthread.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "rpc/methods.hpp"

namespace veko {

TxAdmission::TxAdmission(AdmissionCells cells, GossipRefused refused, std::size_t gossip_byte_limit)
    : cells_(std::move(cells)), refused_(std::move(refused)), gossip_byte_limit_(gossip_byte_limit) {}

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
    if (!started_ || stopping_ || queue_.size() >= kGossipLimit) return false;
    if (bytes > gossip_byte_limit_ - std::min(gossip_bytes_, gossip_byte_limit_)) return false;
    gossip_bytes_ += bytes;
    queue_.push_back(Item{std::move(tx), now, sender, std::nullopt});
  }
  wake_.notify_one();
  return true;
}

std::optional<SubmitOutcome> TxAdmission::submit(Transaction& tx, std::uint64_t now) {
  std::future<SubmitOutcome> outcome;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_ || queue_.size() >= kCapacity) return std::nullopt;
    std::promise<SubmitOutcome> waiter;
    outcome = waiter.get_future();
    queue_.push_back(Item{std::move(tx), now, std::nullopt, SubmitWaiter(std::move(waiter))});
  }
  wake_.notify_one();
  // Every queued item is admitted before the thread ends, so the promise is always kept.
  return outcome.get();
}

bool TxAdmission::submit_then(Transaction& tx, std::uint64_t now, SubmitDone& done) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(Item{std::move(tx), now, std::nullopt, SubmitWaiter(std::move(done))});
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
    }
    std::size_t gossip_bytes = 0;
    for (const Item& item : batch) {
      if (item.sender) gossip_bytes += item.tx.encoded_len();
    }
    admit_batch(batch);
    std::lock_guard lock(mu_);
    gossip_bytes_ -= gossip_bytes;
  }
}

void TxAdmission::admit_batch(std::deque<Item>& batch) {
  const std::size_t n = batch.size();
  std::vector<Transaction> txs;
  txs.reserve(n);
  for (Item& item : batch) txs.push_back(std::move(item.tx));
  std::vector<Hash512> ids;
  ids.reserve(n);
  for (const Transaction& tx : txs) ids.push_back(tx_id(tx));

  std::vector<std::optional<SubmitOutcome>> outcomes(n);
  std::vector<std::optional<MempoolError>> refusals(n);
  auto fail_all = [&] {
    for (std::size_t i = 0; i < n; ++i) outcomes[i] = std::unexpected(CellPoisoned{});
  };
  std::uint64_t height = 0;
  bool poisoned = false;
  if (auto storage = cells_.storage->lock()) {
    height = chain_height_or_zero(**storage);
  } else {
    poisoned = true;
  }
  // Look-ups first, under a short hold of the UTXO cell: a transaction the pool or the state refuses
  // before its signatures gets no signature hash here, and the admission below refuses it the same
  // way.
  std::vector<std::uint8_t> wanted(n, 0);
  if (!poisoned) {
    if (auto utxo = cells_.utxo->lock()) {
      for (std::size_t i = 0; i < n; ++i) {
        wanted[i] = Mempool::check_signature_hash_work(txs[i]) && (*utxo)->check_before_signatures(txs[i], height);
      }
    } else {
      poisoned = true;
    }
  }
  // The signatures of the rest on the check pool with no cell held, each transaction input by input
  // up to its first failure: the verdicts (and the cache entries) then stand in for the
  // verifications under the cells.
  std::vector<std::vector<std::uint8_t>> verdicts =
      poisoned ? std::vector<std::vector<std::uint8_t>>(n)
               : preverify_in_input_order(cells_.signature_cache.get(), txs, wanted);
  std::size_t admitted = 0;
  if (!poisoned) {
    // Declared in this order, released in the reverse: mempool first, then utxo.
    auto utxo = cells_.utxo->lock();
    if (!utxo) {
      poisoned = true;
    } else if (auto pool = cells_.mempool->lock(); !pool) {
      poisoned = true;
    } else {
      const BroadcastTx* broadcast = cells_.broadcast_tx && *cells_.broadcast_tx ? cells_.broadcast_tx.get() : nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        const bool submission = batch[i].waiter.has_value();
        std::optional<Transaction> copy;
        if (submission && broadcast != nullptr) copy.emplace(txs[i]);
        auto inserted = (*pool)->insert(std::move(txs[i]), **utxo, height, batch[i].now, verdicts[i]);
        if (inserted) {
          ++admitted;
          // Still under both cells, so the broadcast order is the admission order.
          if (copy) (*broadcast)(std::move(*copy));
          if (!submission && cells_.gossip_admitted) {
            if (const MempoolEntry* entry = (*pool)->find(*inserted)) cells_.gossip_admitted(*batch[i].sender, entry->tx);
          }
        } else if (!submission) {
          refusals[i] = inserted.error();
        }
        if (submission) outcomes[i] = SubmitOutcome(std::move(inserted));
      }
    }
  }
  if (poisoned) fail_all();
  batches_.fetch_add(1, std::memory_order_relaxed);
  admitted_.fetch_add(admitted, std::memory_order_relaxed);

  for (std::size_t i = 0; i < n; ++i) {
    Item& item = batch[i];
    if (item.waiter) {
      item.waiter->set_value(std::move(*outcomes[i]));
    } else if (refusals[i]) {
      if (refused_) refused_(ids[i], *item.sender, *refusals[i]);
      if (refusals[i]->is_bad_signature() && cells_.gossip_junk) cells_.gossip_junk(*item.sender);
    }
  }
}

}  // namespace veko
