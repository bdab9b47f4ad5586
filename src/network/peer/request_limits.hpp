#pragma once
// What peers may ask of this node, and which answers they may send: pure logic over an injected
// clock (the table of addresses has a leaf mutex of its own, like the other shared tables of the
// network).
//
// Requests cost the asking host, not the node: every GetBlocks, GetBlockTxs and GetPeers takes a
// token from one bucket (4 a second, a burst of 8), every GetStateSnapshot from a bucket of one per
// 30 s, and a HandshakeChallenge (a signature this node makes) from a bucket of 4, one back a minute.
// A request with no token left is dropped before it becomes work for the node. An answer this node
// asked for (GetPeers, GetBlocks, GetBlockTxs, GetStateSnapshot it sent that session) is counted per
// session, and an answer uses one up; an answer nobody asked for pays like a request (a PeersList
// nobody asked for is always dropped: only the network's own requests feed the endpoints it
// advertises). A host that keeps going past its buckets (kStrikesToDisconnect drops in a row, no
// accepted request between) has the session that made the last drop disconnected.
//
// The buckets belong to the host (`host_key`: an IPv4 address, an IPv6 /64), not to a session, and
// outlive its sessions (`AddressBudgets`): a session starts with whatever its host left, so
// reconnecting buys nothing, and all sessions of one host share one set of buckets. A node that
// takes connections only through its Tor service sees every inbound peer on loopback: those all
// count as one host, since nothing tells them apart and a new circuit must not buy fresh buckets.
//
// Committee sessions keep buckets of their own instead (`RequestBuckets::for_session`): they are not
// held to the request bucket (a validator catching up asks as fast as it applies blocks), but still
// to one snapshot per 30 s and one challenge per session. Validators may share a host with each
// other, or with anyone, so nothing of theirs is kept per host.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/socket_addr.hpp"
#include "network/peer/host_key.hpp"
#include "network/peer/junk_budget.hpp"

namespace veko {

// Tokens that come back at a steady pace up to a burst. Time is the caller's: pure logic.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Full at `now`; one token comes back every `interval` (Duration::max(): none ever does).
  TokenBucket(std::uint32_t burst, Clock::duration interval, Clock::time_point now);

  // Takes one token when there is one at `now`.
  bool try_take(Clock::time_point now);
  std::uint32_t tokens(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  std::uint32_t burst_;
  Clock::duration interval_;
  std::uint32_t tokens_;
  // Since when the next token has been coming (unused while the bucket is full).
  Clock::time_point since_;
};

enum class PeerRequest : std::uint8_t { kGetPeers, kGetBlocks, kGetBlockTxs, kGetStateSnapshot, kHandshakeChallenge };
enum class PeerAnswer : std::uint8_t { kPeersList, kBlocksResponse, kBlockTxsResponse, kStateSnapshotResponse };

struct RequestLimits {
  using Duration = std::chrono::steady_clock::duration;
  // The bucket of GetBlocks, GetBlockTxs and GetPeers (and of answers nobody asked for).
  std::uint32_t request_burst = 8;
  Duration request_interval = std::chrono::milliseconds(250);
  // The bucket of GetStateSnapshot.
  Duration snapshot_interval = std::chrono::seconds(30);
  // The challenges a host's sessions may have answered: one for each connection it may hold at once
  // (four), and one more a minute. A committee session has one, never refilled.
  std::uint32_t challenge_burst = 4;
  Duration challenge_interval = std::chrono::seconds(60);
  // Drops in a row after which the peer is to be disconnected.
  std::uint32_t strikes_to_disconnect = 16;
  // Requests of one kind this node sent a session that it still counts as unanswered; more are not
  // counted (a peer that never answers cannot make the count grow).
  std::uint32_t max_outstanding = 8;
};

enum class RequestVerdict : std::uint8_t {
  kAccept,      // becomes work for the node
  kDrop,        // dropped, counted as a strike
  kDisconnect,  // dropped, and the peer has gone past its buckets long enough
};

// The buckets and the strike count of one host, or of one committee session.
class RequestBuckets {
 public:
  using Clock = std::chrono::steady_clock;
  using Verdict = RequestVerdict;

  // A host's: a burst of challenges coming back over time.
  static RequestBuckets for_host(const RequestLimits& limits, Clock::time_point now);
  // A committee session's: one challenge for the session.
  static RequestBuckets for_session(const RequestLimits& limits, Clock::time_point now);

  Verdict on_request(PeerRequest request, bool committee, Clock::time_point now);
  // An answer nobody asked for: a PeersList is dropped (and not held against the peer, since
  // dropping it costs nothing); any other pays a request token, committee sessions excepted.
  Verdict on_unasked_answer(PeerAnswer answer, bool committee, Clock::time_point now);

  std::uint32_t strikes() const { return strikes_; }

 private:
  RequestBuckets(const RequestLimits& limits, Clock::time_point now, std::uint32_t challenges,
                 Clock::duration challenge_interval);
  Verdict accept();
  Verdict strike();

  std::uint32_t strikes_to_disconnect_;
  TokenBucket requests_;
  TokenBucket snapshots_;
  TokenBucket challenges_;
  std::uint32_t strikes_ = 0;
};

// The answers one session may send because this node asked that session for them.
class AskedRequests {
 public:
  explicit AskedRequests(std::uint32_t max_outstanding) : max_outstanding_(max_outstanding) {}

  // This node sent the peer a request of that kind (a challenge's answer is checked by its nonce).
  void note_sent(PeerRequest request);
  // Uses up one request that this answer answers; false when none is outstanding.
  bool take(PeerAnswer answer);
  std::uint32_t outstanding(PeerAnswer answer) const { return outstanding_[static_cast<std::size_t>(answer)]; }

 private:
  std::uint32_t max_outstanding_;
  std::array<std::uint32_t, 4> outstanding_{};
};


// Addresses whose buckets are kept: far more than the sessions a node holds at once (2 x max_peers
// inbound, and its dials), so every host that had a session within the last kAddressBudgetKeep finds
// its own entry again; an attacker must bring 4,096 hosts (IPv4 addresses or IPv6 /64s) that each
// completed a handshake within that time to fill it. About 200 bytes an entry.
inline constexpr std::size_t kAddressBudgetEntries = 4096;
// How long a host's entry is kept after its last request (or session start) once no session of its
// is left: at least as long as its slowest bucket takes to fill up again from empty (four challenges
// at one a minute), so that forgetting an entry never hands a host more than waiting would have.
inline constexpr std::chrono::seconds kAddressBudgetKeep{300};
static_assert(kAddressBudgetKeep >= RequestLimits{}.challenge_interval * RequestLimits{}.challenge_burst);
static_assert(kAddressBudgetKeep >= RequestLimits{}.snapshot_interval);
static_assert(kAddressBudgetKeep >= RequestLimits{}.request_interval * RequestLimits{}.request_burst);
static_assert(kAddressBudgetKeep >= kJunkDrainPeriod * kGossipJunkBudget);

// Entries that hosts finding no room in the table share, each host placed by the process-keyed hash
// (ledger/keyed_hash.hpp): a flood of new hosts draws on these between them, and an honest newcomer
// shares its entry only with the few of them that the secret key happens to place beside it. About
// 200 bytes an entry.
inline constexpr std::size_t kAddressOverflowEntries = 1024;

// The bounded table of hosts' buckets and junk levels (junk_budget.hpp). A session leases its host's entry when it registers and gives
// it back when its record goes; an entry is forgotten only when no session holds it and it has been
// quiet for the keep time (by then its buckets are full again: forgetting gives nothing away). A
// registration that is refused withdraws its lease: an entry it made goes again, and one it found
// is left as it was, so refused connections neither fill the table nor keep entries in it.
//
// When the table is full and none of its entries may be forgotten yet, a new host does not push
// anyone out (which would hand the pushed-out host fresh buckets on its return: a host with many
// addresses could churn its own entry away, and hosts with sessions keep their entries): it draws
// on one of the overflow entries, picked by a keyed hash of the host, so that no single entry is
// shared by every host that found no room.
//
// Locking: one leaf mutex (`mu_`), held for one look-up or update, never across a wait and never
// while taking another lock.
class AddressBudgets : public std::enable_shared_from_this<AddressBudgets> {
  struct Token {};
  struct Entry {
    Entry(const HostKey& k, RequestBuckets b, std::chrono::steady_clock::time_point now,
          std::chrono::steady_clock::duration junk_drain)
        : key(k), buckets(b), junk(now, junk_drain), last_used(now) {}
    HostKey key;
    RequestBuckets buckets;
    JunkBudget junk;
    std::uint32_t sessions = 0;
    std::chrono::steady_clock::time_point last_used;
    bool overflow = false;
  };

 public:
  using Clock = std::chrono::steady_clock;
  using Verdict = RequestVerdict;

  // One session's use of its host's entry (or of an overflow entry). Move-only; given back when
  // destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept
        : owner_(std::move(o.owner_)), entry_(std::exchange(o.entry_, nullptr)), made_(o.made_),
          stamped_(o.stamped_), before_(o.before_) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    Verdict on_request(PeerRequest request, Clock::time_point now) const;
    Verdict on_unasked_answer(PeerAnswer answer, Clock::time_point now) const;
    std::uint32_t strikes() const;
    // Counts `parts` of a junk unit against the host (JunkBudget::add); true once its level is past
    // the budget. An overflow entry keeps no level (its hosts would share one): the caller counts
    // those on the session's own.
    bool add_junk(std::uint64_t parts, Clock::time_point now) const;
    std::uint64_t junk_level() const;
    // It draws on an overflow entry shared by some of the hosts that found no room.
    bool overflow() const;
    // The registration it was taken for was refused: given back as if never taken (an entry it made
    // is forgotten, one it found keeps its last use).
    void withdraw();

   private:
    friend class AddressBudgets;
    Lease(std::shared_ptr<AddressBudgets> owner, Entry* entry, bool made, Clock::time_point stamped,
          Clock::time_point before)
        : owner_(std::move(owner)), entry_(entry), made_(made), stamped_(stamped), before_(before) {}
    void release();
    // Drops the session's hold on the entry; `withdrawn`: as withdraw() says.
    void give_back(bool withdrawn);

    std::shared_ptr<AddressBudgets> owner_;
    Entry* entry_ = nullptr;
    bool made_ = false;           // the lease made the entry
    Clock::time_point stamped_;   // the last use the lease gave it
    Clock::time_point before_;    // its last use before
  };

  static std::shared_ptr<AddressBudgets> create(const RequestLimits& limits, std::size_t capacity = kAddressBudgetEntries,
                                                Clock::duration keep = kAddressBudgetKeep,
                                                std::size_t overflow_entries = kAddressOverflowEntries,
                                                Clock::duration junk_drain = kJunkDrainPeriod);
  AddressBudgets(Token, const RequestLimits& limits, std::size_t capacity, Clock::duration keep,
                 std::size_t overflow_entries, Clock::duration junk_drain);

  // The entry of `host`, made at `now` when it has none (when the table is full: its overflow
  // entry), held for one more session.
  Lease lease(const HostKey& host, Clock::time_point now);

  // Hosts with an entry of their own.
  std::size_t size() const;

 private:
  // mu_ held. Forgets every entry that no session holds and that has been quiet for the keep time.
  void prune_locked(Clock::time_point now);

  const RequestLimits limits_;
  const std::size_t capacity_;
  const Clock::duration keep_;
  const Clock::duration junk_drain_;
  mutable std::mutex mu_;
  std::map<HostKey, std::unique_ptr<Entry>> entries_;  // guarded by mu_
  std::vector<std::unique_ptr<Entry>> overflow_;       // guarded by mu_; at least one
  // Guarded by mu_. No entry may be forgotten before this: a full table does not look again sooner.
  Clock::time_point next_prune_;
};

}  // namespace veko
