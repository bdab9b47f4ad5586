#pragma once
// The in-memory core of the two-chain protocol: the blocks above the last persisted one, the votes
// and timeout votes collected for them, the highest certificate seen and the set of committed block
// hashes. Nothing here is written to disk; it is rebuilt empty at every start.
//
// A block is held whole (header and transactions) until it is committed and its owner has applied
// and stored it; from then on only its header stays, for as long as the window keeps it: the chain
// rules need no more of it, and the block store holds its body for whoever asks.
//
// Not thread-safe: the consensus worker owns it and calls it under the worker's mutex only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "consensus-types/validator.hpp"
#include "consensus/consensus_error.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

// What one prune removed. `votes_removed` counts single votes (each also leaves the vote index).
// `pending_blocks_removed` counts blocks held whole or by their headers alike.
struct PruneStats {
  std::uint64_t votes_removed = 0;
  std::uint64_t pending_blocks_removed = 0;
  std::uint64_t history_trimmed = 0;
  std::uint64_t timeout_votes_removed = 0;
  bool operator==(const PruneStats&) const = default;
};

// The vote a validator gave in one view: enough to rebuild it as evidence when it votes again for
// another block.
struct VoteRecord {
  Hash512 block_hash;
  std::uint64_t height = 0;
  Bytes signature;
  bool operator==(const VoteRecord&) const = default;
};

struct BlockVoteKey {
  Hash512 block_hash;
  std::uint64_t view = 0;
  std::uint64_t height = 0;
  bool operator==(const BlockVoteKey&) const = default;
};

struct VoteIndexKey {
  std::uint64_t view = 0;
  Hash512 voter;
  bool operator==(const VoteIndexKey&) const = default;
};

// Block hashes, views and heights in votes are whatever the sender wrote (a vote for a block nobody
// holds is still counted), so every table hashes its keys under the per-process random key.
struct TreeKeyHash {
  std::size_t operator()(const Hash512& h) const;
  std::size_t operator()(std::uint64_t v) const;
  std::size_t operator()(const BlockVoteKey& k) const;
  std::size_t operator()(const VoteIndexKey& k) const;
};

class BlockTree {
 public:
  static constexpr std::uint64_t kViewWindow = 1000;
  static constexpr std::uint64_t kHistoryCap = 1000;

  // Blocks held whole: every block not committed, and the committed ones above the applied height.
  using PendingBlocks = std::unordered_map<Hash512, Block, TreeKeyHash>;
  // Committed blocks at or below the applied height, by their headers alone.
  using CommittedHeaders = std::unordered_map<Hash512, BlockHeader, TreeKeyHash>;

  // Empty, with the genesis certificate as highest certificate.
  explicit BlockTree(std::uint64_t view_window = kViewWindow, std::uint64_t history_cap = kHistoryCap)
      : view_window_(view_window), history_cap_(history_cap) {}

  std::uint64_t view_window() const { return view_window_; }
  std::uint64_t history_cap() const { return history_cap_; }

  const QuorumCertificate& high_qc() const { return high_qc_; }
  // Adopts `qc` when its view is above the current highest; true when it did.
  bool raise_high_qc(const QuorumCertificate& qc);

  // Stores the block under its header hash, replacing one stored under the same hash; a committed
  // block at or below the applied height keeps only its header.
  void insert_block(Block block);
  // A committed block its owner has applied and stored, by its header alone: marks it committed.
  void insert_committed_header(BlockHeader header);
  // A block held whole; null for one held by its header alone.
  const Block* get_block(const Hash512& hash) const;
  // The header of any block held, whole or not.
  const BlockHeader* get_header(const Hash512& hash) const;
  const PendingBlocks& pending_blocks() const { return pending_; }
  const CommittedHeaders& committed_headers() const { return committed_headers_; }

  // Inserts the hash into the committed set and, when it was new, at the back of the history. A
  // block held at or below the applied height keeps only its header from then on.
  void mark_committed(const Hash512& hash);
  bool is_committed(const Hash512& hash) const { return committed_.contains(hash); }
  std::size_t committed_count() const { return committed_.size(); }
  // Oldest first, at most history_cap() after each prune.
  const std::deque<Hash512>& committed_history() const { return history_; }

  // The vote `voter` gave in `view`, if this tree holds one.
  const VoteRecord* find_vote(std::uint64_t view, const Hash512& voter) const;
  // Votes held for one (block, view, height).
  std::size_t vote_count(const Hash512& block_hash, std::uint64_t view, std::uint64_t height) const;
  std::size_t vote_index_size() const { return vote_index_.size(); }
  // Timeout votes held for one view, and the number of views holding any.
  std::size_t timeout_vote_count(std::uint64_t view) const;
  // Whether this tree holds a timeout vote of `voter` for `view`.
  bool has_timeout_vote(std::uint64_t view, const Hash512& voter) const;
  std::size_t timeout_view_count() const { return timeout_votes_.size(); }

  // Verifies and records the vote; once the members' votes for its (block, view, height) reach the
  // set's quorum, returns their certificate (arrival order), raising the highest certificate. Every
  // later vote returns a larger certificate. A second vote of one voter in one view is DoubleVote
  // and leaves the first in place; verification failures are InvalidQc and store nothing.
  [[nodiscard]] std::expected<std::optional<QuorumCertificate>, ConsensusError> add_vote(const Vote& vote,
                                                                                       const ValidatorSet& set);
  // add_vote for a vote whose signature the caller has verified against `set` (so that a caller
  // that remembers failed verifications can check each message once).
  [[nodiscard]] std::expected<std::optional<QuorumCertificate>, ConsensusError> add_verified_vote(const Vote& vote,
                                                                                                const ValidatorSet& set);
  // Records a vote whose signature the caller has verified, as add_verified_vote does, without
  // looking for a certificate: the caller cannot tell yet which committee's quorum its block needs.
  // The next vote counted for the block forms the certificate with every vote recorded.
  [[nodiscard]] std::expected<void, ConsensusError> store_verified_vote(const Vote& vote);

  // Verifies and records the timeout vote; a repeat of one voter in one view is dropped silently.
  // Once the members among the listed voters reach the quorum, returns the certificate of every
  // listed vote in arrival order; every later new voter returns a larger one.
  [[nodiscard]] std::expected<std::optional<TimeoutCertificate>, ConsensusError> add_timeout_vote(
      const TimeoutVote& vote, const ValidatorSet& set);
  // add_timeout_vote for a vote whose signature the caller has verified against `set`.
  [[nodiscard]] std::expected<std::optional<TimeoutCertificate>, ConsensusError> add_verified_timeout_vote(
      const TimeoutVote& vote, const ValidatorSet& set);

  // The two-chain rule: a certificate for B commits B's parent P (and P's uncommitted ancestors,
  // oldest first) when B's justify certificate names P and P's view is immediately before B's.
  // Returns P, or nothing; when an ancestor is missing nothing at all changes, not even the highest
  // certificate. A successful commit prunes.
  std::optional<Hash512> commit_on_qc(const QuorumCertificate& qc);

  // Drops votes, timeout votes and committed blocks more than view_window() views below the highest
  // certificate, then trims the committed history to history_cap() (its oldest hashes leave the
  // committed set and the pending blocks too). A committed block above the applied height is never
  // dropped: it is marked committed before the worker has applied and stored it, and a stretch
  // that waited long for its certificate spans any number of views.
  PruneStats prune();

  // The height of the last committed block the owner has applied and stored. The committed blocks
  // at or below it keep only their headers; prune() keeps every committed block above it. 0 until
  // set.
  void set_applied_height(std::uint64_t height);
  std::uint64_t applied_height() const { return applied_height_; }

  // Drops timeout votes of views more than view_window() below `current_view`. Without progress the
  // highest certificate stands still and prune() never reaches them, while every timed-out view
  // adds a list; those views are over and their votes can never form a certificate that matters.
  std::uint64_t prune_timeout_votes(std::uint64_t current_view);

  // Drops pending blocks at or below `height` that are not committed. Once a block is final at a
  // height no other block there can ever be committed, so the worker calls this with its committed
  // height after persisting.
  std::uint64_t drop_uncommitted_at_or_below(std::uint64_t height);

 private:
  // The checks and records of a new vote; the votes held for its (block, view, height) after it.
  [[nodiscard]] std::expected<std::vector<Vote>*, ConsensusError> record_vote(const Vote& vote);
  // Keeps the header of a block held whole and lets its transactions go; the entry after it.
  PendingBlocks::iterator keep_header_only(PendingBlocks::iterator it);

  std::uint64_t view_window_;
  std::uint64_t history_cap_;
  std::uint64_t applied_height_ = 0;
  QuorumCertificate high_qc_ = QuorumCertificate::genesis();
  std::deque<Hash512> history_;
  PendingBlocks pending_;
  CommittedHeaders committed_headers_;
  std::unordered_map<BlockVoteKey, std::vector<Vote>, TreeKeyHash> block_votes_;
  std::unordered_map<VoteIndexKey, VoteRecord, TreeKeyHash> vote_index_;
  std::unordered_map<std::uint64_t, std::vector<TimeoutVote>, TreeKeyHash> timeout_votes_;
  std::unordered_set<Hash512, TreeKeyHash> committed_;
};

}  // namespace veko
