#pragma once
// Timeout votes and timeout certificates.

#include <cstdint>
#include <expected>
#include <vector>

#include "common/bytes.hpp"
#include "consensus-types/error.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

inline constexpr std::string_view kTimeoutTag = "VEKO-BFT-TIMEOUT-V1";

// tagged("VEKO-BFT-TIMEOUT-V1", view LE || high_qc_view LE). Names no block and no committee.
Hash512 timeout_digest(std::uint64_t view, std::uint64_t high_qc_view);

struct TimeoutVote {
  std::uint64_t view = 0;
  Hash512 validator_id;
  std::uint64_t high_qc_view = 0;
  Bytes signature;

  [[nodiscard]] std::expected<void, ConsensusTypesError> verify(const ValidatorSet& set) const;
  bool operator==(const TimeoutVote&) const = default;
};

struct TimeoutEntry {
  Hash512 validator_id;
  std::uint64_t high_qc_view = 0;
  Bytes signature;
  bool operator==(const TimeoutEntry&) const = default;
};

struct TimeoutCertificate {
  std::uint64_t view = 0;
  std::vector<TimeoutEntry> entries;  // in collection order; repeats count once

  // Repeats skipped, a non-member fails at once, the quorum test, then every kept entry's signature
  // over its own timeout digest; the first bad one in list order is reported.
  [[nodiscard]] std::expected<void, ConsensusTypesError> verify(const ValidatorSet& set) const;
  bool operator==(const TimeoutCertificate&) const = default;
};

}  // namespace veko
