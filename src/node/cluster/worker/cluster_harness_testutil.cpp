/*
 * Simulates a cluster of validator and observer nodes, each a TestNode in its own data directory
 * started from the same funded genesis, driven by one shared clock and an in-memory message queue.
 * tick advances the clock, lets each running node propose or time out, moves due delayed messages
 * into the queue and drains it. broadcast passes every outgoing payload through the optional
 * routing rule, which may drop, copy, delay or put it first. deliver hands a payload to the
 * receiving worker, sends on whatever it produces and records refusal texts in errors_. After
 * every delivery, check_invariants gathers the blocks and certificates the nodes hold and checks
 * that committed heights never fall, that each height has one block across nodes, that each newly
 * committed block has a certified two-chain above it, and optionally that state roots agree per
 * height.
 */
#include "node/cluster/worker/cluster_harness_testutil.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "storage/block_store.hpp"

namespace veko::testing {

namespace {

// Index 0 becomes "node1", the same name as that node's data directory; the worker receives it as
// the sender of proposals and batches.
HeldSender sender_key(std::size_t from) { return fmt::format("node{}", from + 1); }

// Validators numbered 1..n, so n = 4 gives members 1, 2, 3 and 4; value() assumes the set builds.
ValidatorSet members_1_to(std::size_t n) {
  std::vector<Validator> members;
  for (std::size_t i = 0; i < n; ++i) members.push_back(validator(static_cast<std::uint8_t>(i + 1)));
  return validator_set_new(std::move(members)).value();
}

}  // namespace

Cluster::Cluster(const std::filesystem::path& root, ClusterOptions options)
    : options_(std::move(options)), committee_(members_1_to(options_.validators)), now_(options_.start_time) {
  const std::size_t total = options_.validators + options_.observers;
  const UtxoState genesis = funded_genesis_state();
  for (std::size_t i = 0; i < total; ++i) {
    DataDir d = root / fmt::format("node{}", i + 1);
    std::filesystem::create_directories(d);
    init_data_dir(d, genesis, options_.pool);
    // Node i gets id i+1, so the first options_.validators nodes are the committee and the
    // observers carry ids above it.
    NodeSetup setup(committee_, static_cast<std::uint8_t>(i + 1));
    setup.cap = options_.cap;
    nodes_.push_back(std::make_unique<TestNode>(d, std::move(setup)));
  }
  // Every per-node vector is sized to the node count so that index i is valid for each node,
  // observers included.
  silenced_.assign(total, false);
  rushing_.assign(total, false);
  rushed_from_.assign(total, 0);
  rushed_tick_.assign(total, 0);
  proposed_view_.assign(total, 0);
  seen_view_.assign(total, 0);
  ticks_in_view_.assign(total, 0);
  committed_seen_.assign(total, 0);
  finality_.assign(total, {});
  finality_ticks_.assign(total, {});
}

// With finality recording on, stdout is captured while f runs and each "[BFT Finalidad] Bloque #"
// line yields a height, stored with the current tick; "Bloque #7 ..." gives 7, because stoull
// stops at the first non-digit in the 20 characters taken.
void Cluster::as_node(std::size_t i, const std::function<void()>& f) {
  if (!options_.record_finality) {
    f();
    return;
  }
  ::testing::internal::CaptureStdout();
  f();
  const std::string out = ::testing::internal::GetCapturedStdout();
  static constexpr std::string_view kTag = "[BFT Finalidad] Bloque #";
  for (std::size_t at = out.find(kTag); at != std::string::npos; at = out.find(kTag, at + 1)) {
    finality_.at(i).push_back(std::stoull(out.substr(at + kTag.size(), 20)));
    finality_ticks_.at(i).push_back(tick_count_);
  }
}

void Cluster::stop(std::size_t i) { nodes_.at(i)->stop(); }
void Cluster::start(std::size_t i) {
  as_node(i, [&] { nodes_.at(i)->start(); });
  // The restarted node starts counting toward its view timeout from zero.
  ticks_in_view_.at(i) = 0;
}

// Only running validators count. With none running the result is UINT64_MAX, so
// run_until_committed succeeds at once.
std::uint64_t Cluster::min_committed() const {
  std::uint64_t low = UINT64_MAX;
  for (std::size_t i = 0; i < options_.validators; ++i) {
    if (nodes_[i]->running()) low = std::min(low, nodes_[i]->worker().committed_height());
  }
  return low;
}

// Each receiver gets its own Message. Every copy goes to delayed_ keyed by its due tick, to the
// queue front when overtaking, or else to the back.
void Cluster::broadcast(std::size_t from, Payload payload) {
  for (std::size_t to = 0; to < nodes_.size(); ++to) {
    if (to == from || !nodes_[to]->running()) continue;
    Message m{from, to, payload};
    RouteDecision d = rule_ ? rule_(m) : RouteDecision{};
    if (d.drop) continue;
    for (int c = 0; c < d.copies; ++c) {
      if (d.delay_ticks > 0) delayed_.emplace(tick_count_ + static_cast<std::uint64_t>(d.delay_ticks), m);
      else if (d.overtake) queue_.push_front(m);
      else queue_.push_back(m);
    }
  }
}

// Delivers one message outside any tick, without moving the clock, then drains the queue and
// checks the invariants after each delivery.
void Cluster::inject(Message m) {
  deliver(m);
  check_invariants();
  while (!queue_.empty()) {
    Message next = std::move(queue_.front());
    queue_.pop_front();
    deliver(next);
    check_invariants();
  }
}

void Cluster::deliver(const Message& m) {
  // A message to a stopped node is dropped, not kept for its restart.
  if (!nodes_.at(m.to)->running()) return;
  as_node(m.to, [&] {
    deliver_now(m);
    if (rushing_.at(m.to)) rush_now(m.to);
  });
}

// A rushing node proposes as early as possible: it takes the first view it leads in
// certified+2..certified+1+committee size, jumps there and proposes. With high_qc view 9 and four
// members it scans views 11..14 and sets rushed_from_ to 10.
void Cluster::rush_now(std::size_t i) {
  ConsensusWorker& w = nodes_[i]->worker();
  const std::uint64_t certified = w.high_qc().view;
  // It rushes at most once per new certified view and once per tick. rushed_tick_ stores tick+1,
  // so the initial 0 never blocks the first tick.
  if (certified + 1 <= rushed_from_[i] || rushed_tick_[i] == tick_count_ + 1) return;
  rushed_from_[i] = certified + 1;
  rushed_tick_[i] = tick_count_ + 1;
  for (std::uint64_t v = certified + 2; v <= certified + 1 + committee_.size(); ++v) {
    if (w.leader_of(v) != w.validator_id()) continue;
    if (v <= w.view()) return;  // it holds that view already
    WorkerAccess::set_view(w, v);
    WorkerAccess::set_left_by_timeout(w, v - 1);  // its own rules would not let it propose there
    if (auto proposal = w.propose_block(now_)) {
      broadcast(i, proposal->second);
      broadcast(i, proposal->first);
    }
    return;
  }
}

void Cluster::deliver_now(const Message& m) {
  ConsensusWorker& w = nodes_[m.to]->worker();
  auto note = [&](const std::string& text) { errors_.push_back(fmt::format("node{}: {}", m.to + 1, text)); };
  // Drains the worker's held table after a payload, sending on released votes and noting refusals.
  auto released = [&] {
    for (auto& r : w.release_held(now_)) {
      if (r.vote) broadcast(m.to, *r.vote);
      else if (r.outcome == ConsensusWorker::Admission::kRefused) note(r.text);
    }
  };
  if (const Block* block = std::get_if<Block>(&m.payload)) {
    learn_block(*block);
    auto r = w.admit_proposal(*block, now_, sender_key(m.from));
    if (r.vote) broadcast(m.to, *r.vote);
    else if (r.outcome == ConsensusWorker::Admission::kRefused) note(r.text);
    // A proposal that was itself held triggers no release.
    if (r.outcome != ConsensusWorker::Admission::kHeld) released();
  } else if (const Vote* vote = std::get_if<Vote>(&m.payload)) {
    auto qc = w.on_vote(*vote);
    if (!qc) note(qc.error());
    else if (*qc) {
      learn_qc(**qc);
      broadcast(m.to, **qc);
    }
    released();
  } else if (const QuorumCertificate* qc = std::get_if<QuorumCertificate>(&m.payload)) {
    (void)w.on_gossip_qc(*qc);  // a certificate already held is refused by the lock rule; harmless
    released();
  } else if (const TimeoutVote* tv = std::get_if<TimeoutVote>(&m.payload)) {
    auto taken = w.take_timeout_vote(*tv);
    if (taken.own_vote) broadcast(m.to, *taken.own_vote);
    if (taken.certificate) broadcast(m.to, *taken.certificate);
    released();
  } else if (const TimeoutCertificate* tc = std::get_if<TimeoutCertificate>(&m.payload)) {
    (void)w.on_timeout_certificate(*tc);
    released();
  } else if (const SyncBatch* batch = std::get_if<SyncBatch>(&m.payload)) {
    // Refused and unproven blocks of a batch are the sender's business, not an error of the node.
    for (auto& r : w.apply_synced_batch(batch->blocks, now_, sender_key(m.from)).released) {
      if (r.vote) broadcast(m.to, *r.vote);
      else if (r.outcome == ConsensusWorker::Admission::kRefused) note(r.text);
    }
  }
}

// A leader proposes at most once per view: proposed_view_ stores view+1, so its initial 0 matches
// no view. It proposes only when not silenced and after leaving the previous view.
void Cluster::tick_node(std::size_t i) {
  ConsensusWorker& w = nodes_[i]->worker();
  if (!w.is_member()) return;
  if (w.view() != seen_view_[i]) {
    seen_view_[i] = w.view();
    ticks_in_view_[i] = 0;
  }
  if (!silenced_[i] && w.leader_of(w.view()) == w.validator_id() && proposed_view_[i] != w.view() + 1 &&
      w.left_view_before(w.view())) {
    proposed_view_[i] = w.view() + 1;
    auto proposal = w.propose_block(now_);
    if (proposal) {
      // The vote first: it is what authenticates the block at the receivers.
      broadcast(i, proposal->second);
      broadcast(i, proposal->first);
    } else {
      errors_.push_back(fmt::format("node{} propose: {}", i + 1, proposal.error()));
    }
  }
  // The view times out on the tick that pushes the count past ticks_per_timeout: with 3, that is
  // the fourth tick spent in one view.
  if (++ticks_in_view_[i] > options_.ticks_per_timeout) {
    // As the pacemaker does: the worker times the view out (its own vote counted), and the vote and
    // a certificate it completed go out.
    ticks_in_view_[i] = 0;
    ConsensusWorker::ViewTimeout timeout = w.time_out_view();
    // The view the timeout moved to is taken as already seen, so the next tick does not reset the
    // count a second time.
    seen_view_[i] = w.view();
    if (timeout.vote) broadcast(i, *timeout.vote);
    if (timeout.certificate) broadcast(i, *timeout.certificate);
    for (auto& r : w.release_held(now_)) {
      if (r.vote) broadcast(i, *r.vote);
    }
  }
}

// Order within a tick: clock, each node's proposals and timeouts, then the due delayed messages,
// then delivery of the whole queue, including messages that deliveries add.
void Cluster::tick() {
  now_ += 1;
  ++tick_count_;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->running()) as_node(i, [&] { tick_node(i); });
  }
  // Held-back messages due now join the queue after this tick's proposals and timeouts.
  for (auto it = delayed_.begin(); it != delayed_.end() && it->first <= tick_count_;) {
    queue_.push_back(std::move(it->second));
    it = delayed_.erase(it);
  }
  while (!queue_.empty()) {
    Message m = std::move(queue_.front());
    queue_.pop_front();
    deliver(m);
    check_invariants();
  }
  check_invariants();
}

// The height is checked before each tick and once more after the last one, so up to max_ticks
// ticks run.
bool Cluster::run_until_committed(std::uint64_t height, int max_ticks) {
  for (int t = 0; t < max_ticks; ++t) {
    if (min_committed() >= height) return true;
    tick();
  }
  return min_committed() >= height;
}

void Cluster::learn_block(const Block& block) {
  const Hash512 hash = block.hash();
  const BlockHeader& h = block.header();
  // The parent edge is added only on a hash's first sighting, so children_ never holds duplicates.
  if (known_blocks_.emplace(hash, KnownBlock{h.parent_hash, h.view}).second) children_.emplace(h.parent_hash, hash);
  if (!h.justify_qc.is_genesis()) learn_qc(h.justify_qc);
}

// Depth-first walk over the known descendants of committed, itself included: true once some block
// has a child one view higher that is certified. A block in view 10 whose descendant in view 13
// has a certified child in view 14 passes; a child two views higher does not count.
bool Cluster::two_chain_holds(const Hash512& committed) const {
  std::vector<Hash512> stack{committed};
  std::set<Hash512> seen;
  while (!stack.empty()) {
    const Hash512 x = stack.back();
    stack.pop_back();
    if (!seen.insert(x).second) continue;
    auto xi = known_blocks_.find(x);
    if (xi == known_blocks_.end()) continue;
    auto [lo, hi] = children_.equal_range(x);
    for (auto it = lo; it != hi; ++it) {
      const KnownBlock& child = known_blocks_.at(it->second);
      if (child.view == xi->second.view + 1 && certified_.contains({it->second, child.view})) return true;
      stack.push_back(it->second);
    }
  }
  return false;
}

void Cluster::check_invariants() {
  // Everything any node holds right now: its pending blocks, and the certificates it locked on or
  // builds on.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->running()) continue;
    const ConsensusWorker& w = nodes_[i]->worker();
    for (const auto& [hash, block] : WorkerAccess::block_tree(w).pending_blocks()) {
      if (!known_blocks_.contains(hash)) learn_block(block);
    }
    learn_qc(w.high_qc());
    learn_qc(WorkerAccess::safety(w).state.locked_qc);
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->running()) continue;
    const std::uint64_t committed = nodes_[i]->worker().committed_height();
    EXPECT_GE(committed, committed_seen_[i]) << "node" << i + 1 << " committed height fell";
    const DataDir& dir = nodes_[i]->dir();
    // Each height is checked only once per node, from just above the last height seen. chain_
    // keeps the first hash reported for a height and compares every later one to it.
    for (std::uint64_t h = committed_seen_[i] + 1; h <= committed; ++h) {
      auto header = load_header_by_height(dir, h);
      EXPECT_TRUE(header.has_value()) << "node" << i + 1 << " height " << h;
      if (!header) continue;
      auto [it, fresh] = chain_.emplace(h, header->hash());
      EXPECT_TRUE(fresh || it->second == header->hash()) << "two blocks at height " << h;
      if (!fresh) continue;
      if (auto block = load_block_by_height(dir, h)) learn_block(*block);
      EXPECT_TRUE(two_chain_holds(header->hash())) << "node" << i + 1 << " committed height " << h
                                                    << " without a certified two-chain above it";
    }
    // Roots are compared only at the height a node stands on when observed, keyed by that height.
    if (options_.check_roots && committed > committed_seen_[i]) {
      auto utxo = nodes_[i]->utxo_cell->lock();
      const Hash512 root = (*utxo)->state_root();
      auto [it, fresh] = roots_.emplace(committed, root);
      EXPECT_TRUE(fresh || it->second == root) << "node" << i + 1 << " state root at height " << committed;
    }
    // max keeps the watermark from dropping after a fall, which has already been reported above.
    committed_seen_[i] = std::max(committed_seen_[i], committed);
  }
}

}  // namespace veko::testing
