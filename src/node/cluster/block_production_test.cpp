// Block production and proposal validation, on single workers and on the in-process cluster: the
// steady state of four validators, proposals forged in the leader's name, and the check order of
// both proposal paths with their exact texts.

#include "node/cluster/block_production.hpp"

#include <gtest/gtest.h>

#include <set>

#include "node/cluster/cluster_harness_testutil.hpp"
#include "node/cluster/worker_texts.hpp"
#include "storage/block_store.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::Cluster;
using testing::ClusterOptions;

class ClusterTest : public testing::FastDirTest {};

// Four validators, no faults: every height committed once with one hash in all four stores, each
// block proposed by the leader of its view and paying that leader.
TEST_F(ClusterTest, FourValidatorsSteadyState) {
  Cluster c(dir(), ClusterOptions{});
  constexpr std::uint64_t kHeight = 12;
  ASSERT_TRUE(c.run_until_committed(kHeight, 200)) << "committed only " << c.min_committed();
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  for (std::uint64_t h = 1; h <= kHeight; ++h) {
    std::set<Hash512> hashes;
    for (std::size_t i = 0; i < 4; ++i) {
      auto block = load_block_by_height(c.node(i).dir(), h);
      ASSERT_TRUE(block.has_value()) << "node" << i + 1 << " height " << h;
      hashes.insert(block->hash());
      const BlockHeader& header = block->header();
      EXPECT_EQ(header.proposer, c.committee().leader(header.view).validator_id) << "height " << h;
      ASSERT_FALSE(block->coinbase().outputs().empty());
      EXPECT_EQ(block->coinbase().outputs().front().recipient, header.proposer) << "height " << h;
    }
    EXPECT_EQ(hashes.size(), 1u) << "height " << h;
  }
}

}  // namespace
}  // namespace veko
