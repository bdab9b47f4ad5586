#pragma once
// One record per peer session: created when the session registers in the peer map and dropped when
// the session ends (the map and the session share it). It holds what lasts exactly as long as the
// session; what outlives a session (state, ban, authentication, challenge nonce, known endpoints) is
// the peer book's (network/peer/book.hpp).
//
//   fixed at registration   address, direction, dialled endpoint, announced listen port and height,
//                           identity, the keys of the one-session-per-pair rule, start time, order,
//                           the lease on its host's request buckets (kept by the host's table)
//   peers.mu                the queue's lasting sending end (while in the map), the validator id a
//                           challenge answer proved, the anonymous inbound connection's address slot,
//                           whether the standing of a configured address has ended
//   atomics                 committee flag, useful-work counters and time, large-frame state,
//                           cut-off flag, cut-for-junk flag
//   own mutex `mu` (a leaf) a committee session's own buckets, the requests this node asked it, the
//                           pending challenge, the junk budget
//   the queue's QueueRoom   since when its queue has been full
//
// Locks: `mu` is a leaf taken for one look-up or update of the request limits, never under
// peers.mu and never across a wait (nor is the host table's mutex, which the lease takes itself);
// everything read under peers.mu (for eviction, fan-out order and the committee) is an atomic or
// guarded by peers.mu itself.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "crypto-hash/hash512.hpp"
#include "network/peer/book.hpp"
#include "network/peer/request_limits.hpp"
#include "network/peer/junk_budget.hpp"
#include "network/service/peer_queue.hpp"

namespace veko {

// An IP address without its port: the family (4 or 6) and the sixteen octets. Names one address
// exactly (the one-session-per-pair rule, configured validators); what a host may hold or ask is
// counted per `host_key` instead (request_limits.hpp: an IPv4 address, an IPv6 /64).
using IpKey = std::array<std::uint8_t, 17>;
IpKey ip_key(const PeerAddr& addr);

// (IP address as seen on a connection, listen port), ordered: the keys of the one-session-per-pair
// rule.
struct SessionKey {
  IpKey ip{};
  std::uint16_t port = 0;
  auto operator<=>(const SessionKey&) const = default;
};

// Anonymous inbound connections (handshaking or in session) from one host (`host_key`: an IPv4
// address, an IPv6 /64, so that a host cannot pick a new address for each connection): at most
// kMaxInboundPerAddress, so that one host cannot take every slot. A committee session gives its place
// back. Its own leaf mutex, never taken under another lock.
inline constexpr std::size_t kMaxInboundPerAddress = 4;

class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
  struct Token {};

 public:
  // One connection's place in its address's count, given back when destroyed or released.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), key_(o.key_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        key_ = o.key_;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class AddressSlots;
    Slot(std::shared_ptr<AddressSlots> owner, const HostKey& key) : owner_(std::move(owner)), key_(key) {}
    std::shared_ptr<AddressSlots> owner_;
    HostKey key_{};
  };

  static std::shared_ptr<AddressSlots> create(std::size_t per_address = kMaxInboundPerAddress) {
    return std::make_shared<AddressSlots>(Token{}, per_address);
  }
  AddressSlots(Token, std::size_t per_address) : per_address_(per_address) {}

  // A place for one more connection from `addr`'s host, or nothing at its cap.
  std::optional<Slot> try_take(const PeerAddr& addr);
  std::size_t count(const PeerAddr& addr) const;

 private:
  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::map<HostKey, std::size_t> counts_;  // guarded by mu_; only hosts with a connection
};

enum class LargeFrame : std::uint8_t { kNone, kWaiting, kReading };

// Transaction events of one session that may wait in the event lane at once.
inline constexpr std::uint32_t kTxEventsPerSession = 16;

struct SessionRecord {
  using Clock = std::chrono::steady_clock;

  // What the session knows when it registers.
  struct Start {
    PeerAddr addr = PeerAddr::v4({0, 0, 0, 0}, 0);
    bool outbound = false;
    std::optional<std::string> endpoint;  // the Connect endpoint text of a dialled session
    std::uint16_t listen_port = 0;        // announced by the peer
    std::uint64_t height = 0;             // announced by the peer
    // Identity (the peer's IP and listen port: announced for inbound, dialled for outbound); none
    // when the peer listens nowhere (port 0) or arrives through this node's Tor service.
    std::optional<SessionKey> identity;
    SessionKey own_key;   // this node: its IP as seen on this connection, its listen port
    SessionKey peer_key;  // the peer: its IP, its listen port
    bool trusted = false;  // a configured endpoint: a committee member's from the start
    // The connection's binding (transport/key_exchange.hpp); none for a record made without a key
    // exchange (tests).
    std::optional<Hash512> binding;
  };

  SessionRecord(Start s, WeakPeerQueue own, const RequestLimits& limits, Clock::time_point now, std::uint64_t seq,
                AddressBudgets::Lease host_lease, Clock::duration junk_drain = kJunkDrainPeriod)
      : addr(s.addr), outbound(s.outbound), endpoint(std::move(s.endpoint)), listen_port(s.listen_port),
        height(s.height), identity(s.identity), own_key(s.own_key), peer_key(s.peer_key), trusted(s.trusted),
        binding(s.binding), started(now), order(seq), own_queue(std::move(own)), host(host_key(s.addr)),
        host_budget(std::move(host_lease)),
        committee(s.trusted), own_buckets(RequestBuckets::for_session(limits, now)), asked(limits.max_outstanding),
        junk(now, junk_drain) {}
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  const PeerAddr addr;
  const bool outbound;
  const std::optional<std::string> endpoint;
  const std::uint16_t listen_port;
  const std::uint64_t height;
  const std::optional<SessionKey> identity;
  const SessionKey own_key;
  const SessionKey peer_key;
  const bool trusted;
  const std::optional<Hash512> binding;
  const Clock::time_point started;
  const std::uint64_t order;  // registration order: a larger one is newer
  const WeakPeerQueue own_queue;
  const HostKey host;  // host_key(addr)
  // The request buckets of the session's host, shared with the host's other sessions and kept after
  // them: what the session's requests draw on while it is anonymous. Not changed after registration
  // (a refused registration withdraws it before anyone else sees the record).
  AddressBudgets::Lease host_budget;

  // The key of the side that opened this connection.
  const SessionKey& initiator_key() const { return outbound ? own_key : peer_key; }

  // Guarded by NetworkShared::peers.mu.
  std::optional<PeerQueue> queue;                 // the lasting sending end, while in the map
  std::optional<Hash512> validator_id;            // proved by a HandshakeChallengeResponse
  std::optional<AddressSlots::Slot> address_slot;  // an anonymous inbound connection's place
  // The standing `trusted` gave (an address alone) has ended: the peer proved no committee key in
  // time (peer_map.hpp, kAddressStandingSecs).
  bool address_standing_ended = false;

  // Written under peers.mu, read anywhere.
  std::atomic<bool> committee;
  // Useful work: gossip it delivered first that passed this node's checks, answers to our requests
  // (not the PeersList every peer is asked for at connect time), and when the last was done (the
  // clock's ticks since its epoch; kNever: none yet).
  std::atomic<std::uint64_t> gossip_delivered{0};
  std::atomic<std::uint64_t> answers{0};
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_useful_ticks{kNever};
  std::atomic<LargeFrame> large_frame{LargeFrame::kNone};
  // Set by the session's own inbound handling once its host went past its request buckets.
  std::atomic<bool> cut_off{false};
  // Set once the session (its host, its member) went past its junk budget: its gossip still waiting
  // in the event lanes goes with this flag and is dropped there unhandled (event_lanes.hpp).
  const std::shared_ptr<std::atomic<bool>> cut_for_junk = std::make_shared<std::atomic<bool>>(false);
  // Its transaction events waiting in the event lane (each event's hold gives its place back once
  // the daemon's loop has taken it): at most kTxEventsPerSession, so that no peer's stream takes
  // the lane's room for transactions from the others.
  const std::shared_ptr<std::atomic<std::uint32_t>> tx_events_waiting = std::make_shared<std::atomic<std::uint32_t>>(0);

  std::uint64_t useful() const {
    return gossip_delivered.load(std::memory_order_relaxed) + answers.load(std::memory_order_relaxed);
  }
  void note_useful(std::atomic<std::uint64_t>& counter, Clock::time_point now) {
    counter.fetch_add(1, std::memory_order_relaxed);
    last_useful_ticks.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::optional<Clock::time_point> last_useful() const {
    const Clock::rep t = last_useful_ticks.load(std::memory_order_relaxed);
    if (t == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }
  bool is_committee() const { return committee.load(std::memory_order_relaxed); }
  // Since when its queue has been full (nothing: it has room).
  std::optional<Clock::time_point> queue_full_since() const { return own_queue.room->full_since(); }

  std::mutex mu;
  RequestBuckets own_buckets;  // guarded by mu; what its requests draw on while a committee member's
  AskedRequests asked;         // guarded by mu; the answers this node asked the session for
  // The nonce of the challenge this node sent on this session and has not had answered; guarded by mu.
  std::optional<Bytes> challenge;
  // Consensus gossip of its that failed this node's checks or was ignored (junk_budget.hpp), while
  // it is charged on a level of its own: a committee session that stands on its address alone, or
  // an anonymous one whose host draws on an overflow entry; guarded by mu.
  JunkBudget junk;
};

}  // namespace veko
