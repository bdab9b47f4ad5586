#pragma once
// What the network service knows about its peers beyond one session, in memory only: one entry per
// exact socket address that has had a session or a ban (its state and ban), and the endpoint texts
// this node offers when a peer asks for peers. What lasts only as long as a session (its queue,
// budgets, requests asked and answered, counters, the challenge sent and the validator key it
// proved) is the session's own record (network/service/session_record.hpp): an address proves
// nothing, since behind one address there may be anyone.
//
// Entries move Connected -> Disconnected -> Connected as sessions come and go; Banned is final.
// Every inbound connection arrives from a new source port and so makes a new entry: to keep the book
// bounded, once it holds more than kPeerBookMaxEntries entries the Disconnected ones are dropped,
// oldest last_seen first (ties: the one disconnected first). Connected and Banned entries are never
// dropped, so a ban holds however many peers come and go after it.
//
// Locking: the book has no lock of its own. The service keeps it behind one blocking mutex
// (`PeerBookCell`), taken for one operation at a time and never across a wait.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"

namespace veko {

// A peer's socket address exactly as its connection sees it (for an onion peer, its synthetic
// 127.128.x.y address): IP address, port and, for IPv6, the scope.
using PeerAddr = SocketAddr;

struct PeerAddrHash {
  std::size_t operator()(const PeerAddr& a) const;
};

inline constexpr std::size_t kMaxKnownEndpoints = 256;
// A known endpoint text is 1 to 255 bytes after trimming.
inline constexpr std::size_t kMaxKnownEndpointBytes = 255;
inline constexpr std::size_t kPeerBookMaxEntries = 8192;

enum class PeerState : std::uint8_t { kConnected = 2, kDisconnected = 3, kBanned = 4 };

struct PeerEntry {
  explicit PeerEntry(const PeerAddr& a) : addr(a) {}

  PeerAddr addr;
  std::optional<std::uint16_t> listen_port;  // advertised in the peer's Handshake
  std::uint64_t last_seen = 0;               // Unix seconds
  PeerState state = PeerState::kDisconnected;
  std::optional<std::string> ban_reason;
};

class PeerBook {
 public:
  // A session started: creates the entry when absent; unless Banned, listen port, last seen and state
  // Connected.
  void mark_connected(const PeerAddr& addr, std::uint16_t listen_port, std::uint64_t now);
  // State Disconnected unless Banned.
  void mark_disconnected(const PeerAddr& addr);
  void set_last_seen(const PeerAddr& addr, std::uint64_t now);
  // Creates the entry when absent; Banned with the reason (replacing an earlier one).
  void ban(const PeerAddr& addr, std::string reason);
  bool is_banned(const PeerAddr& addr) const;

  // Trimmed (Unicode white space); ignored when empty, 256 bytes or longer, or already known; the
  // oldest known text makes room when 256 are known.
  void add_known_endpoint(std::string_view text);
  // The first `limit` known endpoints, oldest first, then while room is left "ip:port" of each
  // Connected entry (advertised port, else the socket's), loopback addresses and repeats skipped.
  std::vector<std::string> list_endpoints(std::size_t limit) const;

  const std::deque<std::string>& known_endpoints() const { return known_; }
  const PeerEntry* find(const PeerAddr& addr) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t count(PeerState state) const;

 private:
  using EvictKey = std::pair<std::uint64_t, std::uint64_t>;  // (last_seen, disconnect order)
  struct Slot {
    PeerEntry entry;
    // Set while the entry is Disconnected: its place in the eviction order.
    std::optional<EvictKey> evict_key;
  };

  Slot& slot_for(const PeerAddr& addr);
  Slot* find_slot(const PeerAddr& addr);
  void set_state(Slot& s, PeerState state);
  void set_seen(Slot& s, std::uint64_t now);
  void unindex(Slot& s);
  void evict_over_cap();

  std::deque<std::string> known_;
  std::unordered_map<PeerAddr, Slot, PeerAddrHash> entries_;
  std::map<EvictKey, PeerAddr> evictable_;  // the Disconnected entries, oldest first
  std::uint64_t disconnect_seq_ = 0;
};

// The book behind the service's blocking mutex.
struct PeerBookCell {
  std::mutex mu;
  PeerBook book;  // guarded by mu
};

}  // namespace veko
