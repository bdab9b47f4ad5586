#pragma once
// The state every network task shares: the node's height for handshakes, the peer book, the gossip
// seen-cache, the peer map with one record per session, the committee, the receive budgets and the
// event sender, with the settings the sessions run under. The service creates one `NetworkShared` and
// hands a shared_ptr to the accept loop, each dial task, each connection's handshake and session, and
// the writers; it lives while any of them runs.
//
// Locks (see docs/ARCHITECTURE.md, "Threads and locks"): `book.mu`, `seen.mu` and `peers.mu` are
// blocking mutexes held for one short operation each, never across a wait, and never two at once.
// The peer map's lock is held to count, register, look up, remove or copy out records and queue
// senders, and for the committee set; sends into a queue happen after it is released. A record's
// own `mu` (session_record.hpp), the address slots', the host table's and the budgets' mutexes are
// leaves taken under no other lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/byte_budget.hpp"
#include "common/async/channel.hpp"
#include "common/async/keyed_gate.hpp"
#include "common/async/permits.hpp"
#include "common/async/time_scale.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/message.hpp"
#include "network/message/network_error.hpp"
#include "network/peer/book.hpp"
#include "network/peer/junk_budget.hpp"
#include "network/peer/seen_cache.hpp"
#include "network/peer/request_limits.hpp"
#include "network/service/event_lanes.hpp"
#include "network/service/events.hpp"
#include "network/service/peer_queue.hpp"
#include "network/service/session_record.hpp"

namespace veko {

// Connected peers: address (as the session's connection sees it) -> the session's record. The
// record holds the only lasting sender of its queue while it is in the map: removing the entry
// (once any copy taken for a send is gone) closes the queue, which ends the peer's writer and so its
// session.
struct PeerMapCell {
  std::mutex mu;
  std::unordered_map<PeerAddr, std::shared_ptr<SessionRecord>, PeerAddrHash> map;  // guarded by mu
  // Guarded by mu. The records whose entries the service took out (DisconnectPeer, BanPeer, an
  // eviction, the losing session of a pair) while the event channel was full, by address: their
  // sessions report PeerDisconnected when they end, so that the service never waits on the event
  // channel. A newer session registering the address takes the place of its entry here too (the
  // older session then reports nothing, as when it replaces a live entry). At most one per address,
  // and gone once its session has ended.
  std::unordered_map<PeerAddr, std::weak_ptr<SessionRecord>, PeerAddrHash> taken_out;
  // Guarded by mu. The validator identifiers of the current committee (SetCommittee); none before
  // the first. A session whose peer proved one of them is a committee session.
  std::optional<std::set<Hash512>> committee;
  std::uint64_t next_order = 0;  // guarded by mu
};

// Bytes of large frames (above kBudgetFreePayload) that the anonymous sessions of the node may be
// reading, handling and holding as events not yet handled by the node, at one time: one frame of the
// largest size. Such a frame costs its bytes, then its decoded form (kept until the daemon's loop
// has handled its event: event_lanes.hpp), then the one encoding its relay shares; with two in
// flight a node would hold twice that, for no gain in speed, since the node acts on blocks, sync
// answers and lists one at a time anyway. Sessions wait for their turn in arrival order, at most one
// frame per remote host at a time, and no longer than their read time-out (connection.hpp).
// Committee sessions draw on a budget of their own of the same size for every large frame, so no
// anonymous peer can delay what a validator sends.
inline constexpr std::size_t kReceiveBudgetBytes = kMaxFramePayload;

// Bytes of relayed commit-reveal lists that all peer queues of the node may hold at one time: one
// list of the largest size. Those lists are gossip nobody waits for (the node itself does not act on
// them), yet each may take a whole frame; without a node-wide bound every peer's queue could pin a
// different one. A list that finds no room is not relayed; consensus messages are not counted here.
inline constexpr std::size_t kRelayBudgetBytes = kMaxFramePayload;

// Dials (Connect, ConnectAddr) from their start to their TCP connection or failure, at one time,
// besides those to configured peers. Every source of dials bounds its own rate (peer exchange and
// the seed directory a few a minute, the redials by their gaps, start-up by peers.db's 256 lines),
// yet a dial's socket may wait 15 s for an answer to its SYN, or 45 s through Tor: whatever arrives,
// the sockets the node holds for dials stay well below the 1,024 descriptors a service gets by
// default. A dial beyond it is dropped, as one beyond `max_peers` is (its source tries again), and a
// configured peer's never waits behind them.
inline constexpr std::size_t kMaxDialsInFlight = 256;

struct SessionSettings {
  Hash512 genesis_hash;
  std::size_t max_peers = 50;
  std::uint64_t ping_interval_secs = 15;
  // Real time in the node; divided only by in-process tests.
  TimeScale time_scale;
  // Bytes a committee session's queue may pin (kPeerQueueByteCap); smaller only in tests.
  std::size_t peer_queue_byte_cap = kPeerQueueByteCap;
  // Bytes an anonymous session's queue may pin (kAnonymousQueueByteCap), and all of them together
  // (kAnonymousQueuePoolBytes); smaller only in tests.
  std::size_t anonymous_queue_byte_cap = kAnonymousQueueByteCap;
  std::size_t anonymous_queue_pool_bytes = kAnonymousQueuePoolBytes;
  // The receive budget's size (kReceiveBudgetBytes); smaller only in tests.
  std::size_t receive_budget_bytes = kReceiveBudgetBytes;
  // The relay budget's size (kRelayBudgetBytes); smaller only in tests.
  std::size_t relay_budget_bytes = kRelayBudgetBytes;
  // The configured peers' endpoints: a session dialled to one, or whose identity (IP address and
  // listen port) is one, is a committee member's from the start.
  std::vector<std::string> trusted_endpoints = {};
  // Inbound connections then arrive through this node's Tor service, from loopback: their address
  // says nothing about the peer, so it bounds nothing and names no one.
  bool tor_only = false;
  // This node's own validator identifier: an answer to our challenge that names it is refused (it
  // could only be our own signature, handed back).
  std::optional<Hash512> own_validator_id = {};
  // The clock of the request buckets and of useful work's age: the steady clock in the node (when
  // empty); a clock a test moves by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = {};
};

// The request buckets on the network's time scale.
RequestLimits scaled_request_limits(const TimeScale& scale);

// The configured endpoints, as texts (a dial's endpoint) and as addresses where they are literal
// IP:port (an inbound session's identity). No name is ever resolved for this.
class TrustedEndpoints {
 public:
  explicit TrustedEndpoints(const std::vector<std::string>& endpoints);
  bool contains_text(std::string_view endpoint) const;
  bool contains_addr(const PeerAddr& addr) const;
  // Some configured address has this IP (any port).
  bool contains_ip(const PeerAddr& addr) const;
  std::size_t size() const { return count_; }

 private:
  std::set<std::string, std::less<>> texts_;
  std::vector<PeerAddr> addrs_;
  std::size_t count_ = 0;
};

// Called once per ended session with its exit reason (MaxPeersReached for a refused one). Tests use
// it to see why a session ended, for example that nothing ever asked a writer for an oversized frame.
using SessionEndObserver = std::function<void(const PeerAddr&, const NetworkError&)>;
// Called once per registered session with the read time-out (in seconds) its reader was given.
// Tests use it to see that an onion peer's session really runs under the longer time-out.
using SessionStartObserver = std::function<void(const PeerAddr&, std::uint64_t read_timeout_secs)>;

struct NetworkShared {
  NetworkShared(SessionSettings s, NetworkEventSender events, std::uint64_t initial_height,
                std::size_t seen_capacity = kSeenCacheCapacity)
      : settings(std::move(s)), trusted(settings.trusted_endpoints),
        request_limits(scaled_request_limits(settings.time_scale)),
        local_height(initial_height), seen{.mu = {}, .cache = SeenCache(seen_capacity)},
        address_slots(AddressSlots::create()),
        address_budgets(AddressBudgets::create(request_limits, kAddressBudgetEntries,
                                               settings.time_scale.apply(kAddressBudgetKeep), kAddressOverflowEntries,
                                               settings.time_scale.apply(kJunkDrainPeriod))),
        member_junk(settings.time_scale.apply(kJunkDrainPeriod)),
        queue_pool(std::make_shared<QueueBytes>(settings.anonymous_queue_pool_bytes)),
        receive_budget(ByteBudget::create(settings.receive_budget_bytes)),
        committee_budget(ByteBudget::create(settings.receive_budget_bytes)),
        large_frames(KeyedGate<HostKey>::create()), relay_budget(ByteBudget::create(settings.relay_budget_bytes)),
        event_tx(std::move(events)) {}

  const SessionSettings settings;
  // The settings' clock, or the steady clock.
  std::chrono::steady_clock::time_point now() const {
    return settings.clock ? settings.clock() : std::chrono::steady_clock::now();
  }
  const TrustedEndpoints trusted;
  const RequestLimits request_limits;
  // Written only by SetLocalHeight; read when a Handshake is built.
  std::atomic<std::uint64_t> local_height;
  PeerBookCell book;
  SeenCacheCell seen;
  PeerMapCell peers;
  // Anonymous inbound connections per host (kMaxInboundPerAddress). Its own leaf mutex.
  const std::shared_ptr<AddressSlots> address_slots;
  // Every host's request buckets, kept across its sessions (request_limits.hpp). Its own leaf mutex.
  const std::shared_ptr<AddressBudgets> address_budgets;
  // The committee members' junk levels, kept across their sessions (junk_budget.hpp); set with the
  // committee. Its own leaf mutex.
  MemberJunkLevels member_junk;
  // What every anonymous session's queue holds together (peer_queue.hpp). Lock-free.
  const std::shared_ptr<QueueBytes> queue_pool;
  // Shared by the anonymous sessions: a large frame is read, decoded and handled only with its
  // length taken from it (connection.hpp). Its own leaf mutex.
  const std::shared_ptr<ByteBudget> receive_budget;
  // The same for committee sessions, which never wait behind an anonymous peer's frame.
  const std::shared_ptr<ByteBudget> committee_budget;
  // One pending large frame (waiting for its share, or being read) per remote host (`host_key`) of
  // the anonymous sessions: many connections from one host queue behind each other, not ahead of
  // other hosts. Its own leaf mutex.
  const std::shared_ptr<KeyedGate<HostKey>> large_frames;
  // Taken without waiting by the relay of a commit-reveal list, given back when the last peer's
  // queue item of it is released (peer_queue.hpp). Its own leaf mutex.
  const std::shared_ptr<ByteBudget> relay_budget;
  // kMaxDialsInFlight, held by each dial until its connection is open or has failed. Lock-free.
  const std::shared_ptr<Permits> dials = Permits::create(kMaxDialsInFlight);
  NetworkEventSender event_tx;
  // Transactions dropped for room, for the operator (the daemon prints them as it stops): gossiped
  // ones the event lane had no room for, and copies that a peer's queue had no room for.
  std::atomic<std::uint64_t> tx_events_dropped{0};
  std::atomic<std::uint64_t> tx_copies_dropped{0};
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
