#pragma once
// The consensus worker: the one object that holds the node's consensus state (safety record,
// committee, block tree, own keys and view) together with the shared cells of the storage, the UTXO
// state, the mempool, the account store and the staking pool. It has no thread or task: the daemon
// builds it, wraps it in its own shared cell, and the event handler and the pacemaker lock that cell
// and call one operation at a time, each to completion. Operations take their inputs (messages,
// the time as a value) and return what is to be sent and what happened; nothing here opens a socket
// or waits. The state is private: callers read it through accessors and change it only through the
// operations, so that the view, the safety record, the block tree and the committed height move
// together (a timeout vote counted and the view moved in one step, a refused synced block told
// from an unproven one by its kind, not its text).
//
// Crash order of a commit (one block B at height h), each step durable before the next:
//   block files (body, height index, header) → UTXO log record or full snapshot → chain.meta →
//   pruning → account snapshot (h ≤ 10, every 100th) → staking snapshot (pool changed, or the
//   snapshot cadence) → certificate file of the certificate that committed it.
// The block is applied to the live ledger state with its undo record, and the UTXO lock is held
// until the block's files, its UTXO record and chain.meta are on disk: nobody sees the state with
// the block before that, and a failed write takes the block back out with the undo record, so the
// state in memory is always the state on disk and the next trigger commits the same block again.
// The cost follows the block, not the state (apart from the whole snapshot the file format asks
// for at every hundredth height). A start after a crash anywhere in that sequence rebuilds exactly
// the state of an uninterrupted run (resume_after_restart).
//
// Locks (the worker's own mutex is always held by the caller): inside an operation the staking
// pool, then the UTXO state, then the mempool, then the account store, then the storage, each only
// when needed; storage is always the innermost. A commit holds the UTXO state through its writes
// (storage inside it), its mempool clean-up and its account update. A cell found poisoned ends the process: the value
// behind it may be half-changed, and the worker cannot go on without it.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/cell.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/pruning_config.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "consensus-types/validator.hpp"
#include "consensus/block_tree.hpp"
#include "consensus/consensus_error.hpp"
#include "consensus/safety_rules.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/account_store.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "node/cluster/files/threshold_material.hpp"
#include "node/cluster/worker/held_blocks.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_tables.hpp"
#include "staking/staking_pool.hpp"
#include "storage/data_dir.hpp"

namespace veko {

// The output index of the i-th stake released at a block: (block hash, 10000 + i), i in validator
// identifier order.
inline constexpr std::uint32_t kMaturedOutputBaseIndex = 10'000;
// Committees above this size get the STARK weight proof of each new certificate built and checked.
inline constexpr std::size_t kStarkQcMinCommittee = 32;

// Cap on the size of an elected committee; disabled at construction, the daemon enables it at 64.
struct CommitteeCap {
  bool enabled = false;
  std::uint64_t max = 0;
};

// The consensus state the daemon assembles before it builds the worker (load_safety_state, then
// the threshold keys).
struct ConsensusCore {
  SafetyRules safety;
  ValidatorSet committee;
  std::optional<ValidatorSet> previous_committee;
  BlockTree block_tree;
  ThresholdMaterial threshold;
  MlDsa87KeyPair key_pair;
  Hash512 validator_id;  // hash512 of the public key's 2592 bytes
  Hash512 reward_address;
  std::uint64_t view = 0;

  void install_threshold_keys(ThresholdKeySet key_set, SecureBuffer share, std::optional<SecureBuffer> decapsulation_key) {
    threshold.install(std::move(key_set), std::move(share), std::move(decapsulation_key));
  }
};

// Reads the data directory's safety record, or writes a fresh one (no vote, genesis lock) at once,
// and assembles the core around it: an empty block tree, no previous committee, no threshold keys,
// the reward address equal to the validator identifier, and the view one past the locked
// certificate's view, or one past the last vote when that is later (saturating). An unreadable or
// damaged record, or a failed first write, is the ConsensusError.
[[nodiscard]] std::expected<ConsensusCore, ConsensusError> load_safety_state(ValidatorSet committee, MlDsa87KeyPair key,
                                                                             const std::filesystem::path& data_dir);

// Every file the worker writes or removes, for the write hook.
enum class WorkerWrite : std::uint8_t {
  kBlockBody,
  kHeightIndex,
  kBlockHeader,
  kUtxoLog,
  kUtxoSnapshot,
  kUtxoLogRemoval,
  kChainMeta,
  kAccountsSnapshot,
  kStakingSnapshot,
  kCertificate,
  kPendingBlock,
  kSafetyRecord,
};
enum class WritePhase : std::uint8_t { kBefore, kAfter };

// Called around every file write of the worker (test instrumentation: fault injection and kill
// points). Before a write, an error returned stands for that write failing (the write is not made);
// after a successful write the result is ignored.
using WriteHook = std::function<std::optional<StorageError>(WorkerWrite, WritePhase)>;

// The answer to a peer's handshake challenge.
struct PeerAuth {
  Bytes signature;
  Bytes public_key;
  Hash512 public_key_hash;
};

class ConsensusWorker;
namespace testing {
class WorkerAccess;  // worker_testutil.hpp
}  // namespace testing

// Finishes the worker from the core: reads chain.meta (an unreadable file counts as missing),
// adopts its certificate as highest and locked certificate when it is newer, raises the view past
// the stored view, marks the stored block committed, then raises the highest certificate to the
// locked one when that is newer. `utxo_covered_height` is the height the UTXO loader reported
// (absent: the committed height). Never fails.
[[nodiscard]] ConsensusWorker consensus_worker_new(ConsensusCore core, SharedCell<Storage> storage,
                                                   SharedCell<UtxoState> utxo_state, SharedCell<Mempool> mempool,
                                                   std::uint64_t emission_horizon,
                                                   std::optional<std::uint64_t> utxo_covered_height = std::nullopt) noexcept;

class ConsensusWorker {
 public:
  ConsensusWorker(ConsensusWorker&&) = default;
  ConsensusWorker& operator=(ConsensusWorker&&) = delete;

  // --- set-up (the daemon, before the worker is shared) -----------------------------------------
  void set_account_store(SharedCell<AccountStore> cell) {
    account_store_ = std::move(cell);
    accounts_follow_state_ = false;
  }
  void set_staking_pool(SharedCell<StakingPool> cell);
  void install_threshold_keys(ThresholdKeySet key_set, SecureBuffer share, std::optional<SecureBuffer> decapsulation_key) {
    threshold_.install(std::move(key_set), std::move(share), std::move(decapsulation_key));
  }
  // Retention pruning after commits; none (archival) until set.
  void set_pruning(std::optional<PruningConfig> pruning) { pruning_ = pruning; }
  // The cap on an elected committee's size; disabled until set.
  void set_committee_cap(CommitteeCap cap) { committee_cap_ = cap; }

  // Called once by the daemon after the cells, pruning and cap are set, before any other
  // operation. In order: completes a commit whose UTXO record reached the disk before chain.meta
  // did; takes the committee (and the one before it) from the staking pool once an election has
  // happened; runs the staking step again for every stored block the pool has not seen; puts the
  // blocks of pending/ above the committed height back into the block tree (and deletes the other
  // files); then applies the two-chain rule to the highest certificate and commits what it names.
  // Failures are printed on standard error; none stops the node.
  void resume_after_restart() noexcept;

  // --- reads (the caller holds the worker's lock) ----------------------------------------------
  // The state changes only through the operations below, so that the view, the safety record, the
  // block tree and the committed height always move together.
  // The view this node is in.
  std::uint64_t view() const noexcept { return view_; }
  // The last block committed and written to storage.
  std::uint64_t committed_height() const noexcept { return committed_height_; }
  const Hash512& validator_id() const noexcept { return validator_id_; }
  // The current committee; its member order decides the leader of each view.
  const ValidatorSet& committee() const noexcept { return committee_; }
  // The committee before the last election; none before the first.
  const std::optional<ValidatorSet>& previous_committee() const noexcept { return previous_committee_; }
  // Which committee certifies a block across an election E: the one before E certifies every block
  // above E up to and including the first whose view follows its parent's view (the block whose
  // certificate commits E on that branch, by the two-chain rule), the elected one every block after
  // it. That is a function of the block's own branch, so every node judges a certificate alike,
  // whatever certificate it saw first and whenever it restarted; two branches may hand over at
  // different heights, one branch hands over once. Null when this node cannot tell yet: part of the
  // branch is not at hand, or the block lies past an election this node has not committed (whose
  // committee it does not know). No block is open to both committees.
  [[nodiscard]] const ValidatorSet* certifying_committee(const Hash512& block, std::uint64_t height) const;
  // The same for a block at `height` whose parent is `parent`.
  [[nodiscard]] const ValidatorSet* committee_above(const Hash512& parent, std::uint64_t height) const;
  // The height of the committed block whose certificate committed the last election's block: where
  // the committed chain handed over to the elected committee. None before the first election and
  // until that block is committed.
  std::optional<std::uint64_t> epoch_boundary() const noexcept {
    return election_ ? election_->handover : std::nullopt;
  }
  // Whether this node is a member of the current committee (else it only observes).
  bool is_member() const noexcept { return committee_.get(validator_id_) != nullptr; }
  // The identifier of the leader of view `v` for the block this node would propose or expect next:
  // the member at v mod size of the committee that certifies a child of the highest certificate's
  // block (the current committee when that cannot be told yet); the zero hash for an empty
  // committee, which no start-up or election leaves.
  Hash512 leader_of(std::uint64_t v) const noexcept;
  // The highest certificate this node holds: the one its next proposal extends.
  const QuorumCertificate& high_qc() const noexcept { return block_tree_.high_qc(); }
  // Whether this node holds a certificate of view v - 1 or later, the one a leader of v builds on.
  bool holds_certificate_before(std::uint64_t v) const noexcept { return v == 0 || block_tree_.high_qc().view >= v - 1; }
  // Whether this node has left view v - 1, and so may vote (and, as its leader, propose) in view v:
  // it holds a certificate of v - 1 or later (`justify`, a proposal's own certificate, counts), a
  // timeout certificate of v - 1 or later, or timed v - 1 out itself. Voting in v - 1 does not
  // leave it: a member that voted for the block of v - 1 and then for a proposal of v built on an
  // older certificate would let one leader skip the view before it, and a leader that does that
  // every time it leads keeps any two certified blocks from ever being in consecutive views.
  bool left_view_before(std::uint64_t v, const QuorumCertificate* justify = nullptr) const noexcept {
    if (v == 0) return true;
    const std::uint64_t before = v - 1;
    return block_tree_.high_qc().view >= before || (justify != nullptr && justify->view >= before) ||
           (left_by_timeout_ && *left_by_timeout_ >= before);
  }
  // Whether this node voted in view v - 1 and holds no certificate of v - 1 or later yet: the
  // certificate a leader of v should build on is probably on its way with the others' votes.
  bool awaiting_certificate(std::uint64_t v) const noexcept {
    return !holds_certificate_before(v) && block_tree_.find_vote(v - 1, validator_id_) != nullptr;
  }
  // A block the block tree holds whole (not committed, or committed and not applied yet); null
  // otherwise. A committed block that has been applied is held by its header alone: its body is
  // read from the block store.
  const Block* find_block(const Hash512& hash) const noexcept { return block_tree_.get_block(hash); }
  // The blocks between the committed tip and the block of the highest certificate, lowest first:
  // each certified (by the certificate its child carries, the last by the highest certificate),
  // none applied here yet. Empty when that chain does not reach the committed tip. A peer that
  // catches up needs them before it can vote on the next block.
  [[nodiscard]] std::vector<Block> certified_above_committed() const;
  // Whether the block is in the block tree or committed.
  bool knows_block(const Hash512& hash) const noexcept {
    return block_tree_.get_block(hash) != nullptr || block_tree_.is_committed(hash);
  }
  // A block of the held table (a proposal waiting for its leader's vote or its parent, or a synced
  // block waiting for its commit proof); null otherwise.
  const HeldBlock* find_held(const Hash512& hash) const noexcept { return held_blocks_.find(hash); }
  // Blocks in the held table (at most HeldBlocks::kCapacity).
  std::size_t held_count() const noexcept { return held_blocks_.size(); }
  // Whether the held block waits for a parent this node does not have: only the committed blocks
  // below it, asked of a peer, can release it.
  bool waits_for_parent(const Hash512& hash) const noexcept;
  std::uint64_t emission_horizon() const noexcept { return emission_horizon_; }
  // The shared cells, for work done under their own locks (taken after the worker's, or with the
  // worker's lock released).
  const SharedCell<Storage>& storage() const noexcept { return storage_; }
  const SharedCell<UtxoState>& utxo_state() const noexcept { return utxo_state_; }
  const SharedCell<Mempool>& mempool() const noexcept { return mempool_; }
  const SharedCell<StakingPool>& staking_pool() const noexcept { return staking_pool_; }  // null until attached
  // The live state's verified-signature cache, so that an admission can copy it out under a brief
  // hold of the worker and verify a transaction's signatures with no lock held.
  const SignatureCacheRef& signature_cache() const noexcept { return signature_cache_; }
  // A copy of the validator key, for a signer that answers peers without the worker's lock; it
  // wipes itself when released.
  [[nodiscard]] MlDsa87KeyPair copy_key_pair() const { return key_pair_.copy(); }

  // --- operations (the caller holds the worker's lock) ----------------------------------------
  // Mempool admission against the committed state: the UTXO cell, then the mempool's.
  [[nodiscard]] std::expected<Hash512, MempoolError> admit_transaction(
      Transaction tx, std::uint64_t now, std::span<const std::uint8_t> signature_checked = {}) noexcept;

  // Signs hash512("veko_peer_auth:" || challenge || hash512(public key)); nothing when signing fails.
  [[nodiscard]] std::optional<PeerAuth> sign_peer_auth(ByteSpan challenge) const noexcept;

  // Writes pending/HASH.dat for a block this node is about to vote for or adopt. A failure refuses
  // the vote with "Fallo al persistir bloque pendiente: {}".
  [[nodiscard]] std::expected<void, std::string> persist_pending_block(const Block& block) noexcept;

  // Counts a vote; a new certificate (also each larger one after the quorum) commits what it
  // completes, is written to its certificate file and returned for broadcasting. A validator's
  // second vote in a view is refused with the DoubleVote text and reported as equivocation on
  // standard error (no local penalty).
  [[nodiscard]] std::expected<std::optional<QuorumCertificate>, std::string> on_vote(const Vote& vote) noexcept;

  // A certificate formed elsewhere: verified against the committee (else the previous one),
  // locked on, adopted as highest certificate, committed from and stored.
  [[nodiscard]] std::expected<void, std::string> on_gossip_qc(const QuorumCertificate& qc) noexcept;

  // --- consensus gossip (votes, certificates and timeouts that a peer sent) -------------------
  // The same operations, for a message a peer gossiped, with cheap checks ahead of any signature
  // check and an outcome that tells the caller whether to pass the message on to other peers
  // (accepted), to count it against the peer (invalid), or neither.
  enum class GossipVerdict : std::uint8_t {
    // New and valid: counted or taken in (also when a write after that failed: see the text).
    kAccepted,
    // Of no use here, and not checked further: a vote this node has already counted, a late vote
    // of the committee before, a vote or timeout for a view outside the window around this node's,
    // a certificate older than what it holds. Also a second vote of a validator in a view
    // (verified, refused with the DoubleVote text): the relaying peer may have seen it first. And
    // an id of no member this node knows (with its text, before any signature is checked):
    // an honest peer ahead of this node across a committee change sends those.
    kIgnored,
    // Failed a check no honest peer passes on: a signature or certificate that does not verify,
    // the genesis certificate. Not a certificate (a proposal's justify one too) with a signer of no
    // member here, or whose signers weigh less than a quorum here (both refused before any
    // signature is checked): a peer on the other side of an election, which certifies with another
    // committee, relays such certificates in good faith.
    kInvalid,
  };
  // Votes and timeout votes more than this many views behind the node's view are ignored: the view
  // they were for is over, and a certificate of it no longer moves anything. Eight views leave room
  // for a vote that arrives a few views late on a slow link.
  static constexpr std::uint64_t kStaleGossipViews = 8;
  // Votes and timeout votes more than this many views ahead are ignored (the block tree keeps no
  // more); a node that far behind catches up through certificates and synced blocks.
  static constexpr std::uint64_t kFutureGossipViews = BlockTree::kViewWindow;

  // For catch-up: a message this node could not judge, or could not use, because it lacks blocks
  // it stands on, which its sender holds. The height of the highest block it needs (its parent, or
  // the certified block), always above the committed height; nothing when the message failed or
  // was used for any other reason. A peer asked for blocks from the committed height + 1 up to it
  // answers with what it has committed and then the certified blocks above.
  using Lacks = std::optional<std::uint64_t>;
  struct VoteOutcome {
    GossipVerdict verdict = GossipVerdict::kInvalid;
    std::optional<QuorumCertificate> qc;  // kAccepted: the certificate it completed, to broadcast
    std::string text;  // why it was refused; for kAccepted, a failure after it was counted
    // Its voter's second vote in its view, for another block, both verified: for the caller to
    // report (worker_text::kEquivocationLine), bounded per peer as the peer's other lines are.
    bool equivocation = false;
    // The vote could not count here for want of blocks (see Lacks): its block's certifying committee
    // cannot be told yet, or its voter is a member of no committee this node knows while its block
    // lies ahead, unknown here (a committee elected past what this node has committed).
    Lacks lacks = std::nullopt;
  };
  // on_vote for a gossiped vote: an id of no member (with its text) and one of the committee
  // before are ignored, both without a signature check; so are votes outside the view window and a
  // voter's vote for a block already counted in that view. A double vote is reported in the outcome
  // (equivocation), not printed.
  [[nodiscard]] VoteOutcome take_vote(const Vote& vote) noexcept;
  struct GossipOutcome {
    GossipVerdict verdict = GossipVerdict::kInvalid;
    std::string text;  // as VoteOutcome::text
    // A certificate of a block above the committed height that this node does not hold, or whose
    // certifying committee it cannot tell yet (ignored), or whose signer it does not know while the
    // block is unknown here: the blocks up to the certified one (see Lacks).
    Lacks lacks = std::nullopt;
  };
  // on_gossip_qc for a gossiped certificate: one more than kStaleGossipViews views below the
  // highest certificate is ignored, and so is one signed by an id of neither committee (with its
  // text), both without a signature check.
  [[nodiscard]] GossipOutcome take_gossip_qc(const QuorumCertificate& qc) noexcept;

  // --- block production and proposal validation (the caller passes its clock as `now`, unix seconds)
  // The committed UTXO state with the pending ancestors of `parent` applied, oldest first, each
  // followed by the stakes that mature at its height (read from the staking pool, not changed).
  [[nodiscard]] std::expected<UtxoState, std::string> simulate_state_at(const Hash512& parent) const noexcept;
  // The leader's step: builds the block on the highest certificate, writes it to pending/, checks
  // SafeNode, signs, records and counts its own vote. The block and the vote are for broadcasting.
  [[nodiscard]] std::expected<std::pair<Block, Vote>, std::string> propose_block(std::uint64_t now) noexcept;
  // A member's handling of a proposal: re-execution on the parent state, validate_and_vote, the
  // commits the justify certificate completed, and the own vote counted; the vote is returned for
  // broadcasting.
  [[nodiscard]] std::expected<Vote, std::string> on_proposal_validator(const Block& block, std::uint64_t now) noexcept;
  [[nodiscard]] std::expected<Vote, ConsensusError> validate_and_vote(const Block& block,
                                                                      const std::vector<Transaction>& cr_list,
                                                                      std::uint64_t weight_limit,
                                                                      std::uint64_t now) noexcept;
  // A non-member's handling: the same checks without a vote, then the block is adopted.
  [[nodiscard]] std::expected<void, std::string> on_proposal_observer(const Block& block, std::uint64_t now) noexcept;
  // How admit_proposal and release_held ended for one block.
  enum class Admission : std::uint8_t { kVoted, kAdopted, kHeld, kRefused };
  struct AdmitResult {
    Admission outcome = Admission::kRefused;
    std::optional<Vote> vote;  // kVoted: to broadcast
    std::string text;          // kRefused: why
    std::uint64_t height = 0;  // release_held: the released block's height, for its console line
    // kRefused for a certificate that does not verify (or the genesis certificate above the first
    // block), which no honest peer passes on: the sender's gossip failed its check (not one of
    // another committee's: GossipVerdict::kInvalid).
    bool invalid = false;
    // release_held: the released block, the peer it came from and how, so that an admitted
    // proposal can be passed on in the form it arrived.
    std::shared_ptr<const Block> block = {};
    HeldSender sender = {};
    HeldOrigin origin = HeldOrigin::kWholeProposal;
    // Held or refused because this node lacks its parent, or the part of its branch (or the
    // election below it) that tells the committee that certifies it or its justify certificate:
    // the parent's height (see Lacks).
    Lacks lacks = std::nullopt;
  };
  // The entry for a received proposal: a block without the leader's verified vote (or a
  // certificate), or whose parent is unknown, is held, counted against `sender` (the peer it came
  // from, `origin` how); otherwise the validator path runs when this node is a member and the view
  // is not behind, else the observer path. Only the first block after genesis may carry the genesis
  // certificate.
  [[nodiscard]] AdmitResult admit_proposal(const Block& block, std::uint64_t now, const HeldSender& sender = {},
                                           HeldOrigin origin = HeldOrigin::kWholeProposal) noexcept;
  // Called after every event: applies held synced blocks whose commit proof is now complete (each
  // looked at again only once something that could complete it has arrived), keeps the reason of
  // every held proposal current, and processes, oldest first, held proposals that became
  // authenticated and whose parent is now at hand.
  [[nodiscard]] std::vector<AdmitResult> release_held(std::uint64_t now) noexcept;
  // A block header carries no signature, so a proposal counts as the leader's only when this node
  // holds the leader's verified vote for it (same hash, view and height), or a verified certificate
  // for its hash.
  bool proposal_authenticated(const Block& block) const noexcept;

  // --- synchronisation (blocks already final elsewhere, received in answer to GetBlocks) --------
  // Verifies one block against the last committed header, its justify certificate and a commit
  // proof, applies and persists it at once. Nothing, or the refusal text.
  [[nodiscard]] std::expected<void, std::string> apply_synced_block(const Block& block) noexcept;
  static constexpr std::size_t kMaxSyncBatch = 50;
  // Why a synced block was not applied.
  struct SyncRefusal {
    enum class Kind : std::uint8_t {
      // Everything checked but the proof that the committee committed it, which later blocks may
      // still bring: the block may be held, and nothing is wrong with the peer that sent it.
      kUnproven,
      // It does not fit the committed chain, or failed to apply or to be written.
      kRefused,
    };
    Kind kind = Kind::kRefused;
    std::uint64_t height = 0;  // the block's header height
    std::string text;          // the refusal text
  };
  struct SyncedBatchOutcome {
    std::size_t looked_at = 0;  // blocks above committed_height examined, at most kMaxSyncBatch
    std::size_t applied = 0;
    std::size_t held = 0;  // provable only later: kept in the held-block table
    // Not provable yet but certified: taken into the block tree (not committed).
    std::size_t adopted = 0;
    // The block that stopped the batch.
    std::optional<SyncRefusal> refused;
    std::uint64_t highest_height = 0;  // highest header height among the blocks looked at
    std::optional<std::uint64_t> last_applied;  // header height of the last block applied
    // Held proposals that the applied blocks made processable (release_held after the batch); the
    // votes among them are for broadcasting.
    std::vector<AdmitResult> released;
  };
  // A BlocksResponse from `sender`: at most kMaxSyncBatch blocks above committed_height are looked
  // at (those at or below it are skipped without counting); the prefix with a commit proof is
  // applied in order; from the first block without one, the certified blocks on the committed
  // chain are taken into the block tree (certified, not committed: a peer's blocks above its
  // committed tip, which a node that restarted a few blocks behind needs before it can vote again),
  // and from the first that is not, the blocks that extend what this node holds (committed, pending
  // or held parent) and lie within kMaxSyncBatch heights of the committed height are held for a
  // later proof. `refused` names the block that stopped the batch (unproven,
  // or refused outright). Afterwards held blocks are released (release_held), which may commit
  // earlier-held synced blocks whose proof the batch completed: announce committed_height, which
  // can lie above last_applied.
  [[nodiscard]] SyncedBatchOutcome apply_synced_batch(std::vector<Block> blocks, std::uint64_t now,
                                                      const HeldSender& sender = {}) noexcept;

  // The end of a view that lasted too long without progress.
  struct ViewTimeout {
    std::uint64_t ended = 0;  // the view that timed out
    Hash512 leader;           // its leader
    std::optional<TimeoutVote> vote;                // this node's timeout vote (members only), to broadcast
    std::optional<TimeoutCertificate> certificate;  // completed by that vote, to broadcast after it
    std::uint64_t view = 0;                         // the view entered
  };
  // The pacemaker's timeout: a member signs its timeout vote for the current view and counts it;
  // the view moves past the certificate the vote completed, else on by one (saturating). A member
  // moves on without a certificate only while timeout votes of more weight than any faulty set
  // (its own included) stand for that view or later: a member whose view ran ahead of every other
  // stays, repeating its vote, until the others reach it, so that the views of members kept apart
  // meet again once they can talk. When such votes stand for a later view, the member times that
  // view out instead, and joins them. A node outside the committee (or whose signing fails) sends
  // nothing and still moves on by one.
  [[nodiscard]] ViewTimeout time_out_view() noexcept;
  [[nodiscard]] std::expected<TimeoutVote, ConsensusError> make_timeout_vote() const noexcept;
  [[nodiscard]] std::expected<std::optional<TimeoutCertificate>, ConsensusError> on_timeout_vote(const TimeoutVote& vote) noexcept;
  [[nodiscard]] std::expected<void, ConsensusError> on_timeout_certificate(const TimeoutCertificate& tc) noexcept;
  struct TimeoutVoteOutcome {
    GossipVerdict verdict = GossipVerdict::kInvalid;
    // kAccepted: this node's own timeout vote, when the votes it holds show that members of more
    // weight than any faulty set have timed out a later view (it joins them), to broadcast first.
    std::optional<TimeoutVote> own_vote;
    std::optional<TimeoutCertificate> certificate;  // kAccepted: the certificate it completed
    std::optional<ConsensusError> error;            // kInvalid: why
  };
  // on_timeout_vote for a gossiped timeout vote: an id of no member is ignored (with its error)
  // without a signature check; a vote for a view this node has left (its certificate could not
  // move it; the view just below its own counts as not left while it holds neither a certificate
  // nor a timeout of it) and a voter's second vote in a view are ignored unchecked; one too far ahead for the
  // block tree only tells where its member is (take_far_timeout_vote). Once the votes counted show
  // members of more weight than any faulty set past this node's view, it times out the highest
  // view they all reached (own_vote) and enters the next.
  [[nodiscard]] TimeoutVoteOutcome take_timeout_vote(const TimeoutVote& vote) noexcept;
  struct TimeoutCertificateOutcome {
    GossipVerdict verdict = GossipVerdict::kInvalid;
    std::optional<ConsensusError> error;  // kInvalid, and a certificate refused as kIgnored: why
  };
  // on_timeout_certificate for a gossiped one: a certificate of a view this node has left is
  // ignored (it could not move the view; as for timeout votes, the view below its own that it
  // entered by its vote is not left), and so is one signed by an id of no member (with its error),
  // both unchecked, and one whose signers weigh less than a quorum here (with its error).
  [[nodiscard]] TimeoutCertificateOutcome take_timeout_certificate(const TimeoutCertificate& tc) noexcept;

  // --- test instrumentation -----------------------------------------------------------------
  void set_write_hook(WriteHook hook) { *write_hook_ = std::move(hook); }
  // The height of the last block the UTXO files on disk hold.
  std::uint64_t utxo_disk_height() const { return utxo_disk_height_; }
  // Signed certificates verified so far for commit proofs and held blocks.
  std::uint64_t proof_qc_verifications() const { return proof_verdicts_.verifications(); }
  // Signature checks of votes, timeout votes and certificates (gossiped ones and proposals' justify
  // certificates) run so far; a failure remembered for the view is not run again.
  std::uint64_t signature_checks() const { return signature_checks_; }

 private:
  friend class testing::WorkerAccess;
  friend ConsensusWorker consensus_worker_new(ConsensusCore core, SharedCell<Storage> storage,
                                              SharedCell<UtxoState> utxo_state, SharedCell<Mempool> mempool,
                                              std::uint64_t emission_horizon,
                                              std::optional<std::uint64_t> utxo_covered_height) noexcept;
  ConsensusWorker(ConsensusCore core, SharedCell<Storage> storage, SharedCell<UtxoState> utxo_state,
                  SharedCell<Mempool> mempool, std::uint64_t emission_horizon);

  // simulate_state_at(parent), by taking the kept post-state when it is the parent's and the
  // parent's chain still reaches the committed tip (then both are the same state: the committed
  // blocks below the parent were applied to the live state exactly as the simulation applied them).
  [[nodiscard]] std::expected<UtxoState, std::string> take_state_at(const Hash512& parent) noexcept;
  // The state after a proposal (validator and observer): its parent's state (take_state_at) with
  // the block applied and its state root checked. A block that does not apply leaves the parent's
  // state kept, unchanged.
  [[nodiscard]] std::expected<UtxoState, std::string> state_after_proposal(const Block& block) noexcept;
  // The two-chain rule for a block that came after its own certificate (gossiped first, or found
  // in a held proposal): with the block in the tree, that certificate may commit its parent.
  void commit_on_known_certificate(const Block& block) noexcept;
  // Keeps `state`, the simulated state after `block`, for the next take_state_at; not when stakes
  // mature at the block's height (the simulation pays them after the block, this state does not).
  void keep_post_state(const Block& block, UtxoState state) noexcept;
  // Whether the pending chain from `parent` down reaches the committed tip.
  [[nodiscard]] bool chain_reaches_committed_tip(const Hash512& parent) const noexcept;

  // The blocks up to `height` as a catch-up need: nothing at or below the committed height.
  Lacks lacking_up_to(std::uint64_t height) const noexcept {
    return height > committed_height_ ? Lacks(height) : std::nullopt;
  }

  // Persists the committed blocks above committed_height in height order, each only when its
  // parent is the committed tip; stops at a missing height (catch-up fills it) and at the first
  // failure, returning its text (that block is taken again at the next call).
  [[nodiscard]] std::expected<void, std::string> commit_ready_blocks() noexcept;
  // The committed block at committed_height + 1 whose parent is the committed tip; null when there
  // is none.
  [[nodiscard]] const Block* next_committed_block() const noexcept;
  // The committed height, the hash of the block there and its view; the block tree keeps every
  // committed block above it.
  void set_committed(std::uint64_t height, const Hash512& tip, std::uint64_t view) noexcept;
  // on_vote and take_vote past take_vote's cheap checks.
  [[nodiscard]] VoteOutcome count_vote(const Vote& vote) noexcept;
  // on_gossip_qc and take_gossip_qc past take_gossip_qc's cheap checks.
  [[nodiscard]] GossipOutcome take_checked_qc(const QuorumCertificate& qc) noexcept;
  // take_checked_qc past the signature check: locked on, adopted, committed from, archived.
  [[nodiscard]] GossipOutcome take_verified_qc(const QuorumCertificate& qc) noexcept;
  // The first signer of the list (certificate signatures or timeout entries) that is not a member
  // of `set`; nothing when all are.
  template <typename Entries>
  [[nodiscard]] static std::optional<Hash512> first_unknown_signer(const Entries& entries, const ValidatorSet& set) noexcept;
  // The committees a vote is checked and counted against: `verify` holds the voter (null: the
  // vote cannot count here), `count` is the committee whose quorum certifies the vote's block
  // (null: not known yet; the vote is kept and counts with the next one for that block).
  struct VoteCommittees {
    const ValidatorSet* verify = nullptr;
    const ValidatorSet* count = nullptr;
  };
  [[nodiscard]] VoteCommittees vote_committees(const Vote& vote) const;
  // Whether the vote's voter leads the vote's view in `count`, or, when that is not known, in
  // either committee.
  [[nodiscard]] bool leads(const Vote& vote, const ValidatorSet* count) const noexcept;
  // on_vote's counting: the vote verified and added; a new certificate locked on, adopted and
  // committed from.
  [[nodiscard]] std::expected<std::optional<QuorumCertificate>, ConsensusError> add_vote_and_commit(
      const Vote& vote, const VoteCommittees& sets) noexcept;
  // One block of the ready list: apply to a copy, persist, swap, post-commit steps.
  [[nodiscard]] std::expected<void, std::string> commit_block(const Block& block);
  // A block the UTXO files already hold but chain.meta does not name (restart after a crash).
  [[nodiscard]] std::expected<void, std::string> roll_forward(std::uint64_t height);
  void rebuild_accounts(const UtxoState& state, std::uint64_t height, bool snapshot_due);
  // The account store after `changes` to the live state: rebuilt from the whole state the first
  // time (what start-up loaded may lag behind it) or when `rebuild`, followed change by change
  // afterwards. The account snapshot after it when due.
  void follow_accounts(const UtxoState& state, std::span<const TxUndo> changes, std::uint64_t height, bool snapshot_due,
                       bool rebuild = false);
  // Synchronisation (worker_sync.cpp): one synced block applied, or why not (an unproven block
  // may be held).
  [[nodiscard]] std::expected<void, SyncRefusal> apply_synced(const Block& block, std::span<const Block> batch);
  // Whether a chain of certified blocks above `block` proves it committed (see worker_sync.cpp).
  [[nodiscard]] bool commit_proven(const Block& block, std::span<const Block> batch);
  // Certifying committees across elections (worker_committees.cpp). `batch` adds the blocks of a
  // sync answer being looked at to those the branch is looked up in.
  enum class Certifier : std::uint8_t { kCurrent, kPrevious, kUndetermined };
  [[nodiscard]] Certifier certifier_of(const Hash512& block, std::uint64_t height, std::span<const Block> batch = {}) const;
  [[nodiscard]] Certifier certifier_above(const Hash512& parent, std::uint64_t height,
                                          std::span<const Block> batch = {}) const;
  [[nodiscard]] const ValidatorSet* committee_of(Certifier c) const noexcept;
  // Whether some block on the branch of `block` (at `height`), above height `floor` and at or below
  // it, follows its parent's view; the branch must reach `floor_block` at `floor` when given.
  // Nothing when part of that stretch is not at hand or the branch is one the committed chain left.
  [[nodiscard]] std::optional<bool> handed_over(Hash512 block, std::uint64_t height, std::uint64_t floor,
                                                const Hash512* floor_block, std::span<const Block> batch) const;
  // A header of the block tree, the held table or `batch`; null otherwise.
  [[nodiscard]] const BlockHeader* header_at_hand(const Hash512& hash, std::span<const Block> batch) const;
  // The view of the block `hash` at `height`, from memory or the committed chain's headers.
  [[nodiscard]] std::optional<std::uint64_t> view_of(const Hash512& hash, std::uint64_t height,
                                                     std::span<const Block> batch) const;
  // Whether the block `hash` is the committed one at `height` (at or below the committed height).
  [[nodiscard]] bool on_committed_chain(const Hash512& hash, std::uint64_t height) const;
  // A block committed on the committed tip (before set_committed): the handover of the last
  // election when its view follows the tip's.
  void note_committed_view(const BlockHeader& header) noexcept;
  // The last election as the staking pool and the stored headers tell it, after a restart.
  void restore_election(const StakingPool& pool) noexcept;
  // The height of the next election above the committed height `committed`, from the staking pool.
  static std::optional<std::uint64_t> next_election_height(const StakingPool& pool, std::uint64_t committed) noexcept;
  // Whether an unproven synced block may wait in the held table (see apply_synced_batch).
  [[nodiscard]] bool synced_block_holdable(const Block& block);
  // A verified certificate of `block` this node holds or finds in a child's justify certificate
  // (the batch, the held table, the block tree).
  [[nodiscard]] std::optional<QuorumCertificate> known_certificate(const Block& block, std::span<const Block> batch);
  // A synced block not yet proven committed but certified, on the committed tip or a block of the
  // block tree: checked and executed as an observer does, and taken into the block tree, not
  // committed. False when it is not certified, does not fit, or fails a check.
  [[nodiscard]] bool adopt_certified(const Block& block, std::span<const Block> batch, std::uint64_t now);
  // A signed certificate that verifies against the committee that certifies its block (through
  // proof_verdicts_); the genesis certificate certifies no block.
  [[nodiscard]] bool certificate_verifies(const QuorumCertificate& qc, std::span<const Block> batch = {});
  // proof_verdicts_' verdict on `qc` against the committee that certifies its block; nothing when
  // this node cannot tell that committee yet.
  [[nodiscard]] std::optional<std::expected<void, ConsensusTypesError>> proof_check(const QuorumCertificate& qc,
                                                                                   std::span<const Block> batch = {});
  // The signature checks of consensus messages, each through signature_failures_ (worker_commit.cpp):
  // a message that failed in this view fails again at once with the same error. A vote is checked
  // against a committee that holds its voter, a certificate against the committee that certifies
  // its block (certifying_committee_of); the genesis certificate carries no signature and is
  // checked as it is.
  [[nodiscard]] std::expected<void, ConsensusTypesError> check_vote(const Vote& vote, const ValidatorSet& set);
  [[nodiscard]] std::expected<void, ConsensusTypesError> check_timeout_vote(const TimeoutVote& vote);
  [[nodiscard]] std::expected<void, ConsensusTypesError> check_certificate(const QuorumCertificate& qc,
                                                                           const ValidatorSet& set);
  // The committee that certifies `qc`'s block (the current one for the genesis certificate); null
  // when this node cannot tell yet.
  [[nodiscard]] const ValidatorSet* certifying_committee_of(const QuorumCertificate& qc) const;
  [[nodiscard]] std::expected<void, ConsensusTypesError> check_timeout_certificate(const TimeoutCertificate& tc);
  // Looks `digest` up among this view's failures, else runs `check` (counted) and remembers a failure.
  template <typename Check>
  [[nodiscard]] std::expected<void, ConsensusTypesError> remembered_check(const Hash512& digest, Check&& check);
  // Something that could complete a held block's commit proof arrived: a certificate, a block in
  // the tree or the held table, a commit.
  void note_proof_input() { ++proof_inputs_; }
  // View synchronisation by timeout votes (consensus_worker.cpp).
  // The highest view w at or above the current one for which members of more weight than any
  // faulty set have a timeout vote of w or later counted here (this node's own included); none when
  // there is no such view.
  [[nodiscard]] std::optional<std::uint64_t> view_timed_out_by_many() const noexcept;
  // This node's timeout of view `w` (at or above the current one): its vote signed and counted
  // (members only; once per view unless `repeat`), then the view moves past w when a certificate
  // formed or the votes show enough members there, else to w itself.
  struct OwnTimeout {
    std::optional<TimeoutVote> vote;
    std::optional<TimeoutCertificate> certificate;
  };
  [[nodiscard]] OwnTimeout time_out_through(std::uint64_t w, bool repeat) noexcept;
  void note_timeout_vote(const Hash512& voter, std::uint64_t view);
  // take_timeout_vote for a vote further ahead than the block tree keeps: checked (at most once per
  // member for each view this node is in) and noted as where its member is, not stored; a node far
  // behind (a long outage, a restart) joins the members there as for any other timeout vote.
  [[nodiscard]] TimeoutVoteOutcome take_far_timeout_vote(const TimeoutVote& vote) noexcept;
  // A timeout certificate of `view` (formed here or received): the view is left.
  void enter_after_timeout_certificate(std::uint64_t view) noexcept;
  // Whether `view` is the view just below this node's that it has not left: a member that voted in
  // it moved on by its vote, and still needs that view's certificate, timeout certificate or
  // timeout votes to vote in its own view. Those of any other view below its own move nothing.
  [[nodiscard]] bool leaves_open_view(std::uint64_t view) const noexcept;
  [[nodiscard]] std::expected<TimeoutVote, ConsensusError> sign_timeout_vote(std::uint64_t view) const noexcept;
  [[nodiscard]] std::expected<void, std::string> persist_synced(const Block& block);
  // The UTXO files after a block: the whole state when `whole_snapshot` (the log removed after it),
  // else one log record (none when the files already hold this height). `snapshot` says which
  // write failed.
  struct UtxoWriteFailure {
    bool snapshot = false;
    StorageError error;
  };
  [[nodiscard]] std::expected<void, UtxoWriteFailure> write_utxo_files(const DataDir& dir, const UtxoState& state,
                                                                       const Block& block, bool whole_snapshot);
  // Held blocks that wait only for a commit proof: applied in height order while one is found, or
  // taken into the block tree once certified (adopt_certified). A block is looked at again only
  // when proof_inputs_ moved since its last look.
  void apply_provable_held(std::uint64_t now);
  void print_finality(const Block& block) const;
  void forget_settled_pending(std::uint64_t height);
  // Writes `qc` to the certificate archive unless it says no more than the one archived for its
  // block (worker_tables.hpp, ArchivedQc).
  [[nodiscard]] std::expected<void, StorageError> archive_qc(const QuorumCertificate& qc);
  // Runs `write` under the write hook.
  [[nodiscard]] std::expected<void, StorageError> hooked(WorkerWrite kind,
                                                         const std::function<std::expected<void, StorageError>()>& write) const;
  [[nodiscard]] std::expected<void, StorageError> store_block_files(const Storage& store, const Block& block) const;
  [[nodiscard]] std::expected<void, StorageError> write_chain_meta(const Storage& store, const Block& block);
  void save_staking_snapshot_now(const StakingPool& pool) const;
  // For admissions into the pool: the staking pool held, taken before the UTXO state as every worker
  // operation takes them, and its rules for the pool's staking check; neither without a pool.
  struct HeldStakeRules {
    std::optional<Cell<StakingPool>::Guard> pool;
    StakeRules rules;
  };
  HeldStakeRules hold_stake_rules() const;
  // The staking and epoch step after a block is in storage: deposits and unbond signals, matured
  // stakes paid as outputs (kept when already present), the committee election at an epoch
  // boundary (beacon from the stored headers of the pool's window), the pool's covered height,
  // and the staking snapshot when the pool changed or at the snapshot cadence.
  void after_commit_staking(const Block& block) noexcept;
  // Header hashes of the beacon window of a transition at `height`, read from storage.
  [[nodiscard]] std::expected<std::vector<Hash512>, StorageError> beacon_hashes(const StakingPool& pool,
                                                                                std::uint64_t height) const;
  std::uint64_t elected_committee_size(const StakingPool& pool) const;

  // --- the consensus state ---------------------------------------------------------------------
  SafetyRules safety_;
  ValidatorSet committee_;  // member order decides the leader of each view
  std::optional<ValidatorSet> previous_committee_;
  // The last election this node committed: its block, and where the committed chain handed over
  // from the committee before it to the elected one (see epoch_boundary()).
  struct Election {
    Hash512 block;
    std::uint64_t height = 0;
    std::uint64_t view = 0;
    std::optional<std::uint64_t> handover;
  };
  std::optional<Election> election_;
  // The height of the next election, which this node has not committed yet (a staking pool
  // attached only): past its handover a block's committee is one this node does not know.
  std::optional<std::uint64_t> next_election_;
  BlockTree block_tree_;
  ThresholdMaterial threshold_;
  MlDsa87KeyPair key_pair_;
  Hash512 validator_id_;
  Hash512 reward_address_;
  std::uint64_t view_ = 0;
  // The highest view this node left by a timeout certificate or by its own timeout.
  std::optional<std::uint64_t> left_by_timeout_;
  // Each member's highest timeout vote counted here (this node's own included), for the current
  // committee only: at most one entry per member.
  std::map<Hash512, std::uint64_t> highest_timeout_;
  // The view this node was in when it last checked a member's vote beyond the tree's window.
  std::map<Hash512, std::uint64_t> far_timeout_checks_;
  CommitteeCap committee_cap_;
  std::optional<PruningConfig> pruning_;
  SharedCell<Storage> storage_;
  SharedCell<UtxoState> utxo_state_;
  SharedCell<Mempool> mempool_;
  SignatureCacheRef signature_cache_;
  std::uint64_t emission_horizon_ = 0;
  std::uint64_t committed_height_ = 0;
  Hash512 committed_tip_;  // the block at committed_height_ (zero before genesis is known)
  std::uint64_t committed_tip_view_ = 0;
  SharedCell<AccountStore> account_store_;  // null until attached
  SharedCell<StakingPool> staking_pool_;    // null until attached
  LeaderVoteTable leader_votes_;
  VerifiedQcTable verified_qcs_;
  ArchivedQcTable archived_qcs_;
  HeldBlocks held_blocks_;

  std::shared_ptr<WriteHook> write_hook_ = std::make_shared<WriteHook>();
  // The genesis hash chain.meta recorded when the worker was built; carried into every later
  // chain.meta when the file in place cannot be read.
  std::optional<Hash512> node_genesis_;
  // The height of the last block the UTXO files hold: a log record is never appended at or below
  // it, so a retried commit (after a later write failed) does not log its block twice.
  std::uint64_t utxo_disk_height_ = 0;
  // Verdicts of the certificates commit proofs and held blocks use; between operations only those
  // the held blocks carry are kept (at most 64).
  CertificateVerdicts proof_verdicts_;
  // Counts arrivals that could complete a commit proof (note_proof_input).
  std::uint64_t proof_inputs_ = 0;
  // Consensus messages whose signatures failed in the current view; cleared with a new committee.
  SignatureFailures signature_failures_;
  std::uint64_t signature_checks_ = 0;
  // Whether the attached account store equals a rebuild over the live state, so that a block can be
  // followed by its changes alone; false until the first rebuild after it is attached.
  bool accounts_follow_state_ = false;
  // The ledger state after the last block this node built, voted for or adopted, keyed by its
  // hash: the next view's simulation at that block takes it (take_state_at) instead of copying
  // the committed state and applying the pending blocks again, which costs a copy of the whole
  // state per view. One state at most; a take moves it out.
  struct PostState {
    Hash512 block;
    UtxoState state;
  };
  std::optional<PostState> post_state_;
  // The last pending files this node wrote (oldest first): the commit of one of their blocks
  // recognises its file by them instead of encoding and hashing the block again. A block becomes
  // final a view or two after its file is written; older entries are of no further use.
  static constexpr std::size_t kKeptPendingWrites = 4;
  std::deque<PendingWrite> pending_writes_;
};

}  // namespace veko
