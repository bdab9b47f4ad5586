#pragma once
// The node's pruning settings: a plain record filled by the daemon, held by the consensus engine
// and copied into the JSON-RPC server's context.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veko {

// Stored and shown by its one-byte code.
enum class PruningMode : std::uint8_t {
  kPruning = 0,   // old block bodies are deleted, headers kept
  kArchival = 1,  // every body is kept
  kUnset = 2,
};

[[nodiscard]] std::optional<PruningMode> pruning_mode_from_code(std::uint8_t code);
constexpr std::uint8_t pruning_mode_code(PruningMode mode) { return static_cast<std::uint8_t>(mode); }

struct PruningConfig {
  // 31 days at 21,600 blocks a day.
  static constexpr std::uint64_t kDaemonRetentionBlocks = 669'600;
  static constexpr std::uint64_t kDaemonIntervalBlocks = 900;

  std::uint64_t retention_blocks = 0;
  // The commit prunes only at heights that are a multiple of this, and never when it is 0.
  std::uint64_t interval_blocks = 0;
  PruningMode mode = PruningMode::kUnset;

  // What the daemon runs with.
  static PruningConfig daemon_default() {
    return {kDaemonRetentionBlocks, kDaemonIntervalBlocks, PruningMode::kPruning};
  }
  // True when a commit at `height` is due to run retention pruning.
  bool due_at(std::uint64_t height) const { return interval_blocks != 0 && height % interval_blocks == 0; }

  bool operator==(const PruningConfig&) const = default;
};

}  // namespace veko
