// Votes, quorum certificates and the commit pipeline.

#include <algorithm>
#include <limits>

#include "consensus-types/block_records.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/account_store.hpp"
#include "storage/atomic_file.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/qc_files.hpp"
#include "storage/utxo_store.hpp"

namespace veko {

using worker_detail::hold;
using worker_detail::line_err;
using worker_detail::line_out;

using worker_detail::pruning_due;
using worker_detail::utxo_snapshot_cadence;

// --- signature checks ---------------------------------------------------------------------------

namespace worker_detail {

Hash512 vote_failure_key(const Vote& v) {
  return hash512_begin_tagged("VEKO-VOTE-CHECK-V1")
      .update(v.block_hash.span())
      .update_u64(v.view)
      .update_u64(v.height)
      .update(v.validator_id.span())
      .update_u64(v.signature.size())
      .update(v.signature)
      .finalize();
}

Hash512 timeout_vote_failure_key(const TimeoutVote& v) {
  return hash512_begin_tagged("VEKO-TIMEOUT-VOTE-CHECK-V1")
      .update_u64(v.view)
      .update(v.validator_id.span())
      .update_u64(v.high_qc_view)
      .update_u64(v.signature.size())
      .update(v.signature)
      .finalize();
}

Hash512 certificate_failure_key(const QuorumCertificate& qc) {
  return hash512_tagged("VEKO-QC-CHECK-V1", certificate_digest(qc).span());
}

Hash512 timeout_certificate_failure_key(const TimeoutCertificate& tc) {
  Hash512Hasher h = hash512_begin_tagged("VEKO-TC-CHECK-V1");
  h.update_u64(tc.view).update_u64(tc.entries.size());
  for (const TimeoutEntry& e : tc.entries) {
    h.update(e.validator_id.span()).update_u64(e.high_qc_view).update_u64(e.signature.size()).update(e.signature);
  }
  return h.finalize();
}

ConsensusWorker::GossipVerdict failed_check_verdict(const ConsensusTypesError& error) noexcept {
  using K = ConsensusTypesError::Kind;
  const bool other_committee = error.kind() == K::kInsufficientQuorum || error.kind() == K::kUnknownValidator;
  return other_committee ? ConsensusWorker::GossipVerdict::kIgnored : ConsensusWorker::GossipVerdict::kInvalid;
}

}  // namespace worker_detail

using worker_detail::certificate_failure_key;
using worker_detail::failed_check_verdict;
using worker_detail::timeout_certificate_failure_key;
using worker_detail::timeout_vote_failure_key;
using worker_detail::vote_failure_key;

std::expected<void, ConsensusTypesError> ConsensusWorker::check_vote(const Vote& vote, const ValidatorSet& set) {
  return remembered_check(vote_failure_key(vote), [&] { return vote.verify(set); });
}

std::expected<void, ConsensusTypesError> ConsensusWorker::check_timeout_vote(const TimeoutVote& vote) {
  return remembered_check(timeout_vote_failure_key(vote), [&] { return vote.verify(committee_); });
}

const ValidatorSet* ConsensusWorker::certifying_committee_of(const QuorumCertificate& qc) const {
  // The genesis certificate certifies no block and carries no signature.
  if (qc.is_genesis()) return &committee_;
  return certifying_committee(qc.block_hash, qc.height);
}

std::expected<void, ConsensusTypesError> ConsensusWorker::check_certificate(const QuorumCertificate& qc,
                                                                            const ValidatorSet& set) {
  if (qc.is_genesis()) return verify_qc(qc, set);
  return remembered_check(certificate_failure_key(qc), [&] { return verify_qc(qc, set); });
}

std::optional<std::expected<void, ConsensusTypesError>> ConsensusWorker::proof_check(const QuorumCertificate& qc,
                                                                                     std::span<const Block> batch) {
  const Certifier c = qc.is_genesis() ? Certifier::kCurrent : certifier_of(qc.block_hash, qc.height, batch);
  const ValidatorSet* set = committee_of(c);
  if (set == nullptr) return std::nullopt;
  proof_verdicts_.use(committee_, previous_committee_);
  return proof_verdicts_.check(qc, *set, c == Certifier::kPrevious);
}

std::expected<void, ConsensusTypesError> ConsensusWorker::check_timeout_certificate(const TimeoutCertificate& tc) {
  // Only the current committee: a timeout certificate moves views in the epoch it was made for.
  return remembered_check(timeout_certificate_failure_key(tc), [&] { return tc.verify(committee_); });
}

// --- votes and certificates -----------------------------------------------------------------------

ConsensusWorker::VoteCommittees ConsensusWorker::vote_committees(const Vote& vote) const {
  const ValidatorSet* count = certifying_committee(vote.block_hash, vote.height);
  if (count != nullptr) return {count->get(vote.validator_id) != nullptr ? count : nullptr, count};
  // The block's branch is not at hand yet (a vote that came before its proposal, around a
  // handover): the vote is verified and kept, and counts once its block's committee is known.
  if (committee_.get(vote.validator_id) != nullptr) return {&committee_, nullptr};
  if (previous_committee_ && previous_committee_->get(vote.validator_id) != nullptr) {
    return {&*previous_committee_, nullptr};
  }
  return {nullptr, nullptr};
}

std::expected<std::optional<QuorumCertificate>, ConsensusError> ConsensusWorker::add_vote_and_commit(
    const Vote& vote, const VoteCommittees& sets) noexcept {
  if (sets.verify == nullptr) {
    return std::unexpected(ConsensusError::invalid_qc(ConsensusTypesError::unknown_validator(vote.validator_id)));
  }
  VEKO_CHECK_MAP(check_vote(vote, *sets.verify), ConsensusError::invalid_qc);
  if (sets.count == nullptr) {
    VEKO_CHECK(block_tree_.store_verified_vote(vote));
    return std::nullopt;
  }
  VEKO_TRY(std::optional<QuorumCertificate> qc, block_tree_.add_verified_vote(vote, *sets.count));
  if (!qc) return std::nullopt;
  note_proof_input();
  // The lock follows the newest certificate, and is on disk before anything built on it leaves.
  VEKO_CHECK(update_locked_qc(safety_, *qc));
  view_ = std::max(view_, worker_detail::saturating_inc(qc->view));
  (void)block_tree_.commit_on_qc(*qc);  // commit_ready_blocks finds what it committed
  return qc;
}

std::expected<std::optional<QuorumCertificate>, std::string> ConsensusWorker::on_vote(const Vote& vote) noexcept {
  VoteOutcome counted = count_vote(vote);
  if (counted.equivocation) line_err(worker_text::kEquivocationLine, vote.validator_id, vote.view);
  if (!counted.text.empty()) return std::unexpected(std::move(counted.text));
  return std::move(counted.qc);
}

ConsensusWorker::VoteOutcome ConsensusWorker::take_vote(const Vote& vote) noexcept {
  using V = GossipVerdict;
  // A vote stands on its block's parent, certified; what it needs, when this node cannot place it.
  const Lacks below = vote.height == 0 ? std::nullopt : lacking_up_to(vote.height - 1);
  // No signature is checked for a vote that could not count: one of a member of the other committee
  // across an election (a late vote for a block the committee before certifies, or an early one),
  // or of an id of no member (with its text), which may be a member elected past what this node
  // has committed when the block is one it does not hold.
  const VoteCommittees sets = vote_committees(vote);
  if (sets.verify == nullptr) {
    if (committee_.get(vote.validator_id) != nullptr ||
        (previous_committee_ && previous_committee_->get(vote.validator_id) != nullptr)) {
      return {V::kIgnored, {}, {}};
    }
    const ConsensusError unknown = ConsensusError::invalid_qc(ConsensusTypesError::unknown_validator(vote.validator_id));
    VoteOutcome ignored{V::kIgnored, {}, fmt::format(worker_text::kVoteFailed, unknown)};
    if (!knows_block(vote.block_hash)) ignored.lacks = below;
    return ignored;
  }
  if (vote.view < view_ && view_ - vote.view > kStaleGossipViews) return {V::kIgnored, {}, {}};
  if (vote.view > view_ && vote.view - view_ > kFutureGossipViews) return {V::kIgnored, {}, {}};
  if (const VoteRecord* seen = block_tree_.find_vote(vote.view, vote.validator_id);
      seen != nullptr && seen->block_hash == vote.block_hash) {
    return {V::kIgnored, {}, {}};  // this voter's vote for that block is counted already
  }
  VoteOutcome counted = count_vote(vote);
  // Kept until its block's committee is known: the branch below it is not at hand here.
  if (sets.count == nullptr && counted.verdict == V::kAccepted) counted.lacks = below;
  return counted;
}

bool ConsensusWorker::leads(const Vote& vote, const ValidatorSet* count) const noexcept {
  auto leader_in = [&](const ValidatorSet& set) {
    return set.size() != 0 && set.leader(vote.view).validator_id == vote.validator_id;
  };
  if (count != nullptr) return leader_in(*count);
  return leader_in(committee_) || (previous_committee_ && leader_in(*previous_committee_));
}

ConsensusWorker::VoteOutcome ConsensusWorker::count_vote(const Vote& vote) noexcept {
  using V = GossipVerdict;
  std::optional<Vote> earlier;
  if (const VoteRecord* seen = block_tree_.find_vote(vote.view, vote.validator_id);
      seen != nullptr && seen->block_hash != vote.block_hash) {
    earlier = Vote{seen->block_hash, vote.view, seen->height, vote.validator_id, seen->signature};
  }

  const VoteCommittees sets = vote_committees(vote);
  auto counted = add_vote_and_commit(vote, sets);
  // Past verification (whatever came after it), a vote of the view's leader is kept for proposal
  // authentication, which checks it against the proposal's own committee.
  const bool verified = counted || counted.error().kind() != ConsensusError::Kind::kInvalidQc;
  if (verified && leads(vote, sets.count)) leader_votes_.put(vote.block_hash, vote);

  // Both votes verified (the earlier one before it was recorded): a double vote, reported without
  // checking either signature again. A forged second vote is refused above at the cost of one check.
  // No stake is taken here: a slash applied on a local observation, at a moment that differs from
  // node to node, would split honest nodes' ledgers and committees. The penalty waits for evidence
  // that the chain itself carries.
  const bool equivocation = earlier && verified;
  if (!counted) {
    // A signature that does not verify is the sender's doing; a double vote or a height that does
    // not match the block is the voter's, which an honest peer may have relayed before it saw the
    // other; a failed write after the vote was counted is this node's.
    const ConsensusError::Kind kind = counted.error().kind();
    const V verdict = kind == ConsensusError::Kind::kInvalidQc ? V::kInvalid
                      : (kind == ConsensusError::Kind::kDoubleVote || kind == ConsensusError::Kind::kInvalidProposal)
                          ? V::kIgnored
                          : V::kAccepted;
    return {verdict, {}, fmt::format(worker_text::kVoteFailed, counted.error()), equivocation};
  }
  if (!*counted) return {V::kAccepted, {}, {}, equivocation};

  const QuorumCertificate& qc = **counted;
  (void)block_tree_.raise_high_qc(qc);
  verified_qcs_.put(qc.block_hash, qc);
  if (const ValidatorSet& set = *sets.count; set.size() > kStarkQcMinCommittee) {
    // Built and checked for every new certificate of a large committee; neither result is kept.
    if (auto proof = build_stark_qc_proof(qc, set)) (void)verify_stark_qc_proof(qc, *proof, set);
  }
  if (auto committed = commit_ready_blocks(); !committed) return {V::kAccepted, {}, std::move(committed.error())};
  if (auto saved = archive_qc(qc); !saved) {
    return {V::kAccepted, {}, fmt::format(worker_text::kQcSaveFailed, saved.error())};
  }
  return {V::kAccepted, qc, {}};
}

std::expected<void, std::string> ConsensusWorker::on_gossip_qc(const QuorumCertificate& qc) noexcept {
  GossipOutcome taken = take_checked_qc(qc);
  if (!taken.text.empty()) return std::unexpected(std::move(taken.text));
  return {};
}

ConsensusWorker::GossipOutcome ConsensusWorker::take_gossip_qc(const QuorumCertificate& qc) noexcept {
  using V = GossipVerdict;
  const std::uint64_t high = block_tree_.high_qc().view;
  if (!qc.is_genesis() && qc.view < high && high - qc.view > kStaleGossipViews) return {V::kIgnored, {}};
  // No signature is checked for a certificate this node cannot judge yet (its block's branch is
  // not at hand around an election), nor for one that names an id of no member of the committee
  // that certifies its block.
  const ValidatorSet* set = certifying_committee_of(qc);
  // Catch-up brings a certified block this node does not hold, and the branch that places it.
  const Lacks certified = qc.is_genesis() || knows_block(qc.block_hash) ? std::nullopt : lacking_up_to(qc.height);
  if (set == nullptr) return {V::kIgnored, {}, lacking_up_to(qc.height)};
  if (auto unknown = first_unknown_signer(qc.signatures, *set)) {
    return {V::kIgnored, fmt::format(worker_text::kGossipQcInvalid, ConsensusTypesError::unknown_validator(*unknown)),
            certified};
  }
  GossipOutcome taken = take_checked_qc(qc);
  if (taken.verdict == V::kAccepted) taken.lacks = certified;
  return taken;
}

ConsensusWorker::GossipOutcome ConsensusWorker::take_checked_qc(const QuorumCertificate& qc) noexcept {
  using V = GossipVerdict;
  if (qc.is_genesis()) return {V::kInvalid, std::string(worker_text::kGenesisQcGossiped)};
  const ValidatorSet* set = certifying_committee_of(qc);
  if (set == nullptr) {
    return {V::kIgnored, fmt::format(worker_text::kCommitteeUndetermined, qc.height), lacking_up_to(qc.height)};
  }
  if (auto checked = check_certificate(qc, *set); !checked) {
    return {failed_check_verdict(checked.error()), fmt::format(worker_text::kGossipQcInvalid, checked.error())};
  }
  return take_verified_qc(qc);
}

ConsensusWorker::GossipOutcome ConsensusWorker::take_verified_qc(const QuorumCertificate& qc) noexcept {
  using V = GossipVerdict;
  verified_qcs_.put(qc.block_hash, qc);
  note_proof_input();
  if (auto locked = update_locked_qc(safety_, qc); !locked) {
    return {V::kAccepted, fmt::format(worker_text::kLockFailed, locked.error())};
  }
  (void)block_tree_.raise_high_qc(qc);
  view_ = std::max(view_, worker_detail::saturating_inc(qc.view));
  (void)block_tree_.commit_on_qc(qc);
  if (auto committed = commit_ready_blocks(); !committed) return {V::kAccepted, std::move(committed.error())};
  if (auto saved = archive_qc(qc); !saved) return {V::kAccepted, fmt::format(worker_text::kQcSaveFailed, saved.error())};
  return {V::kAccepted, {}};
}

std::expected<void, StorageError> ConsensusWorker::archive_qc(const QuorumCertificate& qc) {
  if (const ArchivedQc* kept = archived_qcs_.find(qc.block_hash);
      kept != nullptr && kept->view == qc.view && kept->signatures >= qc.signatures.size()) {
    return {};
  }
  auto store = hold(storage_, "storage");
  auto saved = hooked(WorkerWrite::kCertificate, [&] { return save_qc(store->dir(), qc); });
  if (!saved) return saved;
  archived_qcs_.put(qc.block_hash, ArchivedQc{qc.view, qc.signatures.size()});
  return {};
}

// --- the commit pipeline --------------------------------------------------------------------------

const Block* ConsensusWorker::next_committed_block() const noexcept {
  if (committed_height_ == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  for (const auto& [hash, block] : block_tree_.pending_blocks()) {
    const BlockHeader& header = block.header();
    if (header.height != committed_height_ + 1 || !block_tree_.is_committed(hash)) continue;
    if (header.parent_hash == committed_tip_ || (committed_height_ == 0 && header.parent_hash.is_zero())) return &block;
  }
  return nullptr;
}

std::expected<void, std::string> ConsensusWorker::commit_ready_blocks() noexcept {
  // One height at a time, each block on the one before: a committed block that does not sit on the
  // committed tip (a height missing below it) waits for catch-up to bring what is missing.
  while (const Block* next = next_committed_block()) {
    const Block block = *next;  // a commit drops other pending blocks
    VEKO_CHECK(commit_block(block));
  }
  return {};
}

void ConsensusWorker::set_committed(std::uint64_t height, const Hash512& tip, std::uint64_t view) noexcept {
  committed_height_ = height;
  committed_tip_ = tip;
  committed_tip_view_ = view;
  block_tree_.set_applied_height(height);
}

std::expected<void, StorageError> ConsensusWorker::store_block_files(const Storage& store, const Block& block) const {
  const DataDir& dir = store.dir();
  const Hash512 hash = block.hash();
  const std::uint64_t height = block.header().height;
  // The block store's order (body, index, header), each write under the hook. The body is the
  // pending file under a second name when this node voted for or adopted the block.
  const auto written = std::ranges::find_if(pending_writes_, [&](const PendingWrite& w) { return w.block.hash() == hash; });
  const PendingWrite* pending = written == pending_writes_.end() ? nullptr : &*written;
  VEKO_CHECK(hooked(WorkerWrite::kBlockBody, [&] { return store_block_body(dir, block, pending); }));
  VEKO_CHECK(hooked(WorkerWrite::kHeightIndex, [&] { return save_height_index(dir, height, hash); }));
  return hooked(WorkerWrite::kBlockHeader,
                [&] { return write_checked_file(header_file_path(dir, height), encode_block_header(block.header())); });
}

std::expected<void, StorageError> ConsensusWorker::write_chain_meta(const Storage& store, const Block& block) {
  VEKO_TRY(Hash512 genesis, carried_genesis_hash(store.dir(), node_genesis_));
  const QuorumCertificate& high = block_tree_.high_qc();
  const QuorumCertificate& justify = block.header().justify_qc;
  const QuorumCertificate& certificate = justify.view > high.view ? justify : high;
  const ChainMeta meta{certificate, genesis, block.header().height, std::max(block.header().view, certificate.view)};
  VEKO_CHECK(hooked(WorkerWrite::kChainMeta, [&] { return save_chain_meta(store.dir(), meta); }));
  node_genesis_ = genesis;
  return {};
}

void ConsensusWorker::rebuild_accounts(const UtxoState& state, std::uint64_t height, bool snapshot_due) {
  follow_accounts(state, {}, height, snapshot_due, true);
}

void ConsensusWorker::follow_accounts(const UtxoState& state, std::span<const TxUndo> changes, std::uint64_t height,
                                      bool snapshot_due, bool rebuild) {
  if (!account_store_) return;
  auto accounts = hold(account_store_, "account_store");
  if (rebuild || !accounts_follow_state_) {
    accounts->rebuild_from_utxos(state, height);
    accounts_follow_state_ = true;
  } else {
    accounts->follow(state, changes, height);
  }
  if (snapshot_due) {
    auto store = hold(storage_, "storage");
    // The account snapshot is a convenience copy that start-up can rebuild; a failed write is silent.
    (void)hooked(WorkerWrite::kAccountsSnapshot, [&] { return save_accounts_snapshot(store->dir(), accounts->accounts()); });
  }
}

void ConsensusWorker::print_finality(const Block& block) const {
  const auto& outputs = block.coinbase().outputs();
  const Amount mined = outputs.empty() ? Amount(0) : outputs.front().amount;
  line_out(worker_text::kFinalityLine, block.header().height, block.hash(), mined);
}

void ConsensusWorker::forget_settled_pending(std::uint64_t height) {
  // Once a block is final at a height, no other block there can ever be committed: drop them and
  // their files, or every view that timed out would leave one behind for the life of the node.
  std::vector<Hash512> settled;
  for (const auto& [hash, block] : block_tree_.pending_blocks()) {
    if (block.header().height <= height && !block_tree_.is_committed(hash)) settled.push_back(hash);
  }
  (void)block_tree_.drop_uncommitted_at_or_below(height);
  auto store = hold(storage_, "storage");
  for (const Hash512& hash : settled) remove_pending_block(store->dir(), hash);
}

std::expected<void, ConsensusWorker::UtxoWriteFailure> ConsensusWorker::write_utxo_files(const DataDir& dir,
                                                                                       const UtxoState& state,
                                                                                       const Block& block,
                                                                                       bool whole_snapshot) {
  const std::uint64_t h = block.header().height;
  if (whole_snapshot) {
    auto saved = hooked(WorkerWrite::kUtxoSnapshot, [&] { return write_utxo_snapshot_file(dir, state, h); });
    if (!saved) return std::unexpected(UtxoWriteFailure{true, saved.error()});
    utxo_disk_height_ = h;
    (void)hooked(WorkerWrite::kUtxoLogRemoval, [&]() -> std::expected<void, StorageError> {
      remove_utxo_wal(dir);
      return {};
    });
  } else if (h > utxo_disk_height_) {
    auto logged = hooked(WorkerWrite::kUtxoLog, [&] { return append_utxo_wal(dir, block); });
    if (!logged) return std::unexpected(UtxoWriteFailure{false, logged.error()});
    utxo_disk_height_ = h;
  }
  return {};
}

std::expected<void, std::string> ConsensusWorker::commit_block(const Block& block) {
  const std::uint64_t h = block.header().height;
  const Hash512 hash = block.hash();
  const std::span<const Transaction> regular = block.regular_transactions();

  // Stakes maturing at this height, in validator-identifier order, read without changing the pool
  // (its step for this block runs after the commit and pays the same list).
  std::vector<StakeRelease> releases;
  if (staking_pool_) releases = hold(staking_pool_, "staking_pool")->matured_releases(h);

  {
    // The block goes onto the live state, which stays locked until the block's files are on disk:
    // nobody sees it with the block before that, and a failed write takes the block back out
    // (only this worker changes the live state, so the undo record is all that changed).
    auto live = hold(utxo_state_, "utxo_state");
    BlockUndo undo;
    if (auto applied = live->apply_block(block.coinbase(), regular, h, emission_horizon_, &undo); !applied) {
      return std::unexpected(fmt::format(worker_text::kCommitApplyFailed, h, applied.error()));
    }
    // Released stakes become outputs of this block before the state is written, so that every
    // node numbers them alike and a restart cannot lose them.
    undo.records.push_back(worker_detail::pay_releases(*live, hash, h, releases));

    std::optional<std::string> failed;
    {
      auto store = hold(storage_, "storage");
      const DataDir& dir = store->dir();
      if (auto stored = store_block_files(*store, block); !stored) {
        failed = fmt::format(worker_text::kCommitStoreFailed, stored.error());
      } else if (auto written = write_utxo_files(dir, *live, block, utxo_snapshot_cadence(h) || !releases.empty());
                 !written) {
        // A block that pays releases is written as a whole snapshot: a log record holds only the
        // block, and replaying it would not bring the release outputs back.
        const UtxoWriteFailure& f = written.error();
        failed = f.snapshot ? fmt::format(worker_text::kCommitSnapshotFailed, f.error)
                            : fmt::format(worker_text::kCommitLogFailed, f.error);
      } else if (auto meta = write_chain_meta(*store, block); !meta) {
        failed = fmt::format(worker_text::kCommitMetaFailed, meta.error());
      } else if (pruning_due(pruning_, h)) {
        // Errors of pruning leave old bodies in place; the next due height tries again.
        auto report = apply_retention_pruning(*store, h, *pruning_);
        if (report && report->blocks_pruned > 0) line_out("{}", prune_report_line(*report));
      }
    }
    if (failed) {
      live->undo_block(undo);
      return std::unexpected(std::move(*failed));
    }
    {
      // Under both locks (UTXO first, as admission takes them): an admission sees either the state
      // without the block and its transactions still pooled, or the state with it and without them.
      auto pool = hold(mempool_, "mempool");
      pool->remove_block_txs(regular);
    }
    follow_accounts(*live, undo.records, h, utxo_snapshot_cadence(h));
  }

  print_finality(block);
  note_committed_view(block.header());
  after_commit_staking(block);
  set_committed(h, hash, block.header().view);
  forget_settled_pending(h);
  note_proof_input();
  auto store = hold(storage_, "storage");
  remove_pending_block(store->dir(), hash);
  return {};
}

}  // namespace veko
