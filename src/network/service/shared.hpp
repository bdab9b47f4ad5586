#pragma once
// The state every network task shares: the node's height for handshakes, the peer book, the gossip
// seen-cache, the peer map, the receive budget and the event sender, with the settings the sessions
// run under. The
// service creates one `NetworkShared` and hands a shared_ptr to the accept loop, each dial task, each
// connection's handshake and session, and the writers; it lives while any of them runs.
//
// Locks (see docs/ARCHITECTURE.md, "Threads and locks"): `book.mu`, `seen.mu` and `peers.mu` are
// blocking mutexes held for one short operation each, never across a wait, and never two at once.
// The peer map's lock is held only to count, insert, look up, remove or copy out queue senders;
// sends into a queue happen after it is released.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/async/byte_budget.hpp"
#include "common/async/channel.hpp"
#include "common/async/time_scale.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/message.hpp"
#include "network/message/network_error.hpp"
#include "network/peer/book.hpp"
#include "network/peer/seen_cache.hpp"
#include "network/service/events.hpp"
#include "network/service/peer_queue.hpp"

namespace veko {

// The longest a producer waits for room in one peer's queue (broadcast, relay, SendTo, the answer
// to GetPeers: transaction gossip never waits). A peer whose queue stays full that long is dropped as
// DisconnectPeer drops it, so one peer that stops reading cannot hold up the service loop and every
// other peer's reading.
inline constexpr std::uint64_t kQueueRoomTimeoutSecs = 20;

// Connected peers: address (as the session's connection sees it) -> sending end of its queue
// (peer_queue.hpp: at most 100 messages and kPeerQueueByteCap bytes). The map holds the only lasting
// sender of each queue: removing the entry (once any copy taken for a send is gone) closes the
// queue, which ends the peer's writer and so its session.
struct PeerMapCell {
  std::mutex mu;
  std::unordered_map<PeerAddr, PeerQueue, PeerAddrHash> map;  // guarded by mu
  // Guarded by mu. The queues whose entries the service took out (DisconnectPeer, BanPeer, a peer
  // that left no room for too long) while the event channel was full, by address: their sessions
  // report PeerDisconnected when they end, so that the service never waits on the event channel. A
  // newer session registering the address takes the place of its entry here too (the older session
  // then reports nothing, as when it replaces a live entry). At most one per address, and gone once
  // its session has ended.
  std::unordered_map<PeerAddr, WeakSender<QueuedMessage>, PeerAddrHash> taken_out;
};

// Bytes of large frames (above kBudgetFreePayload) that every session and handshake of the node may
// be reading and handling at one time: one frame of the largest size. Such a frame costs its bytes,
// then its decoded form, then the one encoding its relay shares; with two in flight a node would
// hold twice that, for no gain in speed, since the node acts on blocks, sync answers and lists one
// at a time anyway. Sessions wait for their turn in arrival order, within their read time-out.
inline constexpr std::size_t kReceiveBudgetBytes = kMaxFramePayload;

// Bytes of relayed commit-reveal lists that all peer queues of the node may hold at one time: one
// list of the largest size. Those lists are gossip nobody waits for (the node itself does not act on
// them), yet each may take a whole frame; without a node-wide bound every peer's queue could pin a
// different one. A list that finds no room is not relayed; consensus messages are not counted here.
inline constexpr std::size_t kRelayBudgetBytes = kMaxFramePayload;

// The validator identifiers of the current committee (SetCommittee). Its own leaf mutex.
struct CommitteeCell {
  std::mutex mu;
  std::set<Hash512> ids;  // guarded by mu
};

struct SessionSettings {
  Hash512 genesis_hash;
  std::size_t max_peers = 50;
  std::uint64_t ping_interval_secs = 15;
  // Real time in the node; divided only by in-process tests.
  TimeScale time_scale;
  // Bytes each peer's queue may pin (kPeerQueueByteCap); smaller only in tests.
  std::size_t peer_queue_byte_cap = kPeerQueueByteCap;
  // The receive budget's size (kReceiveBudgetBytes); smaller only in tests.
  std::size_t receive_budget_bytes = kReceiveBudgetBytes;
  // The relay budget's size (kRelayBudgetBytes); smaller only in tests.
  std::size_t relay_budget_bytes = kRelayBudgetBytes;
};

// Called once per ended session with its exit reason (MaxPeersReached for a refused one). Tests use
// it to see why a session ended, for example that nothing ever asked a writer for an oversized frame.
using SessionEndObserver = std::function<void(const PeerAddr&, const NetworkError&)>;
// Called once per registered session with the read time-out (in seconds) its reader was given.
// Tests use it to see that an onion peer's session really runs under the longer time-out.
using SessionStartObserver = std::function<void(const PeerAddr&, std::uint64_t read_timeout_secs)>;

struct NetworkShared {
  NetworkShared(SessionSettings s, Sender<NetworkEvent> events, std::uint64_t initial_height,
                std::size_t seen_capacity = kSeenCacheCapacity)
      : settings(s), local_height(initial_height), seen{.mu = {}, .cache = SeenCache(seen_capacity)},
        receive_budget(ByteBudget::create(s.receive_budget_bytes)),
        relay_budget(ByteBudget::create(s.relay_budget_bytes)), event_tx(std::move(events)) {}

  const SessionSettings settings;
  // Written only by SetLocalHeight; read when a Handshake is built.
  std::atomic<std::uint64_t> local_height;
  PeerBookCell book;
  SeenCacheCell seen;
  PeerMapCell peers;
  CommitteeCell committee;
  // Shared by every session and handshake: a large frame is read, decoded and handled only with its
  // length taken from it (connection.hpp). Its own leaf mutex.
  const std::shared_ptr<ByteBudget> receive_budget;
  // Taken without waiting by the relay of a commit-reveal list, given back when the last peer's
  // queue item of it is released (peer_queue.hpp). Its own leaf mutex.
  const std::shared_ptr<ByteBudget> relay_budget;
  Sender<NetworkEvent> event_tx;
  // Set before any session starts; read-only afterwards.
  SessionEndObserver on_session_end;
  SessionStartObserver on_session_start;
};

// Whole seconds since 1970-01-01 UTC from the system clock; 0 when the clock reads earlier.
inline std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace veko
