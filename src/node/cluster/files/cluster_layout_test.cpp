/*
 * Tests generate_cluster by reading its files back through the node's own loaders, and by checking
 * the refusals that follow from the arguments alone. Each test runs in a TempDirTest folder and
 * captures standard output, so the cluster report stays out of the test log. The first test checks
 * node 4's addresses against the port rules, then checks for every node that its configuration,
 * committee copy and key agree. The second checks that bad counts and ports fail with their exact
 * text and leave no files, and that an unusable base folder is reported.
 */
#include "node/cluster/files/cluster_layout.hpp"

#include <gtest/gtest.h>

#include "node/cluster/files/committee_file.hpp"
#include "node/cluster/files/key_files.hpp"
#include "node/cluster/files/node_files_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDirTest;
using testing::write_text;

class ClusterLayoutTest : public TempDirTest {};

// The files of a layout read back through the node's own loaders: each node's configuration
// points at its own key and committee copy, and its key is its committee line.
TEST_F(ClusterLayoutTest, EveryNodeStartsFromItsOwnFolder) {
  const fs::path base = dir() / "c";
  ::testing::internal::CaptureStdout();
  // With base port 9001, node 4 (k = 3) listens on 9004 and serves RPC on 8545 + 3 = 8548, and its
  // peers are nodes 1 to 3 on 9001 to 9003.
  auto configs = generate_cluster(base, 4, 9001);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(configs.has_value()) << configs.error();
  ASSERT_EQ(configs->size(), 4u);

  const NodeConfig& last = configs->back();
  EXPECT_EQ(last.node_id, 4u);
  EXPECT_EQ(last.listen.to_string(), "0.0.0.0:9004");
  EXPECT_EQ(last.rpc_addr->to_string(), "127.0.0.1:8548");
  EXPECT_EQ(last.peers, (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9002", "127.0.0.1:9003"}));

  for (std::uint64_t j = 1; j <= 4; ++j) {
    SCOPED_TRACE(j);
    const fs::path node = base / ("node" + std::to_string(j));
    auto config = load_node_config(node / "veko.conf");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->node_id, j);
    EXPECT_EQ(config->listen, (*configs)[j - 1].listen);
    EXPECT_EQ(config->peers, (*configs)[j - 1].peers);
    EXPECT_EQ(config->rpc_addr, (*configs)[j - 1].rpc_addr);
    // Both sides go through weakly_canonical, so two spellings of the same folder compare equal.
    EXPECT_EQ(fs::weakly_canonical(config->data_dir), fs::weakly_canonical(node / "data"));

    auto committee = load_committee_file(config->committee_file);
    ASSERT_TRUE(committee.has_value()) << committee.error();
    ASSERT_EQ(committee->size(), 4u);
    EXPECT_EQ(committee->total_weight(), 4u);
    auto key = load_or_generate_validator_key(config->validator_key);
    ASSERT_TRUE(key.has_value()) << key.error();
    // Keys are generated and committee members pushed in node order, so node j's key hashes to the
    // identifier on committee line j.
    EXPECT_EQ(committee->validators()[j - 1].validator_id, hash512(key->public_key().bytes()));
  }
}

TEST_F(ClusterLayoutTest, RefusalsThatDependOnTheArgumentsAlone) {
  ::testing::internal::CaptureStdout();
  auto three = generate_cluster(dir() / "three", 3, 9001);
  // With base port 1, peer m gets port m, so m = 65,536 is the first to pass 65,535 and the port
  // check fails. With base 0, peer m gets port m - 1, which fits until m = 65,537, and there the
  // index check fails first.
  auto huge = generate_cluster(dir() / "huge", 1'000'000, 1);
  auto from_zero = generate_cluster(dir() / "zero", 65'537, 0);
  (void)::testing::internal::GetCapturedStdout();

  EXPECT_EQ(three.error(), "Un clúster BFT con tolerancia a fallos bizantinos requiere al menos 4 nodos (3f + 1)");
  // The count check runs before the base folder is created, so a count of 3 leaves no folder. The
  // larger counts create it and are then refused by the peer check before any key exists, which
  // leaves it empty.
  EXPECT_FALSE(fs::exists(dir() / "three"));
  EXPECT_EQ(huge.error(), "Desbordamiento de puerto P2P para peer 65536");
  EXPECT_TRUE(fs::is_empty(dir() / "huge"));
  EXPECT_EQ(from_zero.error(), "Índice de peer 65537 excede rango u16");
  EXPECT_TRUE(fs::is_empty(dir() / "zero"));

  // A regular file where a directory is needed makes create_directories fail. Only the fixed
  // prefix is compared, because the system's message follows it.
  write_text(dir() / "plain", "x");
  auto no_base = generate_cluster(dir() / "plain" / "c", 4, 9001);
  ASSERT_FALSE(no_base.has_value());
  EXPECT_TRUE(no_base.error().starts_with("Error al crear directorio base " + (dir() / "plain" / "c").string() + ": "))
      << no_base.error();
}

}  // namespace
}  // namespace veko
