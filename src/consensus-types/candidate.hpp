#pragma once
// One staking candidate and its state, as the staking pool keeps it and its snapshot stores it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

class CandidateStatus {
 public:
  // The numeric codes are what the staking snapshot stores.
  enum class Kind : std::uint8_t { kActive = 0, kUnbonding = 1, kUnbonded = 2, kSlashed = 3 };

  static CandidateStatus active() { return CandidateStatus(Kind::kActive); }
  static CandidateStatus unbonding(std::uint64_t release_block) { return CandidateStatus(Kind::kUnbonding, release_block); }
  static CandidateStatus unbonded() { return CandidateStatus(Kind::kUnbonded); }
  static CandidateStatus slashed() { return CandidateStatus(Kind::kSlashed); }
  // Nothing for a code above 3; `release_block` is used only for Unbonding.
  [[nodiscard]] static std::optional<CandidateStatus> from_code(std::uint8_t code, std::uint64_t release_block = 0);

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // The height from which an unbonding stake is released; 0 for the other states.
  std::uint64_t release_block() const { return release_block_; }
  // "active", "unbonding(N)", "unbonded", "slashed".
  std::string to_string() const;

  bool operator==(const CandidateStatus&) const = default;

 private:
  explicit CandidateStatus(Kind k, std::uint64_t release = 0) : kind_(k), release_block_(release) {}
  Kind kind_;
  std::uint64_t release_block_;
};

struct Candidate {
  Hash512 validator_id;                 // hash512 of the public key's bytes
  Bytes public_key;                     // as carried by the deposit's input
  u128 bonded = 0;                      // Brenmar
  std::uint64_t registered_at_block = 0;  // latest (re-)registration; 0 for genesis members
  CandidateStatus status = CandidateStatus::active();

  bool operator==(const Candidate&) const = default;
};

}  // namespace veko
