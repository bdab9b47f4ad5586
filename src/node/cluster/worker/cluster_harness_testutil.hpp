#pragma once
// An in-process cluster for consensus tests: N nodes on their own data directories (genesis, keys
// from fixed seeds, one committee of weight 1 each), a driver that plays the pacemaker, and a
// router that hands every output (block, vote, certificate, timeout vote, timeout certificate) to
// the other nodes' worker operations. The clock is a number the test advances. After every step
// the cluster checks what no schedule may break: one block hash per height across all stores,
// committed heights that never fall, and the two-chain rule: every committed block is, or is an
// ancestor of, a block whose child in the next view holds a certificate on some node.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/staking_snapshot.hpp"
#include "consensus-types/timeout.hpp"
#include "node/cluster/worker/worker_testutil.hpp"

namespace veko::testing {

// A BlocksResponse: handed to apply_synced_batch, and its released proposals handled as after any
// other delivery.
struct SyncBatch {
  std::vector<Block> blocks;
};

using Payload = std::variant<Block, Vote, QuorumCertificate, TimeoutVote, TimeoutCertificate, SyncBatch>;

struct Message {
  // A node's index, or an index at or past size() for a peer outside the cluster.
  std::size_t from = 0;
  std::size_t to = 0;
  Payload payload;
};

// What the router does with one message: deliver it (possibly more than once) or drop it; hold it
// back for some ticks (delivered at the start of a later tick, after that tick's proposals), or let
// it overtake every message already queued.
struct RouteDecision {
  bool drop = false;
  int copies = 1;
  int delay_ticks = 0;
  bool overtake = false;
};
using RouteRule = std::function<RouteDecision(const Message&)>;

struct ClusterOptions {
  std::size_t validators = 4;
  std::size_t observers = 0;  // nodes outside the committee, after the members
  std::optional<StakingSnapshot> pool;
  CommitteeCap cap{};  // the cap on an elected committee (disabled: elections keep its size)
  std::uint64_t start_time = 1'800'000'000;
  int ticks_per_timeout = 3;  // ticks in one view before a member sends its timeout vote
  // Captures standard output around each node's operations and keeps the heights of its finality
  // lines ("[BFT Finalidad] Bloque #h ..."), in the order printed.
  bool record_finality = false;
  // After every step, nodes at the same committed height must hold the same ledger state root.
  bool check_roots = true;
};

class Cluster {
 public:
  Cluster(const std::filesystem::path& root, ClusterOptions options);

  std::size_t size() const { return nodes_.size(); }
  TestNode& node(std::size_t i) { return *nodes_.at(i); }
  ConsensusWorker& worker(std::size_t i) { return nodes_.at(i)->worker(); }
  const ValidatorSet& committee() const { return committee_; }
  std::uint64_t now() const { return now_; }

  // One pacemaker tick: every running member that leads its view and has not proposed in it
  // proposes; members stuck in a view for ticks_per_timeout ticks send a timeout vote; then every
  // queued message is delivered (with what they cause) until the queue is empty.
  void tick();
  // Ticks until every running member's committed height reaches `height`, at most `max_ticks`.
  bool run_until_committed(std::uint64_t height, int max_ticks);

  void set_rule(RouteRule rule) { rule_ = std::move(rule); }
  // Members that never propose (a stopped leader); they still receive and vote.
  void silence(std::size_t i, bool on) { silenced_.at(i) = on; }
  // A Byzantine member: as soon as it holds the certificate of a view w (after any message it is
  // handed; once a tick, since the others' answers come at once here), it proposes a valid block at
  // the first view after w + 1 that it leads, skipping the leader of w + 1. It proposes nothing else.
  void rush(std::size_t i, bool on) {
    rushing_.at(i) = on;
    silenced_.at(i) = on;
  }
  void stop(std::size_t i);
  void start(std::size_t i);
  bool running(std::size_t i) const { return nodes_.at(i)->running(); }

  // Puts a message on the queue as if `from` had sent it to every other running node.
  void broadcast(std::size_t from, Payload payload);
  // Delivers one message at once, past the router (a peer that talks to one node only), then
  // everything it causes.
  void inject(Message m);

  // Errors the operations returned (text), for tests that expect none.
  const std::vector<std::string>& errors() const { return errors_; }
  // Heights committed by each node and the hash recorded at each height across all stores.
  const std::map<std::uint64_t, Hash512>& chain() const { return chain_; }
  std::uint64_t min_committed() const;
  // The ledger state root the first node to reach committed height h held there.
  const std::map<std::uint64_t, Hash512>& roots() const { return roots_; }
  const std::vector<std::uint64_t>& finality_heights(std::size_t i) const { return finality_.at(i); }
  // The tick in which each of those lines was printed.
  const std::vector<std::uint64_t>& finality_ticks(std::size_t i) const { return finality_ticks_.at(i); }
  std::uint64_t ticks() const { return tick_count_; }

 private:
  void deliver(const Message& m);
  void deliver_now(const Message& m);
  void tick_node(std::size_t i);
  // Runs f (operations of node i), with its finality lines recorded when asked for.
  void as_node(std::size_t i, const std::function<void()>& f);
  std::vector<std::vector<std::uint64_t>> finality_;
  std::vector<std::vector<std::uint64_t>> finality_ticks_;
  void check_invariants();
  // What the nodes know of blocks and certificates, for the two-chain check.
  void learn_block(const Block& block);
  void learn_qc(const QuorumCertificate& qc) { certified_.emplace(qc.block_hash, qc.view); }
  bool two_chain_holds(const Hash512& committed) const;

  struct KnownBlock {
    Hash512 parent;
    std::uint64_t view = 0;
  };
  std::map<Hash512, KnownBlock> known_blocks_;
  std::multimap<Hash512, Hash512> children_;  // parent -> child
  std::set<std::pair<Hash512, std::uint64_t>> certified_;  // (block hash, view) with a certificate
  std::multimap<std::uint64_t, Message> delayed_;  // by the tick at which they join the queue
  std::uint64_t tick_count_ = 0;

  ClusterOptions options_;
  ValidatorSet committee_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::vector<bool> silenced_;
  std::vector<bool> rushing_;
  std::vector<std::uint64_t> rushed_from_;  // the certificate view each rushing node last rushed from (+1)
  std::vector<std::uint64_t> rushed_tick_;  // the tick of its last rush (+1): one a tick, as a network's delay allows
  void rush_now(std::size_t i);
  std::vector<std::uint64_t> proposed_view_;  // last view each node proposed in (+1; 0: none)
  std::vector<std::uint64_t> seen_view_;
  std::vector<int> ticks_in_view_;
  std::vector<std::uint64_t> committed_seen_;
  std::deque<Message> queue_;
  RouteRule rule_;
  std::uint64_t now_;
  std::vector<std::string> errors_;
  std::map<std::uint64_t, Hash512> chain_;
  std::map<std::uint64_t, Hash512> roots_;
};

}  // namespace veko::testing
