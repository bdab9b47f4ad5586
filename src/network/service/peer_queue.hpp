#pragma once
// A peer's outgoing queue, bounded twice: at most kPeerQueueCapacity messages, and at most
// kPeerQueueByteCap bytes of encoding held for the peer, counting the queued messages and the one
// its writer is sealing and writing. Every message counts the whole encoding it keeps alive, even
// when other peers' queues share that buffer: that is what this peer pins while it is slow.
//
// The byte count is taken when a producer queues a message (`admit`) and given back when the item
// is released: once written, or discarded with a queue that closed. A message that would take the
// count past the cap is dropped for that peer at once (no wait); other peers are not affected.
//
// Room for messages (the count of 100) is waited for, at most kQueueRoomTimeoutSecs, by consensus
// messages and answers only. Transaction gossip is offered (`offer`): queued while fewer than
// kPeerQueueTxGossipLimit messages wait, else dropped for that peer at once. It thus never holds up
// its producer, and it always leaves room for the messages that keep the chain going.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/async/channel.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"

namespace veko {

// Room in each peer's outgoing queue, in messages.
inline constexpr std::size_t kPeerQueueCapacity = 100;
// Transaction gossip joins a peer's queue only while fewer messages than this wait in it; the last
// quarter is kept for proposals, votes, certificates, timeouts and answers.
inline constexpr std::size_t kPeerQueueTxGossipLimit = 75;
// Bytes of encoding a peer may pin: one message of the largest size a frame carries, and 4 MiB of
// ordinary traffic (votes, proposals, transactions) behind it.
inline constexpr std::size_t kPeerQueueByteCap = kMaxFramePayload + 4 * 1024 * 1024;

// The bytes held for one peer; shared by the queue's producers and the items in it.
class QueueBytes {
 public:
  explicit QueueBytes(std::size_t cap) : cap_(cap) {}
  QueueBytes(const QueueBytes&) = delete;
  QueueBytes& operator=(const QueueBytes&) = delete;

  // Takes `n` bytes unless that would pass the cap.
  bool try_take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

// Bytes taken from a peer's count, given back when released. Move-only.
class QueueBytesHold {
 public:
  QueueBytesHold(std::shared_ptr<QueueBytes> from, std::size_t n) : from_(std::move(from)), n_(n) {}
  QueueBytesHold(QueueBytesHold&& o) noexcept : from_(std::move(o.from_)), n_(std::exchange(o.n_, 0)) {}
  QueueBytesHold& operator=(QueueBytesHold&& o) noexcept {
    if (this != &o) {
      release();
      from_ = std::move(o.from_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  QueueBytesHold(const QueueBytesHold&) = delete;
  QueueBytesHold& operator=(const QueueBytesHold&) = delete;
  ~QueueBytesHold() { release(); }

 private:
  void release() {
    if (from_ && n_ != 0) from_->give_back(n_);
    n_ = 0;
  }
  std::shared_ptr<QueueBytes> from_;
  std::size_t n_ = 0;
};

// One item of a peer's queue: the shared encoding and the bytes it holds in this peer's count, and
// for a relay counted node-wide (shared.hpp, relay_budget) its share of that count, which goes back
// with the last item of the relay.
struct QueuedMessage {
  EncodedMessage message;
  QueueBytesHold hold;
  std::shared_ptr<const void> relay_hold = {};
};

// A producer's end of one peer's queue (the value of the peer map).
struct PeerQueue {
  Sender<QueuedMessage> tx;
  std::shared_ptr<QueueBytes> bytes;

  // The item for `message`, holding its bytes in this peer's count; nothing when the count has no
  // room for them (the message is then dropped for this peer).
  std::optional<QueuedMessage> admit(EncodedMessage message, std::shared_ptr<const void> relay_hold = {}) const {
    const std::size_t n = message.bytes().size();
    if (!bytes->try_take(n)) return std::nullopt;
    return QueuedMessage{std::move(message), QueueBytesHold(bytes, n), std::move(relay_hold)};
  }
  // A message that may be dropped, queued now or never: only while the byte count has room for it
  // and fewer than `limit` messages wait. Whether it was queued.
  bool offer(EncodedMessage message, std::size_t limit, std::shared_ptr<const void> relay_hold = {}) const {
    auto item = admit(std::move(message), std::move(relay_hold));
    return item && tx.try_send_below(std::move(*item), limit).has_value();
  }
  // Whether the count has room for `n` more bytes now (another producer may take it first).
  bool has_room(std::size_t n) const { return n <= bytes->cap() - bytes->used(); }
  bool same_queue(const PeerQueue& o) const { return tx.same_channel(o.tx); }
};

// A reference to a peer's queue that does not keep it open (the session's own, for answering Ping).
struct WeakPeerQueue {
  WeakSender<QueuedMessage> tx;
  std::shared_ptr<QueueBytes> bytes;

  std::optional<PeerQueue> upgrade() const {
    auto strong = tx.upgrade();
    if (!strong) return std::nullopt;
    return PeerQueue{std::move(*strong), bytes};
  }
  bool same_queue(const PeerQueue& o) const { return tx.same_channel(o.tx); }
};

// A new queue: the producers' end, the session's weak reference and the writer's receiver.
inline std::tuple<PeerQueue, WeakPeerQueue, Receiver<QueuedMessage>> make_peer_queue(
    std::size_t byte_cap = kPeerQueueByteCap) {
  auto [tx, rx] = make_channel<QueuedMessage>(kPeerQueueCapacity);
  auto bytes = std::make_shared<QueueBytes>(byte_cap);
  WeakPeerQueue weak{tx.downgrade(), bytes};
  return {PeerQueue{std::move(tx), std::move(bytes)}, std::move(weak), std::move(rx)};
}

}  // namespace veko
