// Construction, attachment, admission, the peer-authentication signature, pending block files and
// timeouts (this node's own at the end of a view, the others' votes and certificates). Votes and
// the commit pipeline are in worker_commit.cpp, the staking step in worker_staking.cpp, the restart
// in worker_restart.cpp.

#include "node/cluster/worker/consensus_worker.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/cell.hpp"
#include "ledger/signature_cache.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"

namespace veko {

using worker_detail::hold;

void die_on_poisoned_cell(std::string_view cell) {
  fmt::print(stderr, "{} ({})\n", CellPoisoned{}.message(), cell);
  std::fflush(stderr);
  std::abort();
}

std::expected<ConsensusCore, ConsensusError> load_safety_state(ValidatorSet committee, MlDsa87KeyPair key,
                                                               const std::filesystem::path& data_dir) {
  const Hash512 id = hash512(key.public_key().bytes());
  VEKO_TRY(SafetyRules rules, load_safety_rules(data_dir));
  const std::uint64_t view = initial_view(rules.state);
  return ConsensusCore{
      .safety = std::move(rules),
      .committee = std::move(committee),
      .previous_committee = std::nullopt,
      .block_tree = BlockTree(BlockTree::kViewWindow, BlockTree::kHistoryCap),
      .threshold = ThresholdMaterial(),
      .key_pair = std::move(key),
      .validator_id = id,
      .reward_address = id,
      .view = view,
  };
}

ConsensusWorker::ConsensusWorker(ConsensusCore core, SharedCell<Storage> storage_cell, SharedCell<UtxoState> utxo_cell,
                                 SharedCell<Mempool> mempool_cell, std::uint64_t horizon)
    : safety_(std::move(core.safety)),
      committee_(std::move(core.committee)),
      previous_committee_(std::move(core.previous_committee)),
      block_tree_(std::move(core.block_tree)),
      threshold_(std::move(core.threshold)),
      key_pair_(std::move(core.key_pair)),
      validator_id_(core.validator_id),
      reward_address_(core.reward_address),
      view_(core.view),
      storage_(std::move(storage_cell)),
      utxo_state_(std::move(utxo_cell)),
      mempool_(std::move(mempool_cell)),
      emission_horizon_(horizon) {
  // Every safety record write passes the write hook too, so fault and kill tests reach it.
  SafetyRecordWriter inner = std::move(safety_.writer);
  safety_.writer = [hook = write_hook_, inner](const std::filesystem::path& dir, const SafetyState& state)
      -> std::expected<void, StorageError> {
    if (*hook) {
      if (auto fault = (*hook)(WorkerWrite::kSafetyRecord, WritePhase::kBefore)) return std::unexpected(*fault);
    }
    auto done = inner(dir, state);
    if (done && *hook) (void)(*hook)(WorkerWrite::kSafetyRecord, WritePhase::kAfter);
    return done;
  };
}

ConsensusWorker consensus_worker_new(ConsensusCore core, SharedCell<Storage> storage, SharedCell<UtxoState> utxo_state,
                                     SharedCell<Mempool> mempool, std::uint64_t emission_horizon,
                                     std::optional<std::uint64_t> utxo_covered_height) noexcept {
  ConsensusWorker w(std::move(core), std::move(storage), std::move(utxo_state), std::move(mempool), emission_horizon);
  {
    // One cache per node, on the live state: every copy taken of it (simulation, proposal checks,
    // the commit's copy) and every admission through it share what was verified.
    auto live = hold(w.utxo_state_, "utxo_state");
    if (!live->signature_cache) live->signature_cache.attach(std::make_shared<SignatureCache>());
    w.signature_cache_ = live->signature_cache;
  }
  {
    auto store = hold(w.storage_, "storage");
    auto meta = load_chain_meta(store->dir());
    if (meta && meta->has_value()) {
      const ChainMeta& m = **meta;
      if (w.block_tree_.high_qc().view < m.highest_qc.view) {
        (void)w.block_tree_.raise_high_qc(m.highest_qc);
        (void)update_locked_qc(w.safety_, m.highest_qc);  // a failed write keeps the lock in memory
      }
      w.view_ = std::max(w.view_, worker_detail::saturating_inc(std::max(m.view, m.highest_qc.view)));
      Hash512 tip;
      std::uint64_t tip_view = 0;
      if (m.height != 0) {
        // The committed tip by its header: its body stays in the block store, pruned or not.
        if (auto header = load_header_by_height(store->dir(), m.height)) {
          tip = header->hash();
          tip_view = header->view;
          w.block_tree_.insert_committed_header(std::move(*header));
        }
      } else if (auto header = load_header_by_height(store->dir(), 0)) {
        tip = header->hash();
        tip_view = header->view;
      }
      w.set_committed(m.height, tip, tip_view);
      w.node_genesis_ = m.genesis_hash;
    }
  }
  // The stored certificate may lag behind the lock: the lock is written before a commit, chain.meta
  // with it. A certificate this node locked on is one it verified, and the next proposal must build
  // on it, or no honest lock can accept it.
  (void)w.block_tree_.raise_high_qc(w.safety_.state.locked_qc);
  w.utxo_disk_height_ = utxo_covered_height.value_or(w.committed_height_);
  return w;
}

std::expected<void, StorageError> ConsensusWorker::hooked(
    WorkerWrite kind, const std::function<std::expected<void, StorageError>()>& write) const {
  const WriteHook& hook = *write_hook_;
  if (hook) {
    if (auto fault = hook(kind, WritePhase::kBefore)) return std::unexpected(*fault);
  }
  auto done = write();
  if (done && hook) (void)hook(kind, WritePhase::kAfter);
  return done;
}

std::expected<Hash512, MempoolError> ConsensusWorker::admit_transaction(
    Transaction tx, std::uint64_t now, std::span<const std::uint8_t> signature_checked) noexcept {
  const HeldStakeRules staking = hold_stake_rules();
  auto utxo = hold(utxo_state_, "utxo_state");
  auto pool = hold(mempool_, "mempool");
  return pool->insert(std::move(tx), *utxo, committed_height_, now, signature_checked, staking.rules);
}

std::optional<PeerAuth> ConsensusWorker::sign_peer_auth(ByteSpan challenge) const noexcept {
  static constexpr std::string_view kPrefix = "veko_peer_auth:";
  const ByteSpan public_key = key_pair_.public_key().bytes();
  const Hash512 key_hash = hash512(public_key);
  Bytes message;
  message.reserve(kPrefix.size() + challenge.size() + Hash512::kSize);
  message.insert(message.end(), kPrefix.begin(), kPrefix.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  message.insert(message.end(), key_hash.bytes.begin(), key_hash.bytes.end());
  const Hash512 digest = hash512(message);
  auto signature = key_pair_.sign(digest.span());
  if (!signature) return std::nullopt;
  return PeerAuth{std::move(*signature), Bytes(public_key.begin(), public_key.end()), key_hash};
}

std::expected<void, std::string> ConsensusWorker::persist_pending_block(const Block& block) noexcept {
  auto store = hold(storage_, "storage");
  std::optional<PendingWrite> written;
  auto saved = hooked(WorkerWrite::kPendingBlock, [&]() -> std::expected<void, StorageError> {
    VEKO_TRY(PendingWrite w, save_pending_block(store->dir(), block));
    written = std::move(w);
    return {};
  });
  if (!saved) return std::unexpected(fmt::format(worker_text::kPendingSaveFailed, saved.error()));
  std::erase_if(pending_writes_, [&](const PendingWrite& w) { return w.block.hash() == written->block.hash(); });
  pending_writes_.push_back(std::move(*written));
  if (pending_writes_.size() > kKeptPendingWrites) pending_writes_.pop_front();
  return {};
}

std::expected<TimeoutVote, ConsensusError> ConsensusWorker::make_timeout_vote() const noexcept {
  return sign_timeout_vote(view_);
}

std::expected<TimeoutVote, ConsensusError> ConsensusWorker::sign_timeout_vote(std::uint64_t view) const noexcept {
  if (committee_.get(validator_id_) == nullptr) {
    return std::unexpected(ConsensusError::safe_node_violation(fmt::format(worker_text::kNotInCommittee, validator_id_)));
  }
  const std::uint64_t high_view = block_tree_.high_qc().view;
  auto signature = key_pair_.sign(timeout_digest(view, high_view).span());
  if (!signature) return std::unexpected(ConsensusError::invalid_proposal(signature.error().message()));
  return TimeoutVote{view, validator_id_, high_view, std::move(*signature)};
}

void ConsensusWorker::note_timeout_vote(const Hash512& voter, std::uint64_t view) {
  if (committee_.get(voter) == nullptr) return;
  auto [it, fresh] = highest_timeout_.try_emplace(voter, view);
  if (!fresh) it->second = std::max(it->second, view);
}

std::optional<std::uint64_t> ConsensusWorker::view_timed_out_by_many() const noexcept {
  // Members of more weight than this cannot all be faulty: one of them at least is honest and
  // reached the view itself.
  const std::uint64_t faulty = committee_.total_weight() - committee_.quorum();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;  // (highest view, weight)
  for (const auto& [voter, view] : highest_timeout_) {
    if (view < view_) continue;
    if (const Validator* member = committee_.get(voter)) ahead.emplace_back(view, member->weight);
  }
  std::ranges::sort(ahead, std::greater<>());
  std::uint64_t weight = 0;
  for (const auto& [view, w] : ahead) {
    weight += w;  // bounded by the committee's total
    if (weight > faulty) return view;
  }
  return std::nullopt;
}

ConsensusWorker::OwnTimeout ConsensusWorker::time_out_through(std::uint64_t w, bool repeat) noexcept {
  OwnTimeout out;
  const auto own = highest_timeout_.find(validator_id_);
  if (own == highest_timeout_.end() || own->second < w || repeat) {
    if (auto made = sign_timeout_vote(w)) {
      out.vote = std::move(*made);
      note_timeout_vote(validator_id_, w);
      if (auto added = block_tree_.add_timeout_vote(*out.vote, committee_); added && *added) {
        out.certificate = std::move(**added);
      }
    }
  }
  std::uint64_t next = w;
  if (out.certificate) {
    next = worker_detail::saturating_inc(out.certificate->view);
  } else if (!is_member() || view_timed_out_by_many().value_or(0) >= w) {
    next = worker_detail::saturating_inc(w);
  }
  if (next > w) left_by_timeout_ = std::max(left_by_timeout_.value_or(0), next - 1);
  view_ = std::max(view_, next);
  return out;
}

ConsensusWorker::ViewTimeout ConsensusWorker::time_out_view() noexcept {
  ViewTimeout out;
  out.ended = view_;
  out.leader = leader_of(view_);
  // Where enough members have timed out a later view already, this timeout joins them there.
  const std::uint64_t w = std::max(view_, view_timed_out_by_many().value_or(0));
  // Signed again when a member that stayed in its view times it out once more: the vote reaches
  // peers that missed it (a repeat is dropped where it was counted).
  OwnTimeout own = time_out_through(w, w == view_);
  out.vote = std::move(own.vote);
  out.certificate = std::move(own.certificate);
  out.view = view_;
  return out;
}

std::expected<std::optional<TimeoutCertificate>, ConsensusError> ConsensusWorker::on_timeout_vote(
    const TimeoutVote& vote) noexcept {
  VEKO_CHECK_MAP(check_timeout_vote(vote), ConsensusError::invalid_qc);
  VEKO_TRY(std::optional<TimeoutCertificate> tc, block_tree_.add_verified_timeout_vote(vote, committee_));
  note_timeout_vote(vote.validator_id, vote.view);
  // Without progress the highest certificate stands still and the tree's own pruning never reaches
  // the timeout votes of views long over; drop them here, where every one of them arrives.
  (void)block_tree_.prune_timeout_votes(view_);
  if (tc) enter_after_timeout_certificate(tc->view);
  return tc;
}

ConsensusWorker::TimeoutVoteOutcome ConsensusWorker::take_timeout_vote(const TimeoutVote& vote) noexcept {
  using V = GossipVerdict;
  // No signature is checked for a timeout vote that could not count.
  if (committee_.get(vote.validator_id) == nullptr) {
    return {V::kIgnored, {}, {}, ConsensusError::invalid_qc(ConsensusTypesError::unknown_validator(vote.validator_id))};
  }
  if (vote.view < view_ && !leaves_open_view(vote.view)) return {V::kIgnored, {}, {}, {}};
  if (vote.view > view_ && vote.view - view_ > kFutureGossipViews) return take_far_timeout_vote(vote);
  if (block_tree_.has_timeout_vote(vote.view, vote.validator_id)) return {V::kIgnored, {}, {}, {}};
  auto counted = on_timeout_vote(vote);
  if (!counted) {
    const bool invalid = counted.error().kind() == ConsensusError::Kind::kInvalidQc;
    return {invalid ? V::kInvalid : V::kIgnored, {}, {}, std::move(counted.error())};
  }
  TimeoutVoteOutcome out{V::kAccepted, {}, std::move(*counted), {}};
  // Members of more weight than any faulty set are past this node's view: it times out the view
  // they all reached and joins them.
  if (auto w = view_timed_out_by_many(); w && *w >= view_) {
    OwnTimeout own = time_out_through(*w, false);
    out.own_vote = std::move(own.vote);
    if (own.certificate) out.certificate = std::move(own.certificate);
  }
  return out;
}

ConsensusWorker::TimeoutVoteOutcome ConsensusWorker::take_far_timeout_vote(const TimeoutVote& vote) noexcept {
  using V = GossipVerdict;
  // Beyond the block tree's window, a vote only says where its member is: one member's vote is
  // checked at most once for each view this node is in, and only when it is its highest.
  if (auto it = highest_timeout_.find(vote.validator_id); it != highest_timeout_.end() && it->second >= vote.view) {
    return {V::kIgnored, {}, {}, {}};
  }
  if (auto [it, fresh] = far_timeout_checks_.try_emplace(vote.validator_id, view_); !fresh) {
    if (it->second == view_) return {V::kIgnored, {}, {}, {}};
    it->second = view_;
  }
  if (auto ok = check_timeout_vote(vote); !ok) return {V::kInvalid, {}, {}, ConsensusError::invalid_qc(ok.error())};
  note_timeout_vote(vote.validator_id, vote.view);
  TimeoutVoteOutcome out{V::kAccepted, {}, {}, {}};
  if (auto w = view_timed_out_by_many(); w && *w >= view_) {
    OwnTimeout own = time_out_through(*w, false);
    out.own_vote = std::move(own.vote);
    out.certificate = std::move(own.certificate);
  }
  return out;
}

ConsensusWorker::TimeoutCertificateOutcome ConsensusWorker::take_timeout_certificate(
    const TimeoutCertificate& tc) noexcept {
  using V = GossipVerdict;
  // A certificate of a view this node has left cannot move it: nothing to check.
  if (tc.view < view_ && !leaves_open_view(tc.view)) return {V::kIgnored, {}};
  if (auto unknown = first_unknown_signer(tc.entries, committee_)) {
    return {V::kIgnored, ConsensusError::invalid_qc(ConsensusTypesError::unknown_validator(*unknown))};
  }
  if (auto taken = on_timeout_certificate(tc); !taken) {
    const auto& failed = taken.error().qc_error();
    return {failed ? worker_detail::failed_check_verdict(*failed) : V::kInvalid, std::move(taken.error())};
  }
  return {V::kAccepted, {}};
}

std::expected<void, ConsensusError> ConsensusWorker::on_timeout_certificate(const TimeoutCertificate& tc) noexcept {
  if (auto ok = check_timeout_certificate(tc); !ok) return std::unexpected(ConsensusError::invalid_qc(ok.error()));
  enter_after_timeout_certificate(tc.view);
  return {};
}

bool ConsensusWorker::leaves_open_view(std::uint64_t view) const noexcept {
  return view_ != 0 && view == view_ - 1 && !left_view_before(view_);
}

void ConsensusWorker::enter_after_timeout_certificate(std::uint64_t view) noexcept {
  left_by_timeout_ = std::max(left_by_timeout_.value_or(0), view);
  view_ = std::max(view_, worker_detail::saturating_inc(view));
}

}  // namespace veko
