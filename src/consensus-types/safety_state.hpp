#pragma once
// The local validator's promise not to vote twice in a view and not to vote against the
// certificate it is locked on. Both values only grow; the record is written to disk whole before
// the vote that changed it leaves the node.

#include <cstdint>
#include <optional>

#include "consensus-types/qc.hpp"

namespace veko {

struct SafetyState {
  std::optional<std::uint64_t> last_voted_view;  // absent until the first vote
  QuorumCertificate locked_qc = QuorumCertificate::genesis();

  // No vote yet, locked on the genesis certificate.
  static SafetyState fresh() { return SafetyState{}; }

  bool operator==(const SafetyState&) const = default;
};

}  // namespace veko
