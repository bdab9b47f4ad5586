#include "network/message/gossip_id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "network/message/message_fixtures.hpp"

namespace veko {
namespace {

using Msg = NetworkMessage;
using test_support::h512_of;
using test_support::wire_fixtures;

Hash512 id(const NetworkMessage& m) {
  auto got = gossip_id(m);
  EXPECT_TRUE(got.has_value());
  return got.value_or(Hash512{});
}

// A copy that differs from an item anywhere is an item of its own, whatever its kind: the copies an
// attacker makes of a real item (the same tx_id under a junk signature, the same header over other
// short ids or transactions, a forged certificate, a timeout vote with another high view) must
// never take the real item's identifier.
TEST(GossipId, ACopyThatDiffersAnywhereIsAnItemOfItsOwn) {
  const auto& f = wire_fixtures();
  const Hash512 v1 = h512_of("v1"), v2 = h512_of("v2"), bh = h512_of("b");

  std::vector<TxInput> inputs = f.tx.inputs();
  inputs[0].signature.assign(50, 0x77);
  auto resigned = Transaction::create(f.tx.version(), inputs, f.tx.outputs(), f.tx.lock_time(), f.tx.excess_signature());
  ASSERT_TRUE(resigned.has_value()) << resigned.error().message();
  ASSERT_EQ(tx_id(*resigned), tx_id(f.tx));
  // The block of the fixture's header and transactions, one of them with that junk signature: the
  // same hash, the same Merkle root.
  auto junk_block = Block::create(f.block.header(), {f.block.coinbase(), *resigned});
  ASSERT_TRUE(junk_block.has_value()) << junk_block.error().message();
  ASSERT_EQ(junk_block->hash(), f.block.hash());

  auto header = std::make_shared<const BlockHeader>(f.block.header());
  auto coinbase = std::make_shared<const Transaction>(f.coinbase);
  const NetworkMessage full = Msg::GossipBlock{std::make_shared<const Block>(f.block)};
  const NetworkMessage compact = Msg::GossipCompactBlock{header, coinbase, {}};

  struct Pair {
    const char* name;
    NetworkMessage a, b;
  };
  const Pair pairs[] = {
      {"transaction with a junk signature, same tx_id", Msg::GossipTx{f.tx}, Msg::GossipTx{*resigned}},
      {"block with a junk signature inside, same hash", full,
       Msg::GossipBlock{std::make_shared<const Block>(*junk_block)}},
      {"compact block with made-up short ids, same header", compact,
       Msg::GossipCompactBlock{header, coinbase, {ShortTxId{}}}},
      {"timeout certificates of one view, different signers",
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1}}}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v2, 6, {2}}, {v1, 5, {1}}}}}},
      {"timeout certificates of one view, one signature byte apart",
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1, 2}}}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1, 3}}}}}},
      {"vote signature bytes", Msg::GossipVote{Vote{bh, 3, 2, v1, {1, 2, 3}}},
       Msg::GossipVote{Vote{bh, 3, 2, v1, {1, 2, 4}}}},
      {"vote voter", Msg::GossipVote{Vote{bh, 3, 2, v1, {1}}}, Msg::GossipVote{Vote{bh, 3, 2, v2, {1}}}},
      {"vote height", Msg::GossipVote{Vote{bh, 3, 2, v1, {1}}}, Msg::GossipVote{Vote{bh, 3, 4, v1, {1}}}},
      {"timeout vote high view", Msg::GossipTimeoutVote{TimeoutVote{3, v1, 1, {9}}},
       Msg::GossipTimeoutVote{TimeoutVote{3, v1, 2, {9}}}},
      {"certificate signatures", Msg::GossipQc{QuorumCertificate{{{v1, {1}}}, bh, 3, 2}},
       Msg::GossipQc{QuorumCertificate{{{v1, {1}}, {v2, {2}}}, bh, 3, 2}}},
      {"list member with a junk signature", Msg::GossipCrList{{f.tx}}, Msg::GossipCrList{{*resigned}}},
      {"list order", Msg::GossipCrList{{f.tx, f.coinbase}}, Msg::GossipCrList{{f.coinbase, f.tx}}},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_NE(id(p.a), id(p.b));
  }

  // Identifiers of different kinds never meet, even over the same data.
  std::set<Hash512> distinct = {id(Msg::GossipCrList{{f.coinbase}}), id(Msg::GossipTx{f.coinbase}),
                                id(Msg::GossipTimeoutCert{TimeoutCertificate{0, {}}}), id(compact), id(full)};
  EXPECT_EQ(distinct.size(), 5u);
}

// The identifier is the tagged hash of the type byte and the message's encoding: computed here from
// the codec's bytes, not from the identifier code (the wire goldens carry values an independent
// script computed).
TEST(GossipId, IsTheDigestOfTheTypeAndTheEncoding) {
  const auto& f = wire_fixtures();
  const NetworkMessage messages[] = {
      Msg::GossipTimeoutCert{TimeoutCertificate{9, {{h512_of("v1"), 3, Bytes(70, 1)}, {h512_of("v2"), 4, {2}}}}},
      Msg::GossipCrList{{f.tx, f.coinbase, f.tx}},  // hashed transaction by transaction
      Msg::GossipTx{f.tx},
  };
  for (const NetworkMessage& m : messages) {
    SCOPED_TRACE(int(message_type(m)));
    Bytes input{message_type(m)};
    const Bytes encoding = network_message_encode(m);
    input.insert(input.end(), encoding.begin(), encoding.end());
    EXPECT_EQ(id(m), hash512_tagged("VEKO-GOSSIP-ID-V2", input));
  }
}

TEST(GossipId, OnlyGossipKindsHaveOne) {
  const std::set<std::size_t> gossip = {4, 5, 6, 7, 8, 9, 16, 17};
  for (const auto& [name, msg] : test_support::golden_messages()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gossip_id(msg).has_value(), gossip.contains(msg.index()));
  }
}

// Bytes the decoder ignores do not make a new gossip item: the identifier comes from the decoded
// value, so padding a vote cannot slip a repeat past the seen-cache.
TEST(GossipId, PaddingDoesNotChangeTheIdentifier) {
  const NetworkMessage vote = Msg::GossipVote{Vote{h512_of("b"), 3, 2, h512_of("v1"), {1, 2, 3}}};
  Bytes padded = network_message_encode(vote);
  padded.insert(padded.end(), {0, 0, 0});
  auto back = network_message_decode(0x12, padded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(gossip_id(*back), gossip_id(vote));
  EXPECT_EQ(network_message_encode(*back), network_message_encode(vote));
}

}  // namespace
}  // namespace veko
