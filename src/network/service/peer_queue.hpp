#pragma once
// A peer's outgoing queue: two lanes, bounded twice. The consensus lane (proposals, compact blocks,
// votes, certificates, timeout votes and certificates) is always written first, so those never wait
// behind transaction gossip or a 16 MiB sync answer queued to the same peer; everything else takes
// the other lane. Each lane holds at most kPeerQueueCapacity messages, and both together at most
// kPeerQueueByteCap bytes of encoding, counting the queued messages and the one its writer is
// sealing and writing. Every message counts the whole encoding it keeps alive, even when other
// peers' queues share that buffer: that is what this peer pins while it is slow.
//
// Nothing ever waits for room in a peer's queue: a producer offers a message, and a message that
// finds no room is dropped for that peer alone. The byte count is taken when a message is queued and
// given back when the item is released (once written, or discarded with a queue that closed).
// Transaction gossip joins the other lane only while fewer than kPeerQueueTxGossipLimit messages
// wait in it, leaving the rest of the lane to answers. A message that had to go (not transaction
// gossip) and found its lane full marks the queue full since that moment (`QueueRoom`); the writer
// taking a message clears the mark, and a peer whose queue stays full for kQueueRoomTimeoutSecs is
// disconnected by its own writer (server.cpp). So one peer that stops reading costs every other
// peer, and the service loop, nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/async/channel.hpp"
#include "common/async/lanes.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"

namespace veko {

// Room in each lane of a peer's outgoing queue, in messages.
inline constexpr std::size_t kPeerQueueCapacity = 100;
// Transaction gossip joins a peer's other lane only while fewer messages than this wait in it; the
// last quarter is kept for answers.
inline constexpr std::size_t kPeerQueueTxGossipLimit = 75;
// Bytes of encoding a peer may pin: one message of the largest size a frame carries, and 4 MiB of
// ordinary traffic (votes, proposals, transactions) beside it.
inline constexpr std::size_t kPeerQueueByteCap = kMaxFramePayload + 4 * 1024 * 1024;
// How long a peer's queue may stay full (messages that had to go dropped for it) before the peer
// is disconnected.
inline constexpr std::uint64_t kQueueRoomTimeoutSecs = 20;

enum class QueueLane : std::uint8_t { kConsensus, kOther };

// The lane of a message type: consensus messages (GossipBlock, GossipVote, GossipQc,
// GossipCompactBlock, GossipTimeoutVote, GossipTimeoutCert) or the other one.
QueueLane queue_lane(std::uint8_t message_type);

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

// Since when a peer's queue has been full: set by the first producer whose message found no room,
// cleared by the writer each time it takes a message. Setting it rings the writer's watch (a
// one-slot channel), which disconnects the peer once the mark is kQueueRoomTimeoutSecs old.
// Lock-free: the mark is one atomic; the bell is a channel with its own leaf mutex.
class QueueRoom {
 public:
  using Clock = std::chrono::steady_clock;

  explicit QueueRoom(Sender<char> bell) : bell_(std::move(bell)) {}
  QueueRoom(const QueueRoom&) = delete;
  QueueRoom& operator=(const QueueRoom&) = delete;

  // A message that had to go found no room at `now`. Only the first of a run sets the mark.
  void note_full(Clock::time_point now) {
    Clock::rep none = kNone;
    if (full_since_.compare_exchange_strong(none, now.time_since_epoch().count(), std::memory_order_relaxed)) {
      (void)bell_.try_send(0);
    }
  }
  // The writer took a message: the queue has room again.
  void note_taken() { full_since_.store(kNone, std::memory_order_relaxed); }
  std::optional<Clock::time_point> full_since() const {
    const Clock::rep at = full_since_.load(std::memory_order_relaxed);
    if (at == kNone) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> full_since_{kNone};
  Sender<char> bell_;
};

// One item of a peer's queue: the shared encoding and the bytes it holds in this peer's count, and
// for a relay counted node-wide (shared.hpp, relay_budget) its share of that count, which goes back
// with the last item of the relay.
struct QueuedMessage {
  EncodedMessage message;
  QueueBytesHold hold;
  std::shared_ptr<const void> relay_hold = {};
};

// What became of an offered message.
enum class Offered : std::uint8_t {
  kQueued,
  kDropped,  // no room in the peer's byte count, or transaction gossip over its limit
  kFull,     // its lane is full: the peer is not taking its messages
  kClosed,   // the session has ended
};

// A producer's end of one peer's queue.
struct PeerQueue {
  Sender<QueuedMessage> consensus;
  Sender<QueuedMessage> other;
  std::shared_ptr<QueueBytes> bytes;
  std::shared_ptr<QueueRoom> room;

  // The item for `message`, holding its bytes in this peer's count; nothing when the count has no
  // room for them.
  std::optional<QueuedMessage> admit(EncodedMessage message, std::shared_ptr<const void> relay_hold = {}) const {
    const std::size_t n = message.bytes().size();
    if (!bytes->try_take(n)) return std::nullopt;
    return QueuedMessage{std::move(message), QueueBytesHold(bytes, n), std::move(relay_hold)};
  }
  // The message into its lane now, or never. A kFull is not marked here: the caller decides whether
  // the message had to go (QueueRoom::note_full).
  Offered offer(EncodedMessage message, std::shared_ptr<const void> relay_hold = {}) const;
  // Whether the count has room for `n` more bytes now (another producer may take it first).
  bool has_room(std::size_t n) const { return n <= bytes->cap() - bytes->used(); }
  bool same_queue(const PeerQueue& o) const { return other.same_channel(o.other); }
};

// A reference to a peer's queue that does not keep it open (the session's own, for answering Ping).
struct WeakPeerQueue {
  WeakSender<QueuedMessage> consensus;
  WeakSender<QueuedMessage> other;
  std::shared_ptr<QueueBytes> bytes;
  std::shared_ptr<QueueRoom> room;

  std::optional<PeerQueue> upgrade() const {
    auto c = consensus.upgrade();
    auto o = other.upgrade();
    if (!c || !o) return std::nullopt;
    return PeerQueue{std::move(*c), std::move(*o), bytes, room};
  }
  bool same_queue(const PeerQueue& o) const { return other.same_channel(o.other); }
};

// The writer's end: both lanes, consensus first, and the bell its room watch waits on.
struct PeerQueueReceiver {
  LaneReceiver<QueuedMessage> messages;
  Receiver<char> full_bell;
  std::shared_ptr<QueueRoom> room;
};

// A new queue: the producers' end, the session's weak reference and the writer's end.
std::tuple<PeerQueue, WeakPeerQueue, PeerQueueReceiver> make_peer_queue(std::size_t byte_cap = kPeerQueueByteCap);

}  // namespace veko
