// Chain and block queries against the fixture directory of rpc_testutil.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rpc/rpc_testutil.hpp"
#include "storage/data_dir.hpp"

namespace veko {
namespace {

using nlohmann::ordered_json;
using testing::call;
using testing::shared_rpc_chain;

// Genesis goldens from outside the code: `init` prints this hash (tests/e2e/init.sh), and the
// proposer is `printf %s veko_genesis_brenmar_cluster | b3sum --length 64`.
constexpr std::string_view kGenesisHash =
    "765b9b9bb7fc0d754e47c6453f03c5515d6ed31b699a763b4dbab66bfe5a75c6343972b9813310d25f6b8e20be1cd900edb113b02e39209c4bcce7b913e7bf87";
// Expected as the genesis proposer and as the recipient of the genesis coinbase output.
constexpr std::string_view kGenesisProposer =
    "7f9e85050c35029d54ff1b9042aa330e828b3eaff6175a0c3001858a6dee3643270c4b1ff0909df0722439b47f9a7400b193f42570998ead51711674f5def1a7";

// The text parsed and written back compactly in its own key order: equal exactly when the text is
// compact JSON (no white space) whose numbers fit 64 bits.
ordered_json compact(const std::string& text) {
  ordered_json j = ordered_json::parse(text);
  EXPECT_EQ(j.dump(-1, ' ', false), text);
  return j;
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  // ordered_json iterates in insertion order, so this gives the order in which the server wrote
  // the keys.
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Full blocks add tx_count and transactions after these keys, while pruned objects nest them under
// "header".
const std::vector<std::string> kHeaderKeys{"block_hash", "parent_hash", "height", "view",
                                           "timestamp", "proposer", "tx_merkle_root", "state_root"};

TEST(ChainQueries, GenesisBlockByNumberMatchesInit) {
  const auto& chain = shared_rpc_chain();
  auto got = call(chain.context(), "veko_getBlockByNumber", {"0"});
  ASSERT_TRUE(got.has_value());
  ordered_json block = compact(*got);
  std::vector<std::string> keys = kHeaderKeys;
  keys.insert(keys.end(), {"tx_count", "transactions"});
  EXPECT_EQ(keys_of(block), keys);
  EXPECT_EQ(block["block_hash"], kGenesisHash);
  // The genesis parent hash is 128 zero hex digits.
  EXPECT_EQ(block["parent_hash"], std::string(128, '0'));
  EXPECT_EQ(block["height"], 0);
  EXPECT_EQ(block["timestamp"], 1792533600);
  EXPECT_EQ(block["proposer"], kGenesisProposer);
  EXPECT_EQ(block["tx_count"], 1);
  const ordered_json& cb = block["transactions"][0];
  EXPECT_EQ(keys_of(cb), (std::vector<std::string>{"tx_id", "is_coinbase", "inputs_count", "outputs"}));
  EXPECT_EQ(cb["is_coinbase"], true);
  EXPECT_EQ(cb["outputs"][0].dump(),
            fmt::format(R"({{"recipient":"{}","amount":0,"formatted":"0.00"}})", kGenesisProposer));
}

TEST(ChainQueries, BlockObjectsByHeightAndHash) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  const Block& top = chain.blocks[testing::kFixtureTip];
  const std::string hash = top.hash().to_hex();

  auto by_number = call(ctx, "veko_getBlockByNumber", {"0x67"});  // 103
  // The uppercase "0X" prefix is accepted for hashes.
  auto by_hash = call(ctx, "veko_getBlockByHash", {"0X" + hash});
  ASSERT_TRUE(by_number.has_value());
  ASSERT_TRUE(by_hash.has_value());
  // The same block fetched by height and by hash gives identical text.
  EXPECT_EQ(*by_number, *by_hash);
  // The coinbase pays more than 2^64 Brenmar: the number is written exactly, then as VEKO text.
  const u128 subsidy = top.coinbase().outputs()[0].amount.brenmar;
  // Makes sure the case really covers an amount above 64 bits.
  ASSERT_GT(subsidy, u128{UINT64_MAX});
  EXPECT_NE(by_number->find(fmt::format(R"("amount":{},"formatted":"{}")", format_u128(subsidy), Amount(subsidy))),
            std::string::npos);
  // Plain parse, not compact: a number wider than 64 bits would not survive the round trip to
  // identical text.
  ordered_json block = ordered_json::parse(*by_number);
  EXPECT_EQ(block["block_hash"], hash);
  EXPECT_EQ(block["tx_count"], 3);
  // In this fixture each block's view is its height plus one.
  EXPECT_EQ(block["view"], testing::kFixtureTip + 1);
  const std::vector<bool> coinbase_flags{block["transactions"][0]["is_coinbase"], block["transactions"][1]["is_coinbase"],
                                         block["transactions"][2]["is_coinbase"]};
  EXPECT_EQ(coinbase_flags, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(block["transactions"][1]["inputs_count"], 1);

  // The flag: absent, "1" and "true" give objects; anything else gives quoted ids.
  std::string ids;
  // Builds the quoted hex ids separated by commas, as the server lists them without objects.
  for (const Transaction& tx : top.transactions()) ids += (ids.empty() ? "\"" : ",\"") + tx_id(tx).to_hex() + "\"";
  // Case matters: "TRUE" counts as false, like "yes".
  for (std::string flag : {"false", "0", "TRUE", "yes"}) {
    SCOPED_TRACE(flag);
    auto got = call(ctx, "veko_getBlockByNumber", {"103", flag});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ends_with(R"("tx_count":3,"transactions":[)" + ids + "]}"));
    EXPECT_EQ(call(ctx, "veko_getBlockByHash", {hash, flag}), got);
  }
  // "true" gives the same text as leaving the flag out.
  EXPECT_EQ(call(ctx, "veko_getBlockByNumber", {"103", "true"}), by_number);
}

TEST(ChainQueries, PrunedMissingAndAbsentBlocks) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  // The fixture's block 1 keeps its header, but its body is pruned.
  const BlockHeader& pruned = chain.blocks[testing::kFixturePrunedHeight].header();

  auto got = call(ctx, "veko_getBlockByNumber", {"1"});
  ASSERT_TRUE(got.has_value());
  ordered_json object = compact(*got);
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"pruned", "height", "header", "message"}));
  EXPECT_EQ(object["pruned"], true);
  EXPECT_EQ(object["height"], 1);
  EXPECT_EQ(keys_of(object["header"]), kHeaderKeys);
  EXPECT_EQ(object["header"]["block_hash"], pruned.hash().to_hex());
  EXPECT_EQ(object["header"]["height"], 1);
  // Compared exactly, which works because compact kept the accented characters unescaped.
  EXPECT_EQ(object["message"],
            "Cuerpo de transacciones podado tras ventana de retención de 31 días. Cabecera criptográfica preservada "
            "permanentemente.");

  const std::string null = "null";
  // The header exists, yet lookup by hash has no fallback, so the result is null.
  EXPECT_EQ(call(ctx, "veko_getBlockByHash", {pruned.hash().to_hex()}), null);  // no header fallback by hash
  // One above the fixture tip of 103.
  EXPECT_EQ(call(ctx, "veko_getBlockByNumber", {"104"}), null);
  // Height 60 has no index file in the fixture, so it reads as null and not as pruned.
  EXPECT_EQ(call(ctx, "veko_getBlockByNumber", {"60"}), null);  // no index
  EXPECT_EQ(call(ctx, "veko_getBlockByHash", {std::string(128, 'a')}), null);
}

TEST(ChainQueries, ParameterErrors) {
  const RpcContext ctx = shared_rpc_chain().context();
  struct Case {
    std::string_view method;
    std::vector<std::string> params;
    std::string_view message;
  };
  const Case cases[] = {
      {"veko_getBlockByHash", {}, "Invalid params: Se requiere block hash (param[0])"},
      {"veko_getBlockByHash", {"0x1234"}, "Invalid params: Hash512 inválido"},
      {"veko_getBlockByNumber", {}, "Invalid params: Se requiere altura de bloque (param[0])"},
      {"veko_getBlockByNumber", {"-5"}, "Invalid params: Altura decimal inválida"},
      {"veko_getBlockByNumber", {"0x"}, "Invalid params: Altura hex inválida"},
      {"veko_getBlockByNumber", {"18446744073709551616"},
       "Invalid params: Altura decimal inválida: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = call(ctx, std::string(c.method), c.params);
    ASSERT_FALSE(got.has_value());
    // -32602 is the JSON-RPC invalid-params code; the message carries the "Invalid params: "
    // prefix before the handler's detail.
    EXPECT_EQ(got.error(), (RpcError{-32602, std::string(c.message)}));
  }
}

TEST(ChainQueries, LatestBlocksHighestFirstSkippingHoles) {
  const RpcContext ctx = shared_rpc_chain().context();
  // Checks each listed block for string ids and for a tx_count matching the list length, then
  // collects the heights in response order.
  auto heights = [&](std::vector<std::string> params) {
    std::vector<std::uint64_t> out;
    auto got = call(ctx, "veko_getLatestBlocks", std::move(params));
    EXPECT_TRUE(got.has_value());
    if (!got) return out;
    for (const auto& b : ordered_json::parse(*got)) {
      EXPECT_EQ(b["transactions"].size(), b["tx_count"].get<std::size_t>());
      EXPECT_TRUE(b["transactions"][0].is_string());
      out.push_back(b["height"]);
    }
    return out;
  };
  // 1000 is capped at 50: heights 103 down to 54, without 60 (no index file).
  std::vector<std::uint64_t> want;
  // Stops at 54 because the cap is 50 and 103 - 49 = 54; height 60 is expected to be missing, so
  // 49 heights remain.
  for (std::uint64_t h = 103; h >= 54; --h) {
    if (h != testing::kFixtureUnindexedHeight) want.push_back(h);
  }
  EXPECT_EQ(heights({"1000"}), want);
  // A leading '+' is accepted by the count parser.
  EXPECT_EQ(heights({"+3"}), (std::vector<std::uint64_t>{103, 102, 101}));
  // The default count of 10 keeps the first ten heights, 103 down to 94, where no hole falls.
  want.resize(10);
  // Each of these parses as nothing and falls back to 10 with no error.
  for (std::string odd : {"-3", "2.5", "", " 4", "18446744073709551616"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(heights({odd}), want);
  }
  EXPECT_EQ(heights({}), want);

  // A count of 0 touches no cell: this context has none.
  RpcContext bare;
  EXPECT_EQ(call(bare, "veko_getLatestBlocks", {"0"}), std::string("[]"));
}

TEST(ChainQueries, LatestBlocksNearTheBottomOfTheChain) {
  // A directory whose chain.meta is missing: tip 0, the range is height 0 alone.
  namespace fs = std::filesystem;
  const auto& chain = shared_rpc_chain();
  // Works on a copy so the shared fixture keeps its chain.meta.
  fs::path copy = chain.dir.string() + "-nometa";
  fs::remove_all(copy);
  fs::copy(chain.dir, copy, fs::copy_options::recursive);
  // Without chain.meta the height reads 0, while the last-pruned marker of 1 stays in place.
  fs::remove(copy / "meta" / "chain.meta");
  RpcContext ctx = chain.context();
  // Only storage is swapped; the other cells still come from the shared fixture.
  ctx.storage = make_shared_cell<Storage>(Storage::open(copy).value());
  EXPECT_EQ(call(ctx, "veko_blockNumber"), std::string("0"));
  auto got = call(ctx, "veko_getLatestBlocks");
  ASSERT_TRUE(got.has_value());
  auto blocks = ordered_json::parse(*got);
  ASSERT_EQ(blocks.size(), 1u);
  // With tip 0 the range is height 0 alone, which is genesis.
  EXPECT_EQ(blocks[0]["block_hash"], kGenesisHash);
  // The marker (1) is above the chain height (0): nothing is subtracted.
  auto status = call(ctx, "veko_getPruningStatus");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"("current_height":0,"last_pruned_height":1,"retained_blocks":0,)"), std::string::npos);
  fs::remove_all(copy);
}

TEST(ChainQueries, HeightPruningStatusAndNetworkSummary) {
  const auto& chain = shared_rpc_chain();
  RpcContext ctx = chain.context();
  EXPECT_EQ(call(ctx, "veko_blockNumber"), std::string("103"));
  EXPECT_EQ(call(ctx, "veko_chainId"), std::string(R"("veko-mainnet-1")"));

  struct Case {
    std::string_view name;
    PruningConfig pruning;
    std::string_view head;  // pruning_enabled .. retention_blocks
  };
  const Case cases[] = {
      {"daemon", PruningConfig::daemon_default(),
       R"("pruning_enabled":true,"is_archival":false,"retention_days":31,"retention_blocks":669600)"},
      {"pruning, 2 days and a bit", {2 * 21'600 + 21'599, 900, PruningMode::kPruning},
       R"("pruning_enabled":true,"is_archival":false,"retention_days":2,"retention_blocks":64799)"},
      {"archival", {5, 900, PruningMode::kArchival},
       R"("pruning_enabled":false,"is_archival":true,"retention_days":0,"retention_blocks":5)"},
      {"unset", {5, 900, PruningMode::kUnset},
       R"("pruning_enabled":true,"is_archival":false,"retention_days":31,"retention_blocks":669600)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.pruning = c.pruning;
    // Storage stays the same across cases, so the height part of the text does not change.
    EXPECT_EQ(call(ctx, "veko_getPruningStatus"),
              fmt::format(R"({{{},"current_height":103,"last_pruned_height":1,"retained_blocks":102,)"
                          R"("headers_permanently_preserved":true}})",
                          c.head));
  }

  {
    // The scope releases the mempool lock before getNetworkInfo takes the same cell.
    auto pool = ctx.mempool->lock();
    ASSERT_TRUE(pool.has_value());
    // Puts one transaction in the pool so mempool_size reads 1.
    ASSERT_TRUE((*pool)->insert(*chain.spare, chain.state, 103, 1).has_value());
  }
  EXPECT_EQ(call(ctx, "veko_getNetworkInfo"),
            std::string(R"({"chain_id":"veko-mainnet-1","block_height":103,"mempool_size":1,)"
                        R"("total_bonded_stake":10000000000000000000000,"candidates_count":1,"committee_size":1,"epoch":0,)"
                        R"("crypto_signature":"ML-DSA-87 + Falcon-1024","hash_algo":"BLAKE3-512","consensus":"2-Chain HotStuff BFT"})"));
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

// The calls that load many blocks take the storage cell once per block, so the consensus worker's
// commit, which needs the same cell, waits for one block load at most, never for the whole scan.
TEST(StorageHolds, ScansTakeTheStorageCellPerBlock) {
  const auto& chain = testing::shared_rpc_chain();
  const RpcContext ctx = chain.context();
  struct Case {
    std::string_view name;
    std::string method;
    std::vector<std::string> params;
    std::uint64_t at_least;  // blocks the call loads
  };
  const Case cases[] = {
      {"history of the payee, heights 103 down to 2", "veko_getAccountHistory", {chain.payee.to_hex()}, 102},
      {"the 50 latest blocks", "veko_getLatestBlocks", {"50"}, 50},
      {"a light proof of an unknown id, tip down to 0", "veko_getLightProof", {std::string(128, 'e')}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // locks_taken is a running count on the cell, so only the difference over one call is
    // compared.
    const std::uint64_t before = ctx.storage->locks_taken();
    (void)testing::call(ctx, c.method, c.params);
    // A lower bound: each loaded block costs at least one lock, and the tip read or other work may
    // add more.
    EXPECT_GE(ctx.storage->locks_taken() - before, c.at_least);
  }
}

}  // namespace
}  // namespace veko
