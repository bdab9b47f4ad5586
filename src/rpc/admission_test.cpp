// The batched admission: submissions answer as a lone admission does, a batch takes the cells once,
// gossip never waits, and what is queued at stop() is still admitted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "rpc/admission.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/rpc_testutil.hpp"

namespace veko {
namespace {

using testing::call;
using testing::shared_rpc_chain;

const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 1}, 9001);

struct Seen {
  std::mutex mu;
  std::vector<Transaction> broadcast;
  std::vector<std::string> refused;  // "id: error"
  std::size_t useful = 0;            // gossip admitted
  std::vector<Transaction> relayed;  // gossip admitted, to pass on
  std::size_t junk = 0;              // gossip refused for its signatures
};

struct Fixture {
  RpcContext ctx = shared_rpc_chain().context();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<TxAdmission> admission;

  explicit Fixture(std::size_t gossip_byte_limit = TxAdmission::kGossipByteLimit) {
    ctx.broadcast_tx = std::make_shared<const BroadcastTx>([s = seen](Transaction tx) {
      std::lock_guard lock(s->mu);
      s->broadcast.push_back(std::move(tx));
    });
    AdmissionCells cells{ctx.storage, ctx.utxo, ctx.mempool, ctx.signature_cache};
    cells.relay = [s = seen](const std::optional<SocketAddr>& source, const std::shared_ptr<const Transaction>& tx) {
      std::lock_guard lock(s->mu);
      if (!source) {
        s->broadcast.push_back(*tx);
        return true;
      }
      EXPECT_EQ(source->v4_octets(), kPeer.v4_octets());
      ++s->useful;
      s->relayed.push_back(*tx);
      return true;
    };
    cells.refused = [s = seen](std::span<const TxRefusal> refusals) {
      std::lock_guard lock(s->mu);
      for (const TxRefusal& r : refusals) {
        EXPECT_EQ(r.sender.v4_octets(), kPeer.v4_octets());
        s->refused.push_back(fmt::format("{}: {}", r.id, r.error));
        if (r.error.is_bad_signature()) ++s->junk;
      }
    };
    admission = std::make_shared<TxAdmission>(std::move(cells), gossip_byte_limit);
    ctx.admission = admission;
  }
};

// The same answers, broadcast and pool as the lone admission, with and without the queue.
TEST(TxAdmission, SubmissionsAnswerAsALoneAdmission) {
  const auto& chain = shared_rpc_chain();
  const std::string hex = hex_encode(chain.spare->to_bytes());
  const std::string id = tx_id(*chain.spare).to_hex();
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "queued" : "queue not running: admitted alone");
    Fixture f;
    if (started) f.admission->start();
    EXPECT_EQ(call(f.ctx, "veko_sendRawTransaction", {hex}), "\"" + id + "\"");
    EXPECT_EQ(call(f.ctx, "veko_sendRawTransaction", {hex}),
              std::unexpected(RpcError{-32603, "Internal error: Mempool rechazada: La transacción ya existe en mempool: " + id}));
    ASSERT_EQ(f.seen->broadcast.size(), 1u);
    EXPECT_EQ(f.seen->broadcast[0], *chain.spare);
    EXPECT_TRUE(f.ctx.mempool->lock().value()->contains(tx_id(*chain.spare)));
    EXPECT_EQ(f.admission->admitted(), started ? 1u : 0u);
    f.admission->stop();
  }
}

// A submission served by the server joins the queue and comes back pending at once, while the
// batch it waits for cannot even start (the UTXO cell is held): no thread waits for it, and the
// outcome arrives when the batch is admitted.
TEST(TxAdmission, AServedSubmissionWaitsWithoutAThread) {
  const auto& chain = shared_rpc_chain();
  Fixture f;
  f.admission->start();
  RpcRequest request{"veko_sendRawTransaction", {hex_encode(chain.spare->to_bytes())}, 7};
  std::optional<PendingResponse> pending;
  {
    auto held = f.ctx.utxo->lock();
    ASSERT_TRUE(held.has_value());
    auto routed = dispatch_rpc_call(request, f.ctx);
    ASSERT_TRUE(routed.has_value());
    ASSERT_TRUE(std::holds_alternative<PendingResponse>(*routed));
    pending.emplace(std::move(std::get<PendingResponse>(*routed)));
    EXPECT_FALSE(pending->outcome.try_recv().has_value());
  }
  f.admission->stop();  // admits what is queued
  EXPECT_EQ(pending->id, 7u);
  auto outcome = pending->outcome.try_recv();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, "\"" + tx_id(*chain.spare).to_hex() + "\"");
}

// Transactions that queue while the UTXO cell is held are admitted together: the cell is taken once
// per batch, not once per transaction. The gossip refused (all copies but the first) is reported
// with its peer, never broadcast nor relayed.
TEST(TxAdmission, ABatchTakesTheCellsOnce) {
  const auto& chain = shared_rpc_chain();
  Fixture f;
  f.admission->start();
  constexpr std::size_t kCopies = 200;
  const std::uint64_t locks_before = f.ctx.utxo->locks_taken();
  {
    auto held = f.ctx.utxo->lock();
    ASSERT_TRUE(held.has_value());
    for (std::size_t i = 0; i < kCopies; ++i) {
      ASSERT_TRUE(f.admission->offer(*chain.spare, kPeer.with_port(static_cast<std::uint16_t>(9001 + i % 4)), 1'800'000'000));
    }
  }
  f.admission->stop();  // admits what is queued, then the thread ends
  // Ours, and at most two batches, each taking the cell for its look-ups and then for its admission.
  EXPECT_LE(f.ctx.utxo->locks_taken() - locks_before, 1u + 2u * 2u);
  EXPECT_LE(f.admission->batches(), 2u);
  EXPECT_EQ(f.admission->admitted(), 1u);
  EXPECT_TRUE(f.seen->broadcast.empty());
  EXPECT_EQ(f.seen->relayed.size(), 1u);  // the copy admitted alone goes on
  ASSERT_EQ(f.seen->refused.size(), kCopies - 1);
  EXPECT_EQ(f.seen->refused[0], fmt::format("{0}: La transacción ya existe en mempool: {0}", tx_id(*chain.spare)));
}

// Gossip the pool takes is its sender's useful work; gossip refused for a signature that is missing
// or does not verify is its sender's junk, and costs no signature hash past its first bad input;
// gossip naming outputs nobody has is neither (a parent not yet committed looks the same) and costs
// none at all.
TEST(TxAdmission, GossipVerdicts) {
  const auto& chain = shared_rpc_chain();
  Fixture f;
  f.admission->start();
  auto with_inputs = [&](const std::function<void(std::vector<TxInput>&)>& edit) {
    std::vector<TxInput> ins = chain.spare->inputs();
    edit(ins);
    return Transaction::create(chain.spare->version(), std::move(ins), chain.spare->outputs(), chain.spare->lock_time(),
                               std::nullopt)
        .value();
  };
  const Transaction bad_signature = with_inputs([](auto& ins) { ins[0].signature.back() ^= 1; });
  const Transaction unsigned_copy = with_inputs([](auto& ins) { ins[0].signature.clear(); });
  const Transaction orphan = with_inputs([](auto& ins) { ins[0].prev_tx_id = hash512("nadie"); });
  const std::uint64_t verified_before = input_signature_verifications();
  for (const Transaction& tx : {bad_signature, unsigned_copy, orphan}) ASSERT_TRUE(f.admission->offer(tx, kPeer, 0));
  f.admission->stop();
  // The bad signature's alone: before the cells, and again under them (a failure is not remembered).
  EXPECT_EQ(input_signature_verifications() - verified_before, 2u);
  EXPECT_FALSE(orphan.input_digests_ready());
  std::lock_guard lock(f.seen->mu);
  EXPECT_EQ(f.seen->junk, 2u);
  EXPECT_EQ(f.seen->refused.size(), 3u);
  EXPECT_EQ(f.seen->useful, 0u);
  EXPECT_TRUE(f.seen->relayed.empty());  // refused gossip goes no further

  Fixture g;
  g.admission->start();
  ASSERT_TRUE(g.admission->offer(*chain.spare, kPeer, 0));
  g.admission->stop();
  std::lock_guard held(g.seen->mu);
  EXPECT_EQ(g.seen->useful, 1u);
  EXPECT_EQ(g.seen->junk, 0u);
  EXPECT_TRUE(g.seen->broadcast.empty());  // no submission: relayed as gossip, past its sender
  ASSERT_EQ(g.seen->relayed.size(), 1u);
  EXPECT_EQ(g.seen->relayed[0], *chain.spare);
}

// A held cell stalls the admission thread; offers still return at once, and past a sender's share
// or the gossip limit they drop. A submission finding the admission stopped gets its transaction back untouched.
TEST(TxAdmission, GossipNeverWaitsAndAStoppedQueueHandsSubmissionsBack) {
  const auto& chain = shared_rpc_chain();
  Fixture f;
  f.admission->start();
  std::size_t taken = 0;
  std::size_t dropped = 0;
  {
    auto held = f.ctx.mempool->lock();
    ASSERT_TRUE(held.has_value());
    // One sender: its share waiting, and at most the batch the stalled thread took out besides.
    while (f.admission->offer(*chain.spare, kPeer, 0)) ++taken;
    EXPECT_GE(taken, TxAdmission::kGossipPerSender);
    EXPECT_LE(taken, 2 * TxAdmission::kGossipPerSender);
    for (std::size_t i = 0; i < TxAdmission::kGossipLimit + TxAdmission::kMaxBatch + 100; ++i) {
      const SocketAddr sender = kPeer.with_port(static_cast<std::uint16_t>(10'000 + i % 200));
      (f.admission->offer(*chain.spare, sender, 0) ? taken : dropped) += 1;
    }
  }
  EXPECT_GE(dropped, 100u);
  EXPECT_LE(taken, TxAdmission::kGossipLimit + TxAdmission::kMaxBatch);
  f.admission->stop();
  EXPECT_FALSE(f.admission->offer(*chain.spare, kPeer, 0));
  Transaction tx = *chain.spare;
  EXPECT_FALSE(f.admission->submit(tx, 0).has_value());
  EXPECT_EQ(tx, *chain.spare);
}

// Gossip counts against the byte limit from its offer until its batch is admitted: with the thread
// stalled, whatever it already took still counts, and the room comes back once the batch is done.
TEST(TxAdmission, GossipBytesCountUntilTheirBatchIsAdmitted) {
  const auto& chain = shared_rpc_chain();
  Fixture f(3 * chain.spare->encoded_len());
  f.admission->start();
  {
    auto held = f.ctx.mempool->lock();
    ASSERT_TRUE(held.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.admission->offer(*chain.spare, kPeer, 0)) << i;
    EXPECT_FALSE(f.admission->offer(*chain.spare, kPeer, 0));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool room = false;
  while (!room && std::chrono::steady_clock::now() < deadline) {
    room = f.admission->offer(*chain.spare, kPeer, 0);
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(room);
  f.admission->stop();
}

}  // namespace
}  // namespace veko
