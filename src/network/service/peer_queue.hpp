#pragma once
// A peer's outgoing queue: two lanes, bounded twice. The consensus lane (proposals, compact blocks,
// votes, certificates, timeout votes and certificates) is always written first, so those never wait
// behind transaction gossip or a 16 MiB sync answer queued to the same peer; everything else takes
// the other lane. Each lane holds at most kPeerQueueCapacity messages, and both together at most the
// peer's byte cap of encoding (below), counting the queued messages and the one its writer is
// sealing and writing. Every message counts the whole encoding it keeps alive, even when other
// peers' queues share that buffer: that is what this peer pins while it is slow.
//
// Nothing ever waits for room in a peer's queue: a producer offers a message, and a message that
// finds no room is dropped for that peer alone. The byte count is taken when a message is queued and
// given back when the item is released (once written, or discarded with a queue that closed).
// Transaction gossip joins the other lane only while fewer than kPeerQueueTxGossipLimit messages
// wait in it, leaving the rest of the lane to answers.
//
// Bytes are bounded twice: per peer, and node-wide for the anonymous peers. A committee session's
// queue may hold kPeerQueueByteCap and draws on no shared pool: what validators are sent (votes,
// proposals, their sync answers) never waits on what anyone else holds, and there are only as many
// of them as the committee has members. An anonymous session's queue may hold kAnonymousQueueByteCap
// (one answer of the largest size, and a little beside it), and all anonymous queues together at
// most the pool (kAnonymousQueuePoolBytes), counted as memory is held (`PoolCharge`):
//   - an item made for one peer (an answer, a Pong, a request) takes its own bytes, and only while
//     the pool stays within kPoolPerPeerItemBytes: what anonymous peers can make the node build for
//     them by asking never takes the last quarter, which gossip needs;
//   - one encoding fanned out to many peers (gossip, relays) takes its bytes once, with the first
//     anonymous peer that queues it, up to the whole pool, and gives them back with the last
//     anonymous item of it.
// A message that finds no room in the pool is dropped for that peer, as one over its own cap is.
//
// A message that had to go (not transaction gossip) and found no room of the peer's own (its lane or
// its byte count) marks the queue full since that moment (`QueueRoom`). One that the pool refused
// marks every anonymous queue that holds bytes (peer_map.hpp, `press_pool`): while the pool is short,
// a peer that holds part of it must keep taking its messages. The writer clears the mark whenever
// the peer takes something: a message taken from the queue, and every piece of a message written
// (kSealPiece bytes, transport/connection.hpp), so a peer that reads a 16 MiB answer slowly (a
// mobile link, Tor) is taking its messages however long the answer takes. Only a peer that takes
// nothing at all for kQueueRoomTimeoutSecs while its queue is marked is disconnected, by its own
// writer (server.cpp). A stalled reader's copies keep encodings alive that every other peer has
// long written: this is what gives their room back within 20 s of the pool running short. So one
// peer that stops reading costs every other peer, and the service loop, nothing but part of the
// pool, for at most that long.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Bytes of encoding a committee session's queue may pin: one message of the largest size a frame
// carries, and 4 MiB of ordinary traffic (votes, proposals, transactions) beside it.
inline constexpr std::size_t kPeerQueueByteCap = kMaxFramePayload + 4 * 1024 * 1024;
// Bytes an anonymous session's queue may pin: one answer of the largest size (a 16 MiB frame: 50
// blocks, a snapshot) and 1 MiB of gossip beside it, so that catching up from one peer works as
// from a validator; a second large answer is dropped until the peer has taken the first.
inline constexpr std::size_t kAnonymousQueueByteCap = kMaxFramePayload + 1024 * 1024;
// Bytes all anonymous sessions' queues may pin together: four frames of the largest size. Without
// it each of the node's anonymous places could pin its own cap (46 places: about 0.8 GiB); with it
// the node holds at most this much for peers it does not know, however many stop reading, and a
// peer that stops reading gives its part back within kQueueRoomTimeoutSecs once others need it.
inline constexpr std::size_t kAnonymousQueuePoolBytes = 4 * kMaxFramePayload;
// How far items made for one anonymous peer (answers above all) may fill a pool of `pool` bytes:
// three quarters (of the node's, three answers of the largest size), leaving a quarter to gossip, so
// that requesters that stop reading never cut the anonymous followers off the chain's votes and
// proposals.
constexpr std::size_t per_peer_item_limit(std::size_t pool) { return pool / 4 * 3; }
inline constexpr std::size_t kPoolPerPeerItemBytes = per_peer_item_limit(kAnonymousQueuePoolBytes);
// How long a peer's queue may stay full (messages that had to go dropped for it) while the peer
// takes nothing, not a piece of a message, before it is disconnected.
inline constexpr std::uint64_t kQueueRoomTimeoutSecs = 20;

enum class QueueLane : std::uint8_t { kConsensus, kOther };

// The lane of a message type: consensus messages (GossipBlock, GossipVote, GossipQc,
// GossipCompactBlock, GossipTimeoutVote, GossipTimeoutCert) or the other one.
QueueLane queue_lane(std::uint8_t message_type);

// Bytes held against a cap: one peer's (shared by the queue's producers and the items in it), or
// the node-wide pool of the anonymous peers. Lock-free.
class QueueBytes {
 public:
  // `anonymous_cap`: the lower cap while the peer is anonymous (at most `cap`).
  explicit QueueBytes(std::size_t cap, std::size_t anonymous_cap = std::numeric_limits<std::size_t>::max())
      : cap_(cap), anonymous_cap_(anonymous_cap < cap ? anonymous_cap : cap) {}
  QueueBytes(const QueueBytes&) = delete;
  QueueBytes& operator=(const QueueBytes&) = delete;

  // Takes `n` bytes unless that would pass the cap (the anonymous one for an anonymous peer).
  bool try_take(std::size_t n, bool anonymous = false) { return try_take_below(n, anonymous ? anonymous_cap_ : cap_); }
  // Takes `n` bytes unless that would pass `limit` (or the cap).
  bool try_take_below(std::size_t n, std::size_t limit) {
    if (limit > cap_) limit = cap_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > limit || n > limit - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    // The most ever held, for tests and gauges.
    std::size_t high = high_water_.load(std::memory_order_relaxed);
    while (used + n > high && !high_water_.compare_exchange_weak(high, used + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether `n` more bytes fit now (another producer may take them first).
  bool has_room(std::size_t n, bool anonymous = false) const {
    const std::size_t limit = anonymous ? anonymous_cap_ : cap_;
    const std::size_t u = used();
    return u <= limit && n <= limit - u;
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t high_water() const { return high_water_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }
  std::size_t anonymous_cap() const { return anonymous_cap_; }

 private:
  const std::size_t cap_;
  const std::size_t anonymous_cap_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> high_water_{0};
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

// The node-wide bytes of one encoding in anonymous peers' queues: taken from the pool once, with
// the first anonymous item of it, shared by every anonymous item of it and given back with the last
// (or with the charge, when no item was queued). A charge belongs to one producer, for one message.
class PoolCharge {
 public:
  // A fan-out's: may fill the whole pool.
  static PoolCharge fan_out(std::shared_ptr<QueueBytes> pool, std::size_t n) {
    const std::size_t all = pool->cap();
    return PoolCharge(std::move(pool), n, all);
  }
  // An item made for one peer: may fill the pool up to per_peer_item_limit of it.
  static PoolCharge one_peer(std::shared_ptr<QueueBytes> pool, std::size_t n) {
    const std::size_t part = per_peer_item_limit(pool->cap());
    return PoolCharge(std::move(pool), n, part);
  }
  PoolCharge(PoolCharge&&) noexcept = default;
  PoolCharge(const PoolCharge&) = delete;
  PoolCharge& operator=(const PoolCharge&) = delete;

  // The share one more item keeps: the bytes, taken now unless an earlier item took them; nothing
  // when the pool has no room for them.
  std::shared_ptr<const void> share() {
    if (!share_ && pool_->try_take_below(n_, limit_)) share_ = std::make_shared<const QueueBytesHold>(pool_, n_);
    return share_;
  }

 private:
  PoolCharge(std::shared_ptr<QueueBytes> pool, std::size_t n, std::size_t limit)
      : pool_(std::move(pool)), n_(n), limit_(limit) {}

  std::shared_ptr<QueueBytes> pool_;
  std::size_t n_;
  std::size_t limit_;
  std::shared_ptr<const QueueBytesHold> share_;
};

// Since when a peer's queue has been full: set by the first producer whose message found no room,
// cleared by the writer each time it takes a message or writes a piece of one. Setting it rings the
// writer's watch (a one-slot channel), which disconnects the peer once the mark is
// kQueueRoomTimeoutSecs old.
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
  // The writer took a message, or wrote a piece of one: the peer is reading.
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

// One item of a peer's queue: the shared encoding and the bytes it holds in this peer's count; for
// an anonymous peer its share of the node-wide pool (`PoolCharge`), and for a relayed list its share
// of the relay budget (shared.hpp): each goes back with the last item that shares it.
struct QueuedMessage {
  EncodedMessage message;
  QueueBytesHold hold;
  std::shared_ptr<const void> pool_hold = {};
  std::shared_ptr<const void> relay_hold = {};
  // Called by the writer once the message has been written whole (PeerQueue::push_own).
  std::function<void()> on_written = {};
};

// How an offered message is charged besides the peer's own count: for an anonymous peer, the
// node-wide pool through the message's charge (the peer is then held to its anonymous cap); none
// for a committee session.
struct QueueCharge {
  PoolCharge* pool = nullptr;
  std::shared_ptr<const void> relay_hold = {};
};

// What became of an offered message.
enum class Offered : std::uint8_t {
  kQueued,
  kDropped,   // transaction gossip that found no room (never counted against the peer)
  kFull,      // no room in its lane or the peer's byte count: the peer is not taking its messages
  kPoolFull,  // no room in the node-wide pool of the anonymous peers
  kClosed,    // the session has ended
};

// A producer's end of one peer's queue.
struct PeerQueue {
  Sender<QueuedMessage> consensus;
  Sender<QueuedMessage> other;
  std::shared_ptr<QueueBytes> bytes;
  std::shared_ptr<QueueRoom> room;

  // The message into its lane now, or never. A kFull or kPoolFull is not marked here: the caller
  // decides whether the message had to go (QueueRoom::note_full).
  Offered offer(EncodedMessage message, QueueCharge charge = {}) const;
  // A message the node itself must get across on this session (its challenge, peer_auth.hpp): at
  // the end of the consensus lane, which the writer takes first, and charged to neither the peer's
  // count nor the node-wide pool, so that no pool short of room drops it. The node sends a handful
  // of small ones per session at most. `on_written` runs on the writer once it has been written.
  // False when the lane is full or the session has ended.
  bool push_own(EncodedMessage message, std::function<void()> on_written = {}) const;
  // Whether the peer's own count has room for `n` more bytes now (another producer may take it
  // first); `anonymous`: under the anonymous cap.
  bool has_room(std::size_t n, bool anonymous = false) const { return bytes->has_room(n, anonymous); }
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

// A new queue: the producers' end, the session's weak reference and the writer's end. `byte_cap`
// holds while the peer is a committee member's, `anonymous_cap` (at most `byte_cap`) otherwise.
std::tuple<PeerQueue, WeakPeerQueue, PeerQueueReceiver> make_peer_queue(
    std::size_t byte_cap = kPeerQueueByteCap, std::size_t anonymous_cap = kAnonymousQueueByteCap);

}  // namespace veko
