/*
 * Builds and queries committees. validator_set_new checks the members in order while filling the
 * identifier index. Only after every check passes does it move the list in and fix the total
 * weight and quorum. get and position look identifiers up in that index.
 */
#include "consensus-types/validator.hpp"

#include <utility>

#include "common/le_codec.hpp"
#include "common/u128.hpp"
#include "crypto-hash/merkle.hpp"

namespace veko {

Validator Validator::from_key(Bytes public_key, std::uint64_t weight) {
  // The identifier is derived from the key, which is the binding validator_set_new checks.
  Hash512 id = hash512(public_key);
  return Validator{std::move(public_key), id, weight};
}

const Validator* ValidatorSet::get(const Hash512& id) const {
  if (index_.empty()) return nullptr;
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &validators_[it->second];
}

std::optional<std::size_t> ValidatorSet::position(const Hash512& id) const {
  if (index_.empty()) return std::nullopt;
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t quorum_weight(std::uint64_t total_weight) {
  // 2W needs 65 bits for large totals.
  return static_cast<std::uint64_t>(static_cast<u128>(total_weight) * 2 / 3) + 1;
}

std::expected<ValidatorSet, ConsensusTypesError> validator_set_new(std::vector<Validator> validators) {
  if (validators.empty()) return std::unexpected(ConsensusTypesError::empty_validator_set());
  ValidatorSet set;
  set.index_.reserve(validators.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < validators.size(); ++i) {
    const Validator& v = validators[i];
    if (v.weight == 0) {
      return std::unexpected(ConsensusTypesError::invalid_block_structure("Validador con peso 0 no permitido"));
    }
    if (v.public_key.empty()) {
      return std::unexpected(
          ConsensusTypesError::invalid_validator_public_key("Clave pública de validador no puede estar vacía"));
    }
    Hash512 expected = hash512(v.public_key);
    if (v.validator_id != expected) {
      return std::unexpected(ConsensusTypesError::invalid_validator_key_binding(v.validator_id, expected));
    }
    // The index is filled as members pass, so of two equal identifiers the second is the one
    // refused.
    if (set.index_.contains(v.validator_id)) {
      return std::unexpected(ConsensusTypesError::duplicate_validator_id(v.validator_id));
    }
    // Compared before adding, so `total` never wraps; an overflowing total is reported as
    // insufficient_quorum(0, 0).
    if (v.weight > UINT64_MAX - total) return std::unexpected(ConsensusTypesError::insufficient_quorum(0, 0));
    total += v.weight;
    // The positions recorded here match `validators` because the vector is moved in whole below.
    set.index_.emplace(v.validator_id, i);
  }
  set.validators_ = std::move(validators);
  set.total_weight_ = total;
  set.quorum_ = quorum_weight(total);
  return set;
}

Hash512 committee_root(const ValidatorSet& set) {
  std::vector<Hash512> leaves;
  leaves.reserve(set.size());
  for (const Validator& v : set.validators()) {
    // A 64-byte identifier plus an 8-byte weight.
    ByteWriter w(72);
    w.raw(v.validator_id).u64(v.weight);
    leaves.push_back(hash512(w.bytes()));
  }
  // A set is never empty, so the tree always has a root.
  auto tree = merkle_build(leaves);
  return tree ? merkle_root(*tree) : Hash512{};
}

}  // namespace veko
