// Block production and proposal validation: the leader's propose_block, a member's
// on_proposal_validator / validate_and_vote and an observer's on_proposal_observer.
//
// Every check that needs the ledger works on a copy of the committed UTXO state with the pending
// ancestors applied (simulate_state_at); the shared state is locked only to take that copy (and for
// threshold decryption), so a refused or failing proposal leaves it exactly as it was. The state
// after the block this node last built or accepted is kept, and the next view's check at that block
// starts from it rather than from a new copy (take_state_at).

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "node/cluster/worker/block_proposal.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"

namespace veko {

using worker_detail::hold;
using worker_detail::line_out;
using worker_detail::saturating_inc;

namespace {

inline constexpr std::uint64_t kMaxClockDrift = 15;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The blocks from `parent` down to the committed tip, newest first: what a state at `parent` holds
// beyond the committed one. Blocks the block tree has marked committed but the worker has not
// applied yet belong to it. Nothing when the chain does not reach the tip: a block is missing below
// `parent`, or `parent` lies on a branch the committed chain left.
std::optional<std::vector<const Block*>> pending_ancestors(const BlockTree& tree, std::uint64_t committed_height,
                                                           const Hash512& committed_tip, const Hash512& parent) {
  std::vector<const Block*> chain;
  for (Hash512 h = parent;;) {
    if (h == committed_tip || (committed_height == 0 && h.is_zero())) return chain;
    const Block* block = tree.get_block(h);
    if (block == nullptr || block->header().height <= committed_height) return std::nullopt;
    chain.push_back(block);
    h = block->header().parent_hash;
  }
}

}  // namespace

void ConsensusWorker::commit_on_known_certificate(const Block& block) noexcept {
  const Hash512 hash = block.hash();
  const BlockHeader& header = block.header();
  auto names_it = [&](const QuorumCertificate& qc) {
    return qc.block_hash == hash && qc.view == header.view && qc.height == header.height;
  };
  if (names_it(block_tree_.high_qc())) {
    (void)block_tree_.commit_on_qc(block_tree_.high_qc());
  } else if (const QuorumCertificate* known = verified_qcs_.find(hash); known != nullptr && names_it(*known)) {
    (void)block_tree_.commit_on_qc(*known);
  }
}

bool ConsensusWorker::proposal_authenticated(const Block& block) const noexcept {
  const BlockHeader& h = block.header();
  const Hash512 hash = block.hash();
  if (verified_qcs_.find(hash) != nullptr) return true;
  const Vote* vote = leader_votes_.find(hash);
  if (vote == nullptr) return false;
  // The table holds only votes whose signature verified; the vote must also be the one this header
  // claims: same view and height, by the view's leader in the committee that certifies the block.
  const ValidatorSet* set = committee_above(h.parent_hash, h.height);
  if (set == nullptr || set->size() == 0) return false;
  return vote->view == h.view && vote->height == h.height && vote->validator_id == set->leader(h.view).validator_id &&
         vote->validator_id == h.proposer;
}

std::expected<UtxoState, std::string> ConsensusWorker::simulate_state_at(const Hash512& parent) const noexcept {
  UtxoState state = [&] {
    auto utxo = hold(utxo_state_, "utxo_state");
    return *utxo;
  }();

  const auto ancestors = pending_ancestors(block_tree_, committed_height_, committed_tip_, parent);
  if (!ancestors) {
    return std::unexpected(
        ConsensusError::invalid_proposal(fmt::format("bloque padre {} no disponible localmente", parent)).message());
  }
  const std::vector<const Block*>& chain = *ancestors;

  // Stakes maturing at a pending height are paid by the commit of that height, after its root
  // check; the simulation pays them at the same point so that the next proposer and every
  // validator build on the state the committed chain will have.
  std::vector<Hash512> released;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Block& block = **it;
    const std::uint64_t height = block.header().height;
    auto applied = state.apply_block(block.coinbase(), block.regular_transactions(), height, emission_horizon_);
    if (!applied) return std::unexpected(fmt::format(worker_text::kSimulationFailed, height, applied.error()));
    if (staking_pool_) {
      std::vector<StakeRelease> matured;
      {
        auto pool = hold(staking_pool_, "staking_pool");
        matured = pool->matured_releases(height, released);
      }
      std::ranges::sort(matured, {}, &StakeRelease::validator_id);
      const Hash512 block_hash = block.hash();
      for (std::size_t i = 0; i < matured.size(); ++i) {
        const OutPoint outpoint{block_hash, kMaturedOutputBaseIndex + static_cast<std::uint32_t>(i)};
        TxOutput paid;
        paid.amount = Amount(matured[i].amount);
        paid.recipient = matured[i].validator_id;
        state.insert_utxo(outpoint, UtxoEntry{std::move(paid), height, false});
        released.push_back(matured[i].validator_id);
      }
    }
  }
  return state;
}

bool ConsensusWorker::chain_reaches_committed_tip(const Hash512& parent) const noexcept {
  return pending_ancestors(block_tree_, committed_height_, committed_tip_, parent).has_value();
}

std::expected<UtxoState, std::string> ConsensusWorker::take_state_at(const Hash512& parent) noexcept {
  std::optional<PostState> kept = std::exchange(post_state_, std::nullopt);
  if (kept && kept->block == parent && chain_reaches_committed_tip(parent)) return std::move(kept->state);
  return simulate_state_at(parent);
}

std::expected<UtxoState, std::string> ConsensusWorker::state_after_proposal(const Block& block) noexcept {
  const BlockHeader& header = block.header();
  VEKO_TRY(UtxoState state, take_state_at(header.parent_hash));
  auto applied = state.apply_block(block.coinbase(), block.regular_transactions(), header.height, emission_horizon_);
  if (!applied) {
    // apply_block changed nothing: still the parent's state.
    post_state_ = PostState{header.parent_hash, std::move(state)};
    return std::unexpected(fmt::format(worker_text::kInvalidTransition, header.height, applied.error()));
  }
  const Hash512 root = state.state_root();
  if (root != header.state_root) {
    return std::unexpected(fmt::format(worker_text::kStateRootMismatch, header.height, root, header.state_root));
  }
  return state;
}

void ConsensusWorker::keep_post_state(const Block& block, UtxoState state) noexcept {
  if (staking_pool_ && !hold(staking_pool_, "staking_pool")->matured_releases(block.header().height).empty()) {
    post_state_.reset();
    return;
  }
  post_state_ = PostState{block.hash(), std::move(state)};
}

std::expected<std::pair<Block, Vote>, std::string> ConsensusWorker::propose_block(std::uint64_t now) noexcept {
  if (!left_view_before(view_)) {
    return std::unexpected(fmt::format(
        worker_text::kProposeFailed,
        ConsensusError::invalid_proposal(fmt::format("la vista {} aún no ha comenzado en este nodo: no dejó la vista {}",
                                                     view_, view_ - 1))));
  }
  // After a restart the certified parent may be neither pending nor the committed tip any more; a
  // height guessed from committed_height would be one every validator refuses, so the height comes
  // from the certificate itself, and a parent this node cannot build on is reported.
  const QuorumCertificate& high = block_tree_.high_qc();
  const Hash512 parent = high.block_hash;
  std::uint64_t parent_height = 0;
  if (const BlockHeader* in_tree = block_tree_.get_header(parent); in_tree != nullptr) {
    parent_height = in_tree->height;
  } else if (parent.is_zero() || block_tree_.is_committed(parent)) {
    parent_height = high.height;
  } else {
    return std::unexpected(fmt::format(
        worker_text::kProposeFailed,
        ConsensusError::invalid_proposal(fmt::format("bloque padre {} no disponible localmente", parent))));
  }
  const std::uint64_t height = saturating_inc(parent_height);
  const ValidatorSet* committee = committee_above(parent, height);
  if (committee == nullptr) {
    return std::unexpected(fmt::format(worker_text::kProposeFailed,
                                       ConsensusError::invalid_proposal(fmt::format(worker_text::kCommitteeUndetermined, height))));
  }

  VEKO_TRY(UtxoState simulated, take_state_at(parent));

  if (const auto& key_set = threshold_.key_set(); key_set.has_value()) {
    std::vector<Hash512> ready;
    {
      auto pool = hold(mempool_, "mempool");
      for (const auto& [id, entry] : pool->iter_encrypted()) {
        if (entry.shares.size() >= key_set->threshold) ready.push_back(id);
      }
    }
    if (!ready.empty()) {
      const HeldStakeRules staking = hold_stake_rules();
      auto utxo = hold(utxo_state_, "utxo_state");
      auto pool = hold(mempool_, "mempool");
      for (const Hash512& id : ready) {
        (void)pool->decrypt_and_promote(id, *utxo, committed_height_, now, *key_set, staking.rules);  // a failure skips it
      }
    }
  }

  // The mempool still holds the transactions of the pending blocks below the new one (they leave
  // it at their commit); under a backlog they would take the whole weight and all fail.
  BlockSpends ancestors;
  if (auto chain = pending_ancestors(block_tree_, committed_height_, committed_tip_, parent)) {
    for (const Block* block : *chain) {
      for (const Transaction& tx : block->regular_transactions()) ancestors.add(tx);
    }
  }
  UtxoState after;
  std::expected<Block, ConsensusError> built = [&] {
    auto pool = hold(mempool_, "mempool");
    const ProposerContext ctx{*committee, validator_id_, key_pair_.public_key().bytes(), reward_address_, view_, block_tree_};
    return build_block_proposal(ctx, height, emission_horizon_, now, *pool, {}, kBlockWeightLimit,
                                std::move(simulated), ancestors, &after);
  }();
  if (!built) return std::unexpected(fmt::format(worker_text::kProposeFailed, built.error()));
  Block block = std::move(*built);
  keep_post_state(block, std::move(after));
  // On disk before the vote: a restarted node must find the block its recorded vote was for.
  VEKO_CHECK(persist_pending_block(block));

  if (auto safe = check_safe_node(safety_, block); !safe) {
    return std::unexpected(fmt::format(worker_text::kOwnProposalUnsafe, safe.error()));
  }
  const Hash512 hash = block.hash();
  const BlockHeader& header = block.header();
  auto signature = key_pair_.sign(vote_digest(hash, header.view, header.height).span());
  if (!signature) return std::unexpected(fmt::format(worker_text::kOwnVoteSignFailed, signature.error()));
  if (auto recorded = record_vote(safety_, header.view); !recorded) {
    return std::unexpected(fmt::format(worker_text::kOwnVoteRecordFailed, recorded.error()));
  }
  Vote vote{hash, header.view, header.height, validator_id_, std::move(*signature)};
  VEKO_TRY(std::optional<QuorumCertificate> qc, on_vote(vote));
  if (qc) line_out(worker_text::kQuorumLine, header.height, qc->block_hash);
  return std::pair<Block, Vote>{std::move(block), std::move(vote)};
}

std::expected<Vote, std::string> ConsensusWorker::on_proposal_validator(const Block& block, std::uint64_t now) noexcept {
  const BlockHeader& header = block.header();
  // The decoder lets a block without transactions through; without a coinbase there is nothing to
  // re-execute, and nothing below may read a first transaction.
  if (block.transactions().empty()) {
    return std::unexpected(fmt::format(worker_text::kBlockWithoutTransactions, header.height));
  }
  if (!proposal_authenticated(block)) {
    return std::unexpected(fmt::format(worker_text::kProposalUnauthenticated, header.height, header.view));
  }
  VEKO_TRY(UtxoState state, state_after_proposal(block));
  auto voted = validate_and_vote(block, {}, kBlockWeightLimit, now);
  if (!voted) return std::unexpected(fmt::format(worker_text::kInvalidProposal, voted.error()));
  keep_post_state(block, std::move(state));
  VEKO_CHECK(commit_ready_blocks());
  VEKO_TRY(std::optional<QuorumCertificate> qc, on_vote(*voted));
  if (qc) line_out(worker_text::kQuorumLine, header.height, qc->block_hash);
  return std::move(*voted);
}

std::expected<Vote, ConsensusError> ConsensusWorker::validate_and_vote(const Block& block,
                                                                       const std::vector<Transaction>& cr_list,
                                                                       std::uint64_t weight_limit,
                                                                       std::uint64_t now) noexcept {
  const BlockHeader& header = block.header();
  const std::uint64_t v = header.view;
  const std::uint64_t h = header.height;
  const QuorumCertificate& j = header.justify_qc;
  const BlockHeader* parent = block_tree_.get_header(header.parent_hash);

  const std::uint64_t limit = saturating_add(now, kMaxClockDrift);
  if (header.timestamp > limit) {
    return std::unexpected(ConsensusError::invalid_proposal(fmt::format(
        "Timestamp del bloque ({}) excede la deriva de reloj máxima permitida de 15s (límite: {})", header.timestamp,
        limit)));
  }
  if (parent != nullptr && header.timestamp < parent->timestamp) {
    return std::unexpected(ConsensusError::invalid_proposal(
        fmt::format("Timestamp del bloque ({}) es menor que el timestamp del bloque padre ({})", header.timestamp,
                    parent->timestamp)));
  }
  if (v < view_) return std::unexpected(ConsensusError::stale_view(v, view_));
  if (!left_view_before(v, &j)) {
    return std::unexpected(ConsensusError::invalid_proposal(
        fmt::format("la vista {} aún no ha comenzado en este nodo: no dejó la vista {}", v, v - 1)));
  }
  const ValidatorSet* committee = committee_above(header.parent_hash, h);
  if (committee == nullptr) {
    return std::unexpected(ConsensusError::invalid_proposal(fmt::format(worker_text::kCommitteeUndetermined, h)));
  }
  if (committee->size() == 0) return std::unexpected(ConsensusError::unauthorized_leader(Hash512{}, header.proposer));
  const Hash512& leader = committee->leader(v).validator_id;
  if (leader != header.proposer) return std::unexpected(ConsensusError::unauthorized_leader(leader, header.proposer));
  if (j.view >= v) {
    return std::unexpected(ConsensusError::invalid_proposal(
        fmt::format("justify_qc.view ({}) debe ser estrictamente menor que header.view ({})", j.view, v)));
  }
  const ValidatorSet* certifiers = certifying_committee_of(j);
  if (certifiers == nullptr) {
    return std::unexpected(ConsensusError::invalid_proposal(fmt::format(worker_text::kCommitteeUndetermined, j.height)));
  }
  if (auto checked = check_certificate(j, *certifiers); !checked) {
    return std::unexpected(ConsensusError::invalid_qc(checked.error()));
  }
  if (const std::uint64_t weight = regular_weight(block); weight > weight_limit) {
    return std::unexpected(ConsensusError::invalid_proposal(fmt::format(
        "Peso de transacciones regulares del bloque ({} B) excede el máximo permitido ({} B)", weight, weight_limit)));
  }
  if (auto cr = check_crlist(block.regular_transactions(), cr_list, weight_limit); !cr) {
    return std::unexpected(ConsensusError::from_mempool(cr.error().message()));
  }
  if (header.parent_hash != j.block_hash) {
    return std::unexpected(
        ConsensusError::invalid_proposal("parent_hash del bloque no coincide con justify_qc.block_hash"));
  }
  if (parent != nullptr) {
    if (h != saturating_inc(parent->height)) {
      return std::unexpected(ConsensusError::invalid_proposal(
          fmt::format("Altura del bloque ({}) no es consecutiva a la del padre ({})", h, parent->height)));
    }
  } else if (!header.parent_hash.is_zero()) {
    if (h != saturating_inc(j.height)) {
      return std::unexpected(ConsensusError::invalid_proposal(
          fmt::format("Altura del bloque ({}) no es consecutiva a justify_qc.height ({})", h, j.height)));
    }
  } else if (h == 0) {
    return std::unexpected(ConsensusError::invalid_proposal("Altura del primer bloque post-génesis debe ser >= 1"));
  }
  VEKO_CHECK(check_safe_node(safety_, block));

  // On disk before the vote exists: after a crash the recorded vote must have its block at hand.
  if (auto saved = persist_pending_block(block); !saved) {
    return std::unexpected(ConsensusError::persistence(saved.error()));
  }
  const Hash512 hash = block.hash();
  auto signature = key_pair_.sign(vote_digest(hash, v, h).span());
  if (!signature) return std::unexpected(ConsensusError::safe_node_violation(signature.error().message()));
  VEKO_CHECK(update_locked_qc(safety_, j));
  VEKO_CHECK(record_vote(safety_, v));

  (void)block_tree_.raise_high_qc(j);
  (void)block_tree_.commit_on_qc(j);
  view_ = std::max(view_, saturating_inc(v));
  block_tree_.insert_block(block);
  commit_on_known_certificate(block);
  if (!j.is_genesis()) verified_qcs_.put(j.block_hash, j);
  note_proof_input();
  return Vote{hash, v, h, validator_id_, std::move(*signature)};
}

std::expected<void, std::string> ConsensusWorker::on_proposal_observer(const Block& block, std::uint64_t now) noexcept {
  const BlockHeader& header = block.header();
  const std::uint64_t v = header.view;
  const std::uint64_t h = header.height;
  const QuorumCertificate& j = header.justify_qc;

  if (block.transactions().empty()) {
    return std::unexpected(fmt::format(worker_text::kBlockWithoutTransactions, h));
  }
  if (j.view >= v) return std::unexpected(fmt::format("QC de justificación con vista {} >= vista de propuesta {}", j.view, v));
  const ValidatorSet* committee = committee_above(header.parent_hash, h);
  if (committee == nullptr) return std::unexpected(fmt::format(worker_text::kCommitteeUndetermined, h));
  if (committee->size() == 0 || committee->leader(v).validator_id != header.proposer) {
    const Hash512 expected = committee->size() == 0 ? Hash512{} : committee->leader(v).validator_id;
    return std::unexpected(
        fmt::format("Proponente inválido para vista {}: esperado {}, recibido {}", v, expected, header.proposer));
  }
  if (h >= 2) {
    if (j.is_genesis()) return std::unexpected(fmt::format(worker_text::kGenesisJustifyAbove, h));
    if (header.parent_hash != j.block_hash) {
      return std::unexpected(
          fmt::format("parent_hash {} no coincide con justify_qc.block_hash {}", header.parent_hash, j.block_hash));
    }
  }
  if (h != saturating_inc(j.height)) {
    return std::unexpected(
        fmt::format("Altura no consecutiva con justify_qc: esperado {}, recibido {}", saturating_inc(j.height), h));
  }
  const ValidatorSet* certifiers = certifying_committee_of(j);
  if (certifiers == nullptr) return std::unexpected(fmt::format(worker_text::kCommitteeUndetermined, j.height));
  if (auto checked = check_certificate(j, *certifiers); !checked) {
    return std::unexpected(fmt::format(worker_text::kObserverJustifyInvalid, checked.error()));
  }
  if (!block.has_valid_structure()) return std::unexpected(std::string("Raíz de Merkle de transacciones inválida"));
  if (const std::uint64_t weight = regular_weight(block); weight > kBlockWeightLimit) {
    return std::unexpected(
        fmt::format("El bloque excede el límite de peso permitido ({} > {})", weight, kBlockWeightLimit));
  }
  if (const std::uint64_t limit = saturating_add(now, kMaxClockDrift); header.timestamp > limit) {
    return std::unexpected(fmt::format("Timestamp de bloque en el futuro: {} > {}", header.timestamp, limit));
  }
  if (const BlockHeader* parent = block_tree_.get_header(header.parent_hash); parent != nullptr) {
    if (h != saturating_inc(parent->height)) {
      return std::unexpected(std::string("Altura del bloque no es consecutiva con su padre"));
    }
    if (header.timestamp < parent->timestamp) {
      return std::unexpected(std::string("Timestamp del bloque es anterior al de su bloque padre"));
    }
  }
  // The header checks above cost nothing; re-execution does, and adopting the block would let a
  // forger move this node's view, so both wait for proof that the leader stands behind it.
  if (!proposal_authenticated(block)) {
    return std::unexpected(fmt::format(worker_text::kProposalUnauthenticated, h, v));
  }
  VEKO_TRY(UtxoState state, state_after_proposal(block));
  if (auto locked = update_locked_qc(safety_, j); !locked) {
    return std::unexpected(fmt::format(worker_text::kObserverLockFailed, locked.error()));
  }
  VEKO_CHECK(persist_pending_block(block));
  keep_post_state(block, std::move(state));
  block_tree_.insert_block(block);
  (void)block_tree_.raise_high_qc(j);
  view_ = std::max(view_, saturating_inc(v));
  (void)block_tree_.commit_on_qc(j);
  commit_on_known_certificate(block);
  if (!j.is_genesis()) verified_qcs_.put(j.block_hash, j);
  note_proof_input();
  return commit_ready_blocks();
}

}  // namespace veko

namespace veko {
namespace {

// The first block after genesis names the all-zero parent.
bool parent_at_hand(const ConsensusWorker& w, const Hash512& parent) { return parent.is_zero() || w.knows_block(parent); }

}  // namespace

bool ConsensusWorker::waits_for_parent(const Hash512& hash) const noexcept {
  const HeldBlock* held = held_blocks_.find(hash);
  return held != nullptr && !parent_at_hand(*this, held->block.header().parent_hash);
}

ConsensusWorker::AdmitResult ConsensusWorker::admit_proposal(const Block& block, std::uint64_t now,
                                                             const HeldSender& sender, HeldOrigin origin) noexcept {
  held_blocks_.forget_at_or_below(committed_height_);
  const BlockHeader& header = block.header();
  const QuorumCertificate& j = header.justify_qc;
  // The genesis certificate needs no signature: accepted above the first block, it would let anyone
  // make blocks at every height that look certified. (Height 0 is refused further on.)
  if (j.is_genesis() && header.height >= 2) {
    AdmitResult refused{Admission::kRefused, std::nullopt, fmt::format(worker_text::kGenesisJustifyAbove, header.height)};
    refused.invalid = true;
    return refused;
  }
  const bool authenticated = proposal_authenticated(block);
  const bool parent_known = parent_at_hand(*this, header.parent_hash);
  // What the block stands on, should this node lack it: the blocks up to its parent.
  const Lacks below = header.height == 0 ? std::nullopt : lacking_up_to(header.height - 1);
  if (!authenticated || !parent_known) {
    // Only what could still be used, and what a quorum already stood behind, takes a place.
    if (header.height <= committed_height_) return {Admission::kRefused, std::nullopt, "bloque ya confirmado"};
    if (!j.is_genesis()) {
      // A certificate that failed in this view is refused again without its checks; one that
      // verifies keeps its verdict with the held block.
      const Certifier certifier = certifier_of(j.block_hash, j.height);
      const ValidatorSet* certifiers = committee_of(certifier);
      if (certifiers == nullptr) {
        // Its branch is not at hand around an election: nothing tells yet which committee's
        // signatures it needs. The sender holds what it stands on, which catch-up brings.
        AdmitResult refused{Admission::kRefused, std::nullopt, fmt::format(worker_text::kCommitteeUndetermined, j.height)};
        refused.lacks = below;
        return refused;
      }
      proof_verdicts_.use(committee_, previous_committee_);
      auto verified = remembered_check(worker_detail::certificate_failure_key(j), [&] {
        return proof_verdicts_.check(j, *certifiers, certifier == Certifier::kPrevious);
      });
      if (!verified) {
        proof_verdicts_.retain(held_blocks_);
        AdmitResult refused{Admission::kRefused, std::nullopt,
                            fmt::format(worker_text::kObserverJustifyInvalid, verified.error())};
        refused.invalid = worker_detail::failed_check_verdict(verified.error()) == GossipVerdict::kInvalid;
        return refused;
      }
    }
    const HeldReason reason = authenticated ? HeldReason::kParentUnknown : HeldReason::kLeaderVoteNotSeen;
    if (!held_blocks_.put(block, reason, sender, origin)) {
      return {Admission::kRefused, std::nullopt, "tabla de bloques retenidos llena"};
    }
    note_proof_input();  // its justify certificate may be what a held synced block lacks
    // Whoever made the header, its certificate verified: newer than any held here, it counts as a
    // gossiped one would (it may commit blocks of the tree, and authenticates the block it names).
    if (!j.is_genesis() && j.view > block_tree_.high_qc().view) (void)take_verified_qc(j);
    AdmitResult held{Admission::kHeld, std::nullopt, {}};
    if (!parent_known) held.lacks = below;
    return held;
  }
  held_blocks_.erase(block.hash());
  // A justify certificate newer than any this node holds is taken first, as a gossiped one would
  // be: what it commits (an election among it) is in place before the block is checked against
  // the committee, and it is the certificate that lets the node leave the view before the block's.
  if (!j.is_genesis() && j.view > block_tree_.high_qc().view) {
    GossipOutcome taken = take_checked_qc(j);
    if (taken.verdict != GossipVerdict::kAccepted) {
      AdmitResult refused{Admission::kRefused, std::nullopt, std::move(taken.text)};
      refused.invalid = taken.verdict == GossipVerdict::kInvalid;
      if (taken.lacks) refused.lacks = below;
      return refused;
    }
  }
  // A member of the committee that certifies this block votes on it; anyone else adopts it.
  const ValidatorSet* committee = committee_above(header.parent_hash, header.height);
  if (committee == nullptr) {
    AdmitResult refused{Admission::kRefused, std::nullopt, fmt::format(worker_text::kCommitteeUndetermined, header.height)};
    refused.lacks = below;
    return refused;
  }
  const bool member = committee->get(validator_id_) != nullptr;
  if (member && header.view >= view_) {
    if (!left_view_before(header.view, &j)) {
      // The leader of a later view, ahead of this node: held, neither voted for nor a reason to
      // move, until this node has left the view before it.
      (void)held_blocks_.put(block, HeldReason::kViewNotReached, sender, origin);
      return {Admission::kHeld, std::nullopt, {}};
    }
    auto vote = on_proposal_validator(block, now);
    if (!vote) return {Admission::kRefused, std::nullopt, vote.error()};
    return {Admission::kVoted, std::move(*vote), {}};
  }
  // A copy of a block this node holds already: every peer relays each proposal, so a follower takes
  // each block from every peer it has, and a slow peer's copy may come after the block committed.
  // It was checked, executed and written when it came first; doing it again for each copy held a
  // loaded node's event handling below the chain's pace, and a copy whose parent had committed was
  // executed on the wrong state and refused.
  if (knows_block(block.hash())) return {Admission::kAdopted, std::nullopt, {}};
  if (auto adopted = on_proposal_observer(block, now); !adopted) {
    return {Admission::kRefused, std::nullopt, adopted.error()};
  }
  return {Admission::kAdopted, std::nullopt, {}};
}

std::vector<ConsensusWorker::AdmitResult> ConsensusWorker::release_held(std::uint64_t now) noexcept {
  std::vector<AdmitResult> results;
  // One block released can make its child processable: go round until nothing more moves.
  for (bool moved = true; moved;) {
    moved = false;
    // Blocks of an earlier sync batch that waited for their commit proof go first: the proposals
    // that completed the proof are then on top of the committed chain.
    apply_provable_held(now);
    held_blocks_.forget_at_or_below(committed_height_);
    for (const Hash512& hash : held_blocks_.by_arrival()) {
      const HeldBlock* held = held_blocks_.find(hash);
      if (held == nullptr) continue;
      const BlockHeader& held_header = held->block.header();
      if (held->reason == HeldReason::kViewNotReached && held_header.view >= view_ &&
          !left_view_before(held_header.view, &held_header.justify_qc)) {
        continue;  // still ahead of this node
      }
      const bool authenticated = proposal_authenticated(held->block);
      if (!authenticated || !parent_at_hand(*this, held->block.header().parent_hash)) {
        // A proposal whose leader's vote came in now waits only for its parent, which catch-up
        // can bring, and gives way like one.
        if (held->reason != HeldReason::kCommitProofIncomplete) {
          held_blocks_.set_reason(hash, authenticated ? HeldReason::kParentUnknown : HeldReason::kLeaderVoteNotSeen);
        }
        continue;
      }
      auto block = std::make_shared<const Block>(held->block);
      const HeldSender sender = held->sender;
      const HeldOrigin origin = held->origin;
      held_blocks_.erase(hash);
      results.push_back(admit_proposal(*block, now, sender, origin));
      AdmitResult& released = results.back();
      released.height = block->header().height;
      released.block = std::move(block);
      released.sender = sender;
      released.origin = origin;
      moved = true;
    }
  }
  proof_verdicts_.retain(held_blocks_);
  return results;
}

}  // namespace veko
