// The event handler and the pacemaker of several nodes together, over a router instead of sockets.
#include <gtest/gtest.h>

#include "node/cluster/network_cluster_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko::testing {
namespace {

class NetClusterTest : public FastDirTest {};

TEST_F(NetClusterTest, FourNodesFinaliseOverCompactBlocks) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  ASSERT_TRUE(cluster.run_until_committed(5, 40));
  EXPECT_TRUE(cluster.failures().empty());
  const auto reference = cluster.chain(0);
  for (std::size_t i = 1; i < 4; ++i) {
    auto c = cluster.chain(i);
    const std::size_t n = std::min(c.size(), reference.size());
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), reference.begin())) << "node" << i + 1;
  }
}

}  // namespace
}  // namespace veko::testing
