#pragma once
// Peers' requests, served away from consensus. GetBlocks (up to 50 block files read, hashed and
// decoded), GetBlockTxs, GetStateSnapshot (a snapshot of the whole UTXO state) and
// HandshakeChallenge (an ML-DSA-87 signature) cost far more than a vote, and any peer may send
// them. The event handler hands each to this server without waiting; the event loop goes straight
// on to the next event, and votes and proposals never queue behind a peer's requests.
//
// Bounds, node-wide: at most `max_in_flight` requests are served at once (each by a task of its
// own, whose file reads, snapshot builds and signatures run on the blocking pool), at most
// `max_queued` wait behind them, and one peer has at most `max_per_peer` of them in flight and
// waiting together. A request past any bound is dropped without a line or an answer: the asker
// times out or asks again, as for a lost message. Memory and work are bounded whatever peers send.
// The requests of a session that has ended are dropped from the queues when the handler hears of it
// (`forget`), before their answers are built: a peer that asks and leaves, or one replaced by a
// newcomer, cannot have the node spend its turns on answers nobody can receive.
// Requests from committee members' sessions are served before the others, and one that finds the
// queue full takes the place of the newest other request: anonymous peers, however many, cannot keep
// a validator that catches up from being answered. The others wait in one queue per host (an IPv4
// address, an IPv6 /64) and the hosts are served in turn; one that finds the queues full takes the
// place of the newest request of the host with the most waiting, if that host has at least two
// more than its own. Hosts that ask without pause therefore get no more turns than one that asks
// now and then, and cannot keep its requests out of the queue.
//
// What needs the worker is read under a brief hold of its lock (a block still in the block tree or
// the held table, the committed height, the cells of the storage and the UTXO state); blocks are
// read from storage under the storage's lock alone, one file at a time. The answer goes out with
// NetworkHandle::send_to from the serving task, which may wait for room in the command channel
// while the event loop does not. Console lines are those of the requests they answer.
//
// Snapshots (GetStateSnapshot, and GetBlocks from a pruned height, which is answered with one) are
// paced per host, an IPv4 address or an IPv6 /64 (peer_address.hpp): one every kSnapshotInterval
// whichever of the two requests asks, and whatever connections the host uses; a request past that
// is dropped like one past the bounds above (the GetBlocks request line is still printed). The
// answer is read from the node's own snapshot file, with no lock that a commit takes
// (snapshot_cache.hpp). At most kMaxPacedHosts hosts are remembered; while that many have had a
// snapshot within the interval, other hosts wait too.
//
// Tests run the server with no pool: the serving task then does the work itself, on the executor
// the handler runs on, so a single-threaded test runs each request to its end as it drains its
// io_context.
//
// Thread-safe. `State::mu` guards the queue, the counters and the snapshot pacing; it is never held
// while a request is served or while the worker's lock is taken. The signer is made once (under `State::signer_mu`)
// from a copy of the worker's key, taken under a brief hold of the worker's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <asio/thread_pool.hpp>

#include "common/async/wait_node.hpp"
#include "common/bytes.hpp"
#include "common/cell.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/events/peer_lines.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko {

// Answers HandshakeChallenges with its own copy of the validator key, so that signing needs
// neither the worker nor its lock; the copy wipes itself when the signer is released.
class PeerSigner {
 public:
  explicit PeerSigner(MlDsa87KeyPair key) : key_(std::move(key)) {}
  // The signed answer; nothing when signing fails (the random source failed).
  [[nodiscard]] std::optional<NetworkMessage::HandshakeChallengeResponse> answer(ByteSpan nonce) const;

 private:
  MlDsa87KeyPair key_;
};

struct RequestServerOptions {
  // The blocking pool the work runs on; null: on the serving task itself (tests).
  asio::thread_pool* pool = nullptr;
  std::size_t max_in_flight = 2;
  // Enough for every host a node holds sessions of (max_peers 50) to have a request waiting, so
  // that a host asking now and then finds a place while others keep asking; a waiting request is a
  // few bytes, the work is bounded by max_in_flight.
  std::size_t max_queued = 64;
  std::size_t max_per_peer = 4;
  // Paces snapshots; null: the steady clock (tests pass their own).
  std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
  // The bound on the lines a peer's requests print (the handler's, peer_lines.hpp); none: unbounded.
  std::shared_ptr<PeerLines> lines = {};
};

class RequestServer {
 public:
  using Request = std::variant<NetworkEvent::GetBlocks, NetworkEvent::GetBlockTxs, NetworkEvent::GetStateSnapshot,
                               NetworkEvent::HandshakeChallenge>;

  static constexpr std::chrono::seconds kSnapshotInterval{30};
  static constexpr std::size_t kMaxPacedHosts = 4096;

  explicit RequestServer(RequestServerOptions options = {});

  // Takes `request` to be served on a task spawned on `ex`'s io_context, now or after those in
  // flight; never waits. False when it is dropped (a bound is reached).
  bool submit(const AsyncExecutor& ex, Request request, const SharedCell<ConsensusWorker>& worker,
              const NetworkHandle& handle);

  // The session of `peer` has ended: its requests still waiting are dropped, since no answer could
  // reach it (those in flight run to their end). A peer that reconnects in a loop, or is replaced
  // by a newcomer, leaves no work behind it that would take the turns of the peers still there.
  void forget(const PeerAddr& peer);

  struct Stats {
    std::size_t in_flight = 0;
    std::size_t queued = 0;
    std::uint64_t served = 0;
    std::uint64_t dropped = 0;
    std::uint64_t snapshot_builds = 0;
    std::uint64_t snapshots_paced = 0;  // snapshot requests dropped by the per-host pacing
  };
  Stats stats() const;

  // Tests: runs inside every snapshot build (SnapshotCache::set_build_hook).
  void set_snapshot_build_hook(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veko
