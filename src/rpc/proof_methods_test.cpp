// Light proofs against the fixture directory; the path is folded here with the tagged hash
// directly, as a client would, not with the node's Merkle code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rpc/json_forms.hpp"
#include "rpc/rpc_testutil.hpp"

namespace veko {
namespace {

using testing::call;
using testing::shared_rpc_chain;

// The Merkle parent of two children: the tagged hash of the left bytes followed by the right
// bytes, built here independently of the node's Merkle code.
Hash512 node_hash(const Hash512& left, const Hash512& right) {
  Bytes both(left.bytes.begin(), left.bytes.end());
  both.insert(both.end(), right.bytes.begin(), right.bytes.end());
  return hash512_tagged("VEKO-MERKLE-NODE-V1", both);
}

// Folds the answer's path from its tx_id; the value it reaches.
Hash512 fold(const nlohmann::json& proof) {
  // The fold starts from the leaf, which is the transaction id itself.
  Hash512 running = Hash512::from_hex(proof["tx_id"].get<std::string>()).value();
  for (const auto& step : proof["proof_steps"]) {
    const Hash512 sibling = Hash512::from_hex(step["sibling_hash"].get<std::string>()).value();
    const std::string direction = step["direction"];
    // The direction names the sibling's side: "left" means the sibling is hashed before the
    // running value.
    if (direction == "left") {
      running = node_hash(sibling, running);
    } else if (direction == "right") {
      running = node_hash(running, sibling);
    } else {
      // A promoted step has no partner. The answer must carry Hash512::zero() as its sibling, and
      // the running value is hashed alone under its own tag.
      EXPECT_EQ(direction, "promoted");
      EXPECT_EQ(sibling, Hash512::zero());
      running = hash512_tagged("VEKO-MERKLE-PROMOTED-NODE-V1", running.span());
    }
  }
  return running;
}

// The fixture tip holds three transactions. The third has no partner on the first level, so it is
// promoted, then paired with the parent of the first two, which sits on its left.
TEST(LightProof, ThirdOfThreeTransactionsIsPromotedThenLeft) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  const Block& top = chain.blocks[testing::kFixtureTip];
  std::vector<Hash512> ids;
  for (const Transaction& tx : top.transactions()) ids.push_back(tx_id(tx));

  auto got = call(ctx, "veko_getLightProof", {"103", "0x" + ids[2].to_hex()});
  ASSERT_TRUE(got.has_value());
  // The 128 '0' characters are Hash512::zero() in hex, the sibling of the promoted step.
  EXPECT_EQ(*got, fmt::format(R"({{"header":{},"tx_id":"{}","tx_index":2,"total_leaves":3,"tx_merkle_root":"{}",)"
                              R"("proof_steps":[{{"direction":"promoted","sibling_hash":"{}"}},)"
                              R"({{"direction":"left","sibling_hash":"{}"}}]}})",
                              header_to_json(top.header()), ids[2], top.header().tx_merkle_root, std::string(128, '0'),
                              node_hash(ids[0], ids[1])));
  EXPECT_EQ(fold(nlohmann::json::parse(*got)), top.header().tx_merkle_root);

  // Every position folds to the root; by id alone the same block is found.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    // 0x67 is 103 in hex, so this asks for the same block by height.
    auto by_height = call(ctx, "veko_getLightProof", {"0x67", ids[i].to_hex()});
    ASSERT_TRUE(by_height.has_value());
    auto proof = nlohmann::json::parse(*by_height);
    EXPECT_EQ(proof["tx_index"], i);
    EXPECT_EQ(fold(proof), top.header().tx_merkle_root);
    // By id alone, the search starts at the tip, finds the id in block 103 and gives the identical
    // answer text.
    EXPECT_EQ(call(ctx, "veko_getLightProof", {ids[i].to_hex()}), by_height);
  }
  // Without a transaction id the proof is the coinbase's.
  auto coinbase = call(ctx, "veko_getLightProof", {"103"});
  ASSERT_TRUE(coinbase.has_value());
  // With no param[1], index 0, the coinbase, is the one proven.
  EXPECT_EQ(nlohmann::json::parse(*coinbase)["tx_index"], 0);
}

// Genesis holds only its coinbase, so there is one leaf and proof_steps is empty; " 0 " shows that
// the height is trimmed.
TEST(LightProof, GenesisCoinbaseHasAnEmptyPath) {
  const auto& chain = shared_rpc_chain();
  const Block& genesis = chain.blocks[0];
  EXPECT_EQ(call(chain.context(), "veko_getLightProof", {" 0 "}),
            fmt::format(R"({{"header":{},"tx_id":"{}","tx_index":0,"total_leaves":1,"tx_merkle_root":"{}","proof_steps":[]}})",
                        header_to_json(genesis.header()), tx_id(genesis.coinbase()), genesis.header().tx_merkle_root));
}

TEST(LightProof, Refusals) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  // Block 1's coinbase; by height its load fails with block_pruned(1), as a case below expects.
  const std::string in_103 = tx_id(chain.blocks[103].transactions()[2]).to_hex();
  const std::string in_pruned = tx_id(chain.blocks[1].coinbase()).to_hex();
  struct Case {
    std::vector<std::string> params;
    RpcError want;
  };
  // "-1" reads as neither a height nor an id. The 128 'e' id is well formed but in no searched
  // block. The id search skips blocks that fail to load, so block 1's coinbase is reported as not
  // found, while asking for block 1 by height reports the load failure.
  const Case cases[] = {
      {{}, {-32602, "Invalid params: Se requiere altura o tx_id en param[0]"}},
      {{"102", in_103}, {-32602, "Invalid params: tx_id no pertenece al bloque indicado"}},
      {{"103", "zz"}, {-32602, "Invalid params: tx_id inválido en param[1]"}},
      {{"-1"}, {-32602, "Invalid params: param[0] debe ser altura o tx_id Hash512"}},
      {{std::string(128, 'e')}, {-32602, "Invalid params: Transacción no encontrada en bloques recientes"}},
      {{in_pruned}, {-32602, "Invalid params: Transacción no encontrada en bloques recientes"}},
      {{"1", in_pruned},
       {-32603, fmt::format("Internal error: No se pudo cargar bloque #1: {}", StorageError::block_pruned(1))}},
      {{"60"},
       {-32603, fmt::format("Internal error: No se pudo cargar bloque #60: {}", StorageError::block_not_found(Hash512::zero()))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.message);
    // The whole RpcError must match, both its code and the full message with its "Invalid params"
    // or "Internal error" prefix.
    EXPECT_EQ(call(ctx, "veko_getLightProof", c.params), std::unexpected(c.want));
  }
}

}  // namespace
}  // namespace veko
