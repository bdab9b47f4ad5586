/*
 * Checks the mode codes both ways, the daemon defaults, and the heights at which retention pruning
 * falls due.
 */
#include <gtest/gtest.h>

#include "consensus-types/pruning_config.hpp"

namespace veko {
namespace {

TEST(PruningConfig, ModeCodesAndDueHeights) {
  EXPECT_EQ(pruning_mode_from_code(0), PruningMode::kPruning);
  EXPECT_EQ(pruning_mode_from_code(1), PruningMode::kArchival);
  EXPECT_EQ(pruning_mode_from_code(2), PruningMode::kUnset);
  EXPECT_EQ(pruning_mode_from_code(3), std::nullopt);
  EXPECT_EQ(pruning_mode_code(PruningMode::kArchival), 1);

  PruningConfig daemon = PruningConfig::daemon_default();
  EXPECT_EQ(daemon, (PruningConfig{669'600, 900, PruningMode::kPruning}));
  // 670,500 is 900 × 745, so pruning is due; one block later the remainder is 1.
  EXPECT_TRUE(daemon.due_at(670'500));
  EXPECT_FALSE(daemon.due_at(670'501));
  // An interval of 0 turns pruning off at every height.
  EXPECT_FALSE((PruningConfig{669'600, 0, PruningMode::kPruning}).due_at(900));
}

}  // namespace
}  // namespace veko
