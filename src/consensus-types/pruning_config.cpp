/*
 * Turns a stored one-byte code back into its PruningMode; any code above 2 gives no mode.
 */
#include "consensus-types/pruning_config.hpp"

namespace veko {

std::optional<PruningMode> pruning_mode_from_code(std::uint8_t code) {
  switch (code) {
    case 0:
      return PruningMode::kPruning;
    case 1:
      return PruningMode::kArchival;
    case 2:
      return PruningMode::kUnset;
    default:
      return std::nullopt;
  }
}

}  // namespace veko
