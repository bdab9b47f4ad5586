// Transaction submission: decoding, admission, the broadcast callback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "ledger/signature_cache.hpp"
#include "ledger/staking_addresses.hpp"
#include "rpc/rpc_testutil.hpp"

namespace veko {
namespace {

using testing::call;
using testing::shared_rpc_chain;

struct Broadcasts {
  std::vector<Transaction> seen;
};

RpcContext with_broadcast(Broadcasts& sink) {
  RpcContext ctx = shared_rpc_chain().context();
  ctx.broadcast_tx = std::make_shared<const BroadcastTx>([&sink](Transaction tx) { sink.seen.push_back(std::move(tx)); });
  return ctx;
}

TEST(SendRawTransaction, AdmitsOnceAndBroadcastsOncePerAdmission) {
  const auto& chain = shared_rpc_chain();
  Broadcasts sink;
  const RpcContext ctx = with_broadcast(sink);
  const std::string hex = hex_encode(chain.spare->to_bytes());
  const std::string id = tx_id(*chain.spare).to_hex();

  EXPECT_EQ(call(ctx, "veko_sendRawTransaction", {hex}), "\"" + id + "\"");
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0], *chain.spare);
  EXPECT_EQ(call(ctx, "veko_sendRawTransaction", {" 0X" + hex + "\n"}),
            std::unexpected(RpcError{-32603, "Internal error: Mempool rechazada: La transacción ya existe en mempool: " + id}));
  EXPECT_EQ(sink.seen.size(), 1u);
  auto pool = ctx.mempool->lock();
  ASSERT_TRUE(pool.has_value());
  EXPECT_TRUE((*pool)->contains(tx_id(*chain.spare)));
}

// The signatures are checked before the cells are taken for the insert (a submission that meets a
// held mempool cell has done its check already), through the node's cache, where the block carrying
// the transaction finds them.
TEST(SendRawTransaction, VerifiesSignaturesBeforeTakingTheCellsThroughTheNodesCache) {
  const auto& chain = shared_rpc_chain();
  RpcContext ctx = chain.context();
  auto cache = std::make_shared<SignatureCache>();
  ctx.signature_cache.attach(cache);
  const std::string hex = hex_encode(chain.spare->to_bytes());
  const std::uint64_t before = input_signature_verifications();
  std::optional<std::expected<std::string, RpcError>> answer;
  bool verified_while_held = false;
  {
    // The mempool cell: the admission's long hold, which its look-ups (under the UTXO cell alone)
    // do not need.
    std::optional<decltype(ctx.mempool->lock())> held;
    held.emplace(ctx.mempool->lock());
    std::thread submitter([&] { answer = call(ctx, "veko_sendRawTransaction", {hex}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(verified_while_held = input_signature_verifications() > before) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held.reset();  // lets the submission go on
    submitter.join();
  }
  EXPECT_TRUE(verified_while_held);
  EXPECT_EQ(answer, fmt::format("\"{}\"", tx_id(*chain.spare).to_hex()));
  EXPECT_EQ(cache->size(), chain.spare->inputs().size());
  EXPECT_EQ(input_signature_verifications() - before, chain.spare->inputs().size());
}

TEST(SendRawTransaction, PrefixAndBlanksAndNoCallback) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();  // no broadcast callback
  EXPECT_EQ(call(ctx, "veko_sendRawTransaction", {fmt::format("\t0x{} ", hex_encode(chain.spare->to_bytes()))}),
            fmt::format("\"{}\"", tx_id(*chain.spare).to_hex()));
}

// A payment to the staking addresses is judged by the committed staking pool before anything is
// paid: one the staking step would refuse gets its text and goes nowhere; a top-up of the active
// miner is taken.
TEST(SendRawTransaction, AStakingPaymentTheStakingStepWouldRefuseIsRefusedWithItsText) {
  const auto& chain = shared_rpc_chain();
  const OutPoint coins = chain.spare->inputs().front().outpoint();
  const u128 amount = chain.state.find_utxo(coins)->amount().brenmar;
  auto staking_tx = [&](std::vector<TxOutput> outputs) {
    outputs.push_back(testing::pay(chain.miner->address, amount - 2 * kBrenmarPerVeko - kBrenmarPerVeko / 1000));
    return testing::build(chain.state, {{coins, chain.miner}}, std::move(outputs));
  };
  const Transaction unbond_then_top_up = staking_tx({testing::pay(staking_unbond_address(), kBrenmarPerVeko),
                                                     testing::pay(staking_reserve_address(), kBrenmarPerVeko)});
  const Transaction top_up = staking_tx({testing::pay(staking_reserve_address(), 2 * kBrenmarPerVeko)});

  Broadcasts sink;
  const RpcContext ctx = with_broadcast(sink);
  EXPECT_EQ(call(ctx, "veko_sendRawTransaction", {hex_encode(unbond_then_top_up.to_bytes())}),
            std::unexpected(RpcError{-32603, fmt::format("Internal error: Mempool rechazada: El candidato {} ya tiene un "
                                                         "retiro en proceso",
                                                         chain.miner->address)}));
  EXPECT_TRUE(sink.seen.empty());
  EXPECT_EQ(call(ctx, "veko_sendRawTransaction", {hex_encode(top_up.to_bytes())}),
            fmt::format("\"{}\"", tx_id(top_up).to_hex()));
  EXPECT_EQ(sink.seen.size(), 1u);
}

TEST(SendRawTransaction, RefusalsBroadcastNothing) {
  const auto& chain = shared_rpc_chain();
  Broadcasts sink;
  const RpcContext ctx = with_broadcast(sink);
  const std::string hex = hex_encode(chain.spare->to_bytes());
  // Spends the coinbase of height 1, which block 103 already spent.
  const Transaction stale = chain.blocks[testing::kFixtureTip].transactions()[1];

  struct Case {
    std::string_view name;
    std::vector<std::string> params;
    int code;
    std::string prefix;  // the whole message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"no parameter", {}, -32602, "Invalid params: Se requiere transacción serializada en hex"},
      {"trailing 00", {hex + "00"}, -32602, "Invalid params: Transacción inválida: contiene bytes residuales no consumidos"},
      {"4,194,306 characters", {std::string(4'194'306, 'z')}, -32602,
       "Invalid params: Hex inválido: Longitud hexadecimal excede el límite máximo permitido (2 MB)"},
      {"odd length", {hex.substr(1)}, -32602, "Invalid params: Hex inválido: Longitud impar"},
      {"bad digit", {"0x0x" + hex}, -32602, "Invalid params: Hex inválido: Carácter hexadecimal inválido"},
      {"cut short", {hex.substr(0, hex.size() - 2)}, -32602,
       "Invalid params: Transacción inválida: Fallo de codec en almacenamiento: "},
      {"empty", {""}, -32602, "Invalid params: Transacción inválida: Fallo de codec en almacenamiento: "},
      {"already spent", {hex_encode(stale.to_bytes())}, -32603,
       "Internal error: Mempool rechazada: Validación UTXO fallida: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(ctx, "veko_sendRawTransaction", c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    if (c.prefix.ends_with(": ")) {
      EXPECT_TRUE(got.error().message.starts_with(c.prefix)) << got.error().message;
      EXPECT_GT(got.error().message.size(), c.prefix.size());
    } else {
      EXPECT_EQ(got.error().message, c.prefix);
    }
  }
  EXPECT_TRUE(sink.seen.empty());
  // 4,194,304 characters are within the limit: what follows is the decoder's verdict.
  auto at_limit = call(ctx, "veko_sendRawTransaction", {std::string(4'194'304, '0')});
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_TRUE(at_limit.error().message.starts_with("Invalid params: Transacción inválida: ")) << at_limit.error().message;
}

}  // namespace
}  // namespace veko
