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

// A transaction's identifier does not cover signatures or keys: two copies that differ only there
// are one gossip item, and the identifier is tx_id itself.
TEST(GossipId, TransactionIsItsTxId) {
  const Transaction& tx = wire_fixtures().tx;
  EXPECT_EQ(id(Msg::GossipTx{tx}), tx_id(tx));

  std::vector<TxInput> inputs = tx.inputs();
  inputs[0].signature.assign(50, 0x77);
  inputs[1].public_key = Bytes(24, 0x01);
  auto resigned = Transaction::create(tx.version(), inputs, tx.outputs(), tx.lock_time(), tx.excess_signature());
  ASSERT_TRUE(resigned.has_value()) << resigned.error().message();
  ASSERT_NE(resigned->to_bytes(), tx.to_bytes());
  EXPECT_EQ(id(Msg::GossipTx{*resigned}), id(Msg::GossipTx{tx}));
}

TEST(GossipId, WhatEachIdentifierCovers) {
  const auto& f = wire_fixtures();
  const Hash512 v1 = h512_of("v1"), v2 = h512_of("v2"), bh = h512_of("b");

  // Block: its hash; the compact block of the same header is a different item.
  const NetworkMessage full = Msg::GossipBlock{std::make_shared<const Block>(f.block)};
  const NetworkMessage compact = Msg::GossipCompactBlock{std::make_shared<const BlockHeader>(f.block.header()),
                                                         std::make_shared<const Transaction>(f.coinbase), {}};
  EXPECT_EQ(id(full), f.block.hash());
  EXPECT_NE(id(compact), id(full));
  // The compact identifier names the header only, not the short ids.
  const NetworkMessage compact_more = Msg::GossipCompactBlock{std::make_shared<const BlockHeader>(f.block.header()),
                                                              std::make_shared<const Transaction>(f.coinbase),
                                                              {ShortTxId{}}};
  EXPECT_EQ(id(compact_more), id(compact));

  struct Pair {
    const char* name;
    NetworkMessage a, b;
    bool same;
  };
  const Pair pairs[] = {
      // A forged certificate for a view must not take the real one's identifier.
      {"timeout certificates of one view, different signers",
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1}}}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v2, 6, {2}}, {v1, 5, {1}}}}}, false},
      {"timeout certificates of one view, one signature byte apart",
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1, 2}}}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1, 3}}}}}, false},
      {"timeout certificates of one view, another high view",
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, {1}}}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 4, {1}}}}}, false},
      {"timeout certificates of views 7 and 8", Msg::GossipTimeoutCert{TimeoutCertificate{7, {}}},
       Msg::GossipTimeoutCert{TimeoutCertificate{8, {}}}, false},
      {"vote signature bytes", Msg::GossipVote{Vote{bh, 3, 2, v1, {1, 2, 3}}},
       Msg::GossipVote{Vote{bh, 3, 2, v1, {1, 2, 4}}}, false},
      {"vote voter", Msg::GossipVote{Vote{bh, 3, 2, v1, {1}}}, Msg::GossipVote{Vote{bh, 3, 2, v2, {1}}}, false},
      {"vote target", Msg::GossipVote{Vote{bh, 3, 2, v1, {1}}}, Msg::GossipVote{Vote{bh, 4, 2, v1, {1}}}, false},
      {"timeout vote signature bytes", Msg::GossipTimeoutVote{TimeoutVote{3, v1, 2, {9}}},
       Msg::GossipTimeoutVote{TimeoutVote{3, v1, 2, {8}}}, false},
      // The timeout vote identifier leaves the high certificate's view out.
      {"timeout vote high view", Msg::GossipTimeoutVote{TimeoutVote{3, v1, 1, {9}}},
       Msg::GossipTimeoutVote{TimeoutVote{3, v1, 2, {9}}}, true},
      {"certificate signatures", Msg::GossipQc{QuorumCertificate{{{v1, {1}}}, bh, 3, 2}},
       Msg::GossipQc{QuorumCertificate{{{v1, {1}}, {v2, {2}}}, bh, 3, 2}}, false},
      {"list order", Msg::GossipCrList{{f.tx, f.coinbase}}, Msg::GossipCrList{{f.coinbase, f.tx}}, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(id(p.a) == id(p.b), p.same);
  }

  // Identifiers of different kinds never meet, even over the same data.
  std::set<Hash512> distinct = {id(Msg::GossipCrList{{f.coinbase}}), id(Msg::GossipTx{f.coinbase}),
                                id(Msg::GossipTimeoutCert{TimeoutCertificate{0, {}}}), id(compact), id(full)};
  EXPECT_EQ(distinct.size(), 5u);
}

// The timeout certificate's identifier is the tagged hash of its wire encoding, as the quorum
// certificate's is of its record: computed here from the codec's bytes, not from the identifier code.
TEST(GossipId, TimeoutCertificateIsItsEncodingsDigest) {
  const NetworkMessage tc =
      Msg::GossipTimeoutCert{TimeoutCertificate{9, {{h512_of("v1"), 3, Bytes(70, 1)}, {h512_of("v2"), 4, {2}}}}};
  EXPECT_EQ(id(tc), hash512_tagged(kTimeoutCertGossipIdTag, network_message_encode(tc)));
  const NetworkMessage empty = Msg::GossipTimeoutCert{TimeoutCertificate{9, {}}};
  EXPECT_EQ(id(empty), hash512_tagged(kTimeoutCertGossipIdTag, network_message_encode(empty)));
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
