#pragma once
// What the node has passed on of the transactions its pool holds, so that it can pass them on again
// now and then while no block takes them: a relay is best effort at every hop (a peer's queue, the
// network's command channel, a peer's event lane or admission queue may each have had no room), and
// a transaction nobody sends again is never seen by the nodes it missed.
//
// Each admitted transaction is recorded with the peer it came from (none for a local one). Its
// relay is due again kFirstGap after it went out, then after twice each gap, up to kLongestGap; one
// the network had no room for is due at the next round. A round takes, of what the pool still
// holds, the relays due (the longest overdue first), at most `per_round` transactions and
// `bytes_per_round` bytes (one larger than that goes alone, when it comes first), and forgets what
// the pool no longer holds. The relay goes to every peer
// but the one it came from.
//
// Bounded: one entry per transaction the pool holds, at most `most` (the pool's own count bound);
// when the table is full, entries the pool no longer holds are forgotten first, and a transaction
// that still finds no room is not relayed again.
//
// Locking: one leaf mutex, held for one call; admitted() and take_due() are called while the
// caller holds the mempool cell (read only here), never the other way round.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "mempool/mempool.hpp"
#include "tx/transaction.hpp"

namespace veko {

class RelayLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t most = 50'000;
    std::size_t per_round = 32;
    std::size_t bytes_per_round = 1024 * 1024;
    Clock::duration first_gap = std::chrono::seconds(15);
    Clock::duration longest_gap = std::chrono::minutes(8);
  };
  // How often the node takes a round.
  static constexpr std::chrono::seconds kRoundPeriod{5};

  struct Due {
    std::shared_ptr<const Transaction> tx;
    Hash512 id;
    std::optional<SocketAddr> source;
  };

  RelayLedger() = default;
  explicit RelayLedger(Limits limits) : limits_(limits) {}

  // The pool took `id` (from `source`; none: a local transaction) and its relay is on its way.
  void admitted(const Hash512& id, const std::optional<SocketAddr>& source, const Mempool& pool, Clock::time_point now);
  // The network had no room for the relay of `id`: due again at the next round.
  void missed(const Hash512& id);
  // The relays due at `now` of what `pool` holds, bounded as above; each one is next due after
  // twice its last gap.
  std::vector<Due> take_due(const Mempool& pool, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    std::optional<SocketAddr> source;
    Clock::time_point due;
    Clock::duration gap;
  };

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Hash512, Entry, ProcessKeyedHash> entries_;  // guarded by mu_
};

}  // namespace veko
