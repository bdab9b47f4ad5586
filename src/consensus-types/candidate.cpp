/*
 * Maps the stored status codes onto CandidateStatus values and back into display text; only the
 * Unbonding text shows its release height.
 */
#include "consensus-types/candidate.hpp"

#include <fmt/format.h>

namespace veko {

std::optional<CandidateStatus> CandidateStatus::from_code(std::uint8_t code, std::uint64_t release_block) {
  switch (code) {
    case 0:
      return active();
    case 1:
      return unbonding(release_block);
    case 2:
      return unbonded();
    case 3:
      return slashed();
    // Codes 4 to 255 give no status rather than falling back to a default.
    default:
      return std::nullopt;
  }
}

std::string CandidateStatus::to_string() const {
  switch (kind_) {
    case Kind::kActive:
      return "active";
    case Kind::kUnbonding:
      return fmt::format("unbonding({})", release_block_);
    case Kind::kUnbonded:
      return "unbonded";
    case Kind::kSlashed:
      return "slashed";
  }
  return {};
}

}  // namespace veko
