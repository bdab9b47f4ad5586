/*
 * Keeps the candidates in a map ordered by identifier and applies the staking rules through free
 * helpers (register_in, deposit_in, unbond_in) that work on any such map. This lets check_payments
 * run the same rules on a one-record copy without touching the pool. In every mutator here, each
 * refusal is returned before the first write. Bonds leave through release_matured, which pays
 * matured Unbonding candidates, and through slash, which zeroes a bond and adds it to the slashed
 * total. transition_epoch elects from all candidates at epoch boundaries, and beacon_window names
 * the header heights that feed its seed.
 */
#include "staking/staking_pool.hpp"

#include <algorithm>
#include <limits>

#include "consensus-types/signature_check.hpp"
#include "staking/election.hpp"

namespace veko {
namespace {

using Kind = CandidateStatus::Kind;

// Text of the InvalidEvidence error given when a registration key is empty or does not hash to the
// identifier.
constexpr std::string_view kKeyMismatch = "La clave pública del candidato está vacía o no coincide con validator_id";

// Used both for a first registration and for re-registering an Unbonded candidate. Either way, the
// old bond and registration height are discarded and the record starts Active at `height`.
Candidate fresh_candidate(const Hash512& id, ByteSpan public_key, u128 amount, std::uint64_t height) {
  return Candidate{id, to_bytes(public_key), amount, height, CandidateStatus::active()};
}

// Clamps at 2^64 - 1 instead of wrapping. With a = 2^64 - 11 and b = 3600, a exceeds max - b, so
// the result is max; the tests expect release block UINT64_MAX for an unbonding at UINT64_MAX -
// 10.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Candidates = std::map<Hash512, Candidate>;

// The rules of deposit, registration and unbonding on a map of candidates: the pool's own, or a
// copy of one record that a payment is tried on.
std::expected<void, StakingError> register_in(Candidates& candidates, const Hash512& id, ByteSpan public_key,
                                              u128 amount, std::uint64_t height) {
  // The amount is checked before the key, so an empty key with a low amount reports
  // InsufficientStake.
  if (amount < kMinStake) return std::unexpected(StakingError::insufficient_stake(amount, kMinStake));
  // The identifier must be hash512 of the key; any mismatch is reported with the InvalidEvidence
  // kind.
  if (public_key.empty() || hash512(public_key) != id) {
    return std::unexpected(StakingError::invalid_evidence(std::string(kKeyMismatch)));
  }
  auto it = candidates.find(id);
  // A known identifier may be replaced only when Unbonded; an absent one falls straight through to
  // insertion.
  if (it != candidates.end()) {
    switch (it->second.status.kind()) {
      case Kind::kSlashed:
        return std::unexpected(StakingError::slashed(id));
      case Kind::kActive:
      case Kind::kUnbonding:
        return std::unexpected(StakingError::already_registered(id));
      case Kind::kUnbonded:
        break;
    }
  }
  // One insert_or_assign serves both the new identifier and the Unbonded one being replaced.
  candidates.insert_or_assign(id, fresh_candidate(id, public_key, amount, height));
  return {};
}

// `id` is hash512 of `public_key`, hashed once by the caller: a transaction may pay thousands of
// deposits of one key.
std::expected<void, StakingError> deposit_in(Candidates& candidates, const Hash512& id, ByteSpan public_key,
                                             u128 amount, std::uint64_t height) {
  auto it = candidates.find(id);
  // An unknown identifier takes full registration with its minimum and key checks. Since id is the
  // caller's hash of public_key, only an empty key can fail the key check.
  if (it == candidates.end()) return register_in(candidates, id, public_key, amount, height);
  Candidate& c = it->second;
  switch (c.status.kind()) {
    case Kind::kUnbonded:
      // Re-registration needs the full minimum again. The fresh record takes the new height as its
      // registration height, while a top-up below keeps the old one.
      if (amount < kMinStake) return std::unexpected(StakingError::insufficient_stake(amount, kMinStake));
      c = fresh_candidate(id, public_key, amount, height);
      return {};
    case Kind::kSlashed:
      return std::unexpected(StakingError::slashed(id));
    case Kind::kUnbonding:
      return std::unexpected(StakingError::already_unbonding(id));
    case Kind::kActive:
      // Written as a subtraction so the check cannot wrap itself. With bonded = 2 * kMinStake, an
      // amount of kU128Max - 2 * kMinStake + 1 exceeds kU128Max - bonded by 1 and is refused.
      if (amount > kU128Max - c.bonded) return std::unexpected(StakingError::overflow());
      c.bonded += amount;
      return {};
  }
  return {};
}

std::expected<void, StakingError> unbond_in(Candidates& candidates, const Hash512& id, std::uint64_t height) {
  auto it = candidates.find(id);
  if (it == candidates.end()) return std::unexpected(StakingError::not_found(id));
  Candidate& c = it->second;
  switch (c.status.kind()) {
    case Kind::kUnbonding:
      return std::unexpected(StakingError::already_unbonding(id));
    case Kind::kUnbonded:
      return std::unexpected(StakingError::not_unbonding(id));
    case Kind::kSlashed:
      return std::unexpected(StakingError::slashed(id));
    case Kind::kActive:
      // Only the status changes and the bond stays. Because total_bonded_stake and eligibility
      // both require Active, the stake stops counting at once. Example: height 100 gives release
      // block 3700.
      c.status = CandidateStatus::unbonding(saturating_add(height, kUnbondingDelay));
      return {};
  }
  return {};
}

}  // namespace

std::string Epoch::to_string() const { return fmt::format("Época #{}", value); }

StakingPool StakingPool::create(const ValidatorSet& genesis_committee, std::uint64_t epoch_length) {
  StakingPool pool(genesis_committee);
  // Genesis weights are not carried into bonds. Each member is bonded exactly kMinStake and
  // registered at 0, which is enough to be eligible at the first election.
  for (const Validator& v : genesis_committee.validators()) {
    pool.candidates_.insert_or_assign(v.validator_id,
                                      Candidate{v.validator_id, v.public_key, kMinStake, 0, CandidateStatus::active()});
  }
  pool.epoch_length_ = epoch_length;
  return pool;
}

StakingPool StakingPool::from_snapshot(StakingSnapshot snapshot) {
  StakingPool pool(std::move(snapshot.committee));
  // The identifier is taken before the record is moved into the map.
  for (auto& c : snapshot.candidates) {
    Hash512 id = c.validator_id;
    pool.candidates_.insert_or_assign(id, std::move(c));
  }
  pool.epoch_length_ = snapshot.epoch_length;
  pool.current_epoch_ = snapshot.current_epoch;
  pool.total_slashed_ = snapshot.total_slashed;
  pool.covered_height_ = snapshot.covered_height;
  pool.previous_committee_ = std::move(snapshot.previous_committee);
  return pool;
}

StakingSnapshot StakingPool::to_snapshot() const {
  return StakingSnapshot{candidates(),  epoch_length_,   current_epoch_,     committee_,
                         total_slashed_, covered_height_, previous_committee_};
}

std::vector<Candidate> StakingPool::candidates() const {
  std::vector<Candidate> out;
  out.reserve(candidates_.size());
  // The walk follows the map, so the copy comes out in ascending identifier order.
  for (const auto& [id, c] : candidates_) out.push_back(c);
  return out;
}

const Candidate* StakingPool::find(const Hash512& validator_id) const {
  auto it = candidates_.find(validator_id);
  return it == candidates_.end() ? nullptr : &it->second;
}

std::expected<void, StakingError> StakingPool::register_candidate(const Hash512& id, ByteSpan public_key, u128 amount,
                                                                  std::uint64_t height) {
  return register_in(candidates_, id, public_key, amount, height);
}

std::expected<void, StakingError> StakingPool::deposit(ByteSpan public_key, u128 amount, std::uint64_t height) {
  return deposit_in(candidates_, hash512(public_key), public_key, amount, height);
}

std::expected<void, StakingError> StakingPool::begin_unbonding(const Hash512& id, std::uint64_t height) {
  return unbond_in(candidates_, id, height);
}

std::expected<void, StakingError> StakingPool::check_payments(ByteSpan public_key,
                                                              std::span<const StakePayment> payments) const {
  // The key's own record, copied, takes the payments through the same rules as the pool; no other
  // record can change a verdict on this key. The heights a deposit or a signal records change no
  // verdict either.
  const Hash512 id = hash512(public_key);
  // The copy holds at most this key's record. For an unknown key it starts empty, so the first
  // deposit goes through registration just as it would in the pool.
  Candidates one;
  if (const Candidate* c = find(id)) one.emplace(id, *c);
  for (const StakePayment& p : payments) {
    if (p.kind == StakePayment::Kind::kDeposit) {
      // Each payment sees the effect of the ones before it. For an unknown key, a deposit of
      // kMinStake followed by an unbond signal passes, while the signal alone is NotFound.
      VEKO_CHECK(deposit_in(one, id, public_key, p.amount, 0));
    } else {
      VEKO_CHECK(unbond_in(one, id, 0));
    }
  }
  return {};
}

StakeRules stake_rules(const StakingPool& pool) {
  // The refusal is flattened to its message text, which is all the returned rule carries back to
  // the mempool.
  return [&pool](ByteSpan public_key, std::span<const StakePayment> payments) -> std::expected<void, std::string> {
    if (auto checked = pool.check_payments(public_key, payments); !checked) {
      return std::unexpected(checked.error().message());
    }
    return {};
  };
}

std::vector<StakeRelease> StakingPool::matured_releases(std::uint64_t height,
                                                        std::span<const Hash512> already_released) const {
  // The skip list is sorted once so that each candidate is looked up by binary search; duplicates
  // in it do no harm.
  std::vector<Hash512> skip(already_released.begin(), already_released.end());
  std::sort(skip.begin(), skip.end());
  std::vector<StakeRelease> out;
  for (const auto& [id, c] : candidates_) {
    // A zero bond is never paid. Such a record stays Unbonding, because release_matured changes
    // only the records it pays.
    if (c.status.kind() != Kind::kUnbonding || c.status.release_block() > height || c.bonded == 0) continue;
    if (std::binary_search(skip.begin(), skip.end(), id)) continue;
    out.push_back(StakeRelease{id, c.bonded});
  }
  // The payouts are numbered in this order on every node; sort rather than trust the container.
  std::sort(out.begin(), out.end(),
            [](const StakeRelease& a, const StakeRelease& b) { return a.validator_id < b.validator_id; });
  return out;
}

std::vector<StakeRelease> StakingPool::release_matured(std::uint64_t height) {
  // The list is computed first and the writes follow, so the records changed are exactly the
  // stakes returned.
  std::vector<StakeRelease> out = matured_releases(height);
  for (const StakeRelease& r : out) {
    // at() cannot fail here: every entry was just read from this map.
    Candidate& c = candidates_.at(r.validator_id);
    // Zeroing the bond along with the Unbonded status means a later call at any height returns
    // nothing more for this candidate.
    c.bonded = 0;
    c.status = CandidateStatus::unbonded();
  }
  return out;
}

std::expected<Candidate, StakingError> StakingPool::remove_candidate(const Hash512& id) {
  auto it = candidates_.find(id);
  if (it == candidates_.end()) return std::unexpected(StakingError::not_found(id));
  // Removal is refused while the bond can still be released or slashed.
  switch (it->second.status.kind()) {
    case Kind::kActive:
    case Kind::kUnbonding:
      return std::unexpected(StakingError::not_unbonding(id));
    case Kind::kUnbonded:
    case Kind::kSlashed:
      break;
  }
  Candidate removed = std::move(it->second);
  candidates_.erase(it);
  return removed;
}

std::expected<u128, StakingError> StakingPool::slash(const EquivocationEvidence& evidence) {
  // The evidence's offender only selects the record. Status is checked first, so an Unbonded or
  // Slashed target is refused before any vote or signature is examined.
  const Hash512& id = evidence.offender;
  auto it = candidates_.find(id);
  if (it == candidates_.end()) return std::unexpected(StakingError::not_found(id));
  Candidate& c = it->second;
  switch (c.status.kind()) {
    case Kind::kUnbonded:
      return std::unexpected(StakingError::not_unbonding(id));
    case Kind::kSlashed:
      return std::unexpected(StakingError::slashed(id));
    case Kind::kActive:
    case Kind::kUnbonding:
      break;
  }
  const Vote& v1 = evidence.vote1;
  const Vote& v2 = evidence.vote2;
  // The evidence record is not trusted: it is checked again against the candidate itself.
  if (v1.validator_id != c.validator_id || v2.validator_id != c.validator_id) {
    // Both votes must carry this candidate's identifier; two votes that merely agree with each
    // other are not enough.
    return std::unexpected(StakingError::invalid_evidence("Los votos no pertenecen al candidato especificado"));
  }
  if (v1.view != v2.view) {
    return std::unexpected(
        StakingError::invalid_evidence("Los votos pertenecen a vistas distintas; no constituye equivocación"));
  }
  if (v1.block_hash == v2.block_hash) {
    return std::unexpected(
        StakingError::invalid_evidence("Ambos votos son para el mismo bloque; no hay contradicción"));
  }
  // Verification uses the key stored in the candidate, not any committee. Evidence that verifies
  // against a set whose key for this identifier differs slashes nothing.
  if (auto ok = verify_signature(c.public_key, v1.signature, v1.digest().span()); !ok) {
    return std::unexpected(StakingError::invalid_evidence(fmt::format("Firma inválida en vote1: {}", ok.error())));
  }
  if (auto ok = verify_signature(c.public_key, v2.signature, v2.digest().span()); !ok) {
    return std::unexpected(StakingError::invalid_evidence(fmt::format("Firma inválida en vote2: {}", ok.error())));
  }
  // Example: with 5 already slashed and a bond of 2 * kMinStake, the total becomes 2 * kMinStake +
  // 5.
  const u128 amount = c.bonded;
  // Checked before anything changes: a refused slash must not leave a zeroed bond that the slashed
  // total never counted.
  if (amount > kU128Max - total_slashed_) return std::unexpected(StakingError::overflow());
  // The whole bond is taken even from an Unbonding candidate, so stake waiting for release can
  // still be lost.
  c.bonded = 0;
  c.status = CandidateStatus::slashed();
  total_slashed_ += amount;
  return amount;
}

u128 StakingPool::total_bonded_stake() const {
  u128 total = 0;
  for (const auto& [id, c] : candidates_) {
    // Unbonding, Slashed, Unbonded and under-minimum Active bonds are skipped. Active bonds of
    // kMinStake, 3 * kMinStake and kMinStake - 1 total 4 * kMinStake.
    if (c.status.kind() != Kind::kActive || c.bonded < kMinStake) continue;
    // Saturates instead of wrapping: kU128Max - 5 plus kMinStake gives kU128Max.
    total = c.bonded > kU128Max - total ? kU128Max : total + c.bonded;
  }
  return total;
}

std::size_t StakingPool::eligible_count() const {
  // Uses the same filter as total_bonded_stake, so the count and the total describe the same
  // candidates.
  return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(), [](const auto& entry) {
    return entry.second.status.kind() == Kind::kActive && entry.second.bonded >= kMinStake;
  }));
}

std::expected<std::optional<ValidatorSet>, StakingError> StakingPool::transition_epoch(
    std::uint64_t height, std::span<const Hash512> header_hashes, std::uint64_t committee_size) {
  // Height 0 never transitions, even though 0 is a multiple of every length.
  if (height == 0) return std::nullopt;
  // Reading a length of 0 as 1 keeps the modulo and the division from dividing by zero, and makes
  // every positive height a boundary.
  const std::uint64_t length = epoch_length_ == 0 ? 1 : epoch_length_;
  if (height % length != 0) return std::nullopt;
  // With length 10, height 30 is epoch 3. Epochs can be skipped: after a failed election at 20,
  // the pool goes from epoch 1 straight to 3.
  const std::uint64_t epoch = height / length;
  // A restart from a snapshot replays heights whose epoch was already entered; they elect nothing.
  if (epoch <= current_epoch_) return std::nullopt;

  // The seed depends on the new epoch and on the given hashes, so every node must pass the headers
  // of the same heights, which beacon_window names.
  const Hash512 seed = random_beacon_seed(epoch, header_hashes);
  std::vector<const Candidate*> all;
  all.reserve(candidates_.size());
  // No filtering happens here; every candidate, whatever its status, is handed to elect_committee.
  for (const auto& [id, c] : candidates_) all.push_back(&c);
  VEKO_TRY(ValidatorSet elected, elect_committee(std::span<const Candidate* const>(all), seed, committee_size));

  // All writes come after the election, so a failed election leaves the epoch, committee and
  // previous committee as they were.
  previous_committee_ = std::move(committee_);
  committee_ = elected;
  current_epoch_ = epoch;
  return std::optional<ValidatorSet>(std::move(elected));
}

HeightRange StakingPool::beacon_window(std::uint64_t height) const {
  // Widened to u128 so that (current_epoch - 1) * length cannot overflow before the clamp below.
  const u128 length = epoch_length_ == 0 ? 1 : epoch_length_;
  // The list restarts after each election at (current_epoch - 1) * E + 2: the block after the
  // election at current_epoch * E refills it with the last E headers. Before the first election it
  // is refilled from height 0 at height E - 1; with E = 1 it never is, and holds heights from 1.
  if (current_epoch_ == 0) return HeightRange{length == 1 ? 1u : 0u, height};
  // Only a corrupt snapshot can push this past 64 bits; such a window is empty.
  const u128 lo = static_cast<u128>(current_epoch_ - 1) * length + 2;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A start above 2^64 - 1 is clamped to the top, which gives lo > hi, an empty window.
  return HeightRange{lo > max ? max : static_cast<std::uint64_t>(lo), height};
}

}  // namespace veko
