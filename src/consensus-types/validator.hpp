#pragma once
// Committee members, the validated committee and its Merkle root.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "consensus-types/error.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

struct Validator {
  Bytes public_key;      // scheme-tagged post-quantum key, as signature verification takes it
  Hash512 validator_id;  // hash512(public_key) in every set
  std::uint64_t weight = 0;

  // A member whose identifier is bound to its key.
  static Validator from_key(Bytes public_key, std::uint64_t weight);
  bool operator==(const Validator&) const = default;
};

// Identifiers are digests, so their leading bytes already spread well; the index only ever holds
// committee members, so a peer cannot fill its buckets with chosen identifiers.
struct ValidatorIdHash {
  std::size_t operator()(const Hash512& h) const {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof(v); ++i) v |= static_cast<std::size_t>(h.bytes[i]) << (8 * i);
    return v;
  }
};

// A committee. Immutable once built, so threads may read it at once without a lock.
class ValidatorSet {
 public:
  const std::vector<Validator>& validators() const { return validators_; }
  std::size_t size() const { return validators_.size(); }
  std::uint64_t total_weight() const { return total_weight_; }
  std::uint64_t quorum() const { return quorum_; }  // floor(2W/3) + 1

  // The member with this identifier, or nullptr; the pointer lives as long as the set.
  const Validator* get(const Hash512& id) const;
  // Position of the member with this identifier in the member list.
  std::optional<std::size_t> position(const Hash512& id) const;
  // Leader rotation follows the member order.
  const Validator& leader(std::uint64_t view) const { return validators_[view % validators_.size()]; }
  bool operator==(const ValidatorSet& o) const { return validators_ == o.validators_; }

 private:
  friend std::expected<ValidatorSet, ConsensusTypesError> validator_set_new(std::vector<Validator> validators);
  ValidatorSet() = default;
  std::vector<Validator> validators_;
  std::unordered_map<Hash512, std::size_t, ValidatorIdHash> index_;  // identifier -> position
  std::uint64_t total_weight_ = 0;
  std::uint64_t quorum_ = 0;
};

// Every committee the node uses is built here: non-empty, weights >= 1, non-empty keys, identifiers
// bound to their keys and distinct, total weight within 64 bits. The first failing check of the first
// failing member in list order is reported.
[[nodiscard]] std::expected<ValidatorSet, ConsensusTypesError> validator_set_new(std::vector<Validator> validators);

// floor(2W/3) + 1, exact for every 64-bit W.
std::uint64_t quorum_weight(std::uint64_t total_weight);

// Merkle root over hash512(validator_id || weight LE) of the members in order.
Hash512 committee_root(const ValidatorSet& set);

}  // namespace veko
