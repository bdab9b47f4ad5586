/*
 * Builds the test inputs for the wire codec. It decodes the single record of the ledger golden
 * file into a transaction, a coinbase and a block, and keeps their raw bytes beside them, caching
 * all of it in a function-local static. From those values, plus fixed hashes and byte patterns, it
 * assembles one named message per golden case. A malformed fixture aborts the process instead of
 * failing a test, and golden_messages builds a fresh map on every call.
 */
#include "network/message/message_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/hex.hpp"
#include "common/testing/kv_records.hpp"
#include "consensus-types/block_records.hpp"

namespace veko::test_support {

namespace {

// Aborting lets every caller treat the fixture text as well formed without checking a result.
Bytes unhex_or_die(const std::string& text) {
  auto b = hex_decode(text);
  if (!b) std::abort();
  return *b;
}

WireFixtures load() {
  auto records = read_kv_records("testdata/tx/digest_golden.txt");
  // The golden file must hold exactly one record; any other count aborts.
  if (records.size() != 1) std::abort();
  const KvRecord& r = records[0];
  Bytes tx_wire = unhex_or_die(r.at("tx_wire"));
  Bytes cb_wire = unhex_or_die(r.at("coinbase_wire"));
  Bytes block_record = unhex_or_die(r.at("block_record"));
  auto tx = decode_transaction(tx_wire);
  auto cb = decode_transaction(cb_wire);
  auto block = decode_block(block_record);
  if (!tx || !cb || !block) std::abort();
  // The raw wire bytes stay beside the decoded values so tests can compare a re-encoding with them
  // byte for byte.
  return WireFixtures{std::move(tx->first), std::move(cb->first), std::move(*block),
                      std::move(tx_wire),   std::move(cb_wire),   std::move(block_record)};
}

}  // namespace

const WireFixtures& wire_fixtures() {
  // The file is read and decoded only on the first call, and every later call returns the same
  // object.
  static const WireFixtures f = load();
  return f;
}

std::map<std::string, NetworkMessage> golden_messages() {
  using Msg = NetworkMessage;
  const WireFixtures& f = wire_fixtures();
  const Hash512 v1 = h512_of("v1"), v2 = h512_of("v2"), bh = h512_of("bloque");
  // Counting patterns, 0 to 31 here and 0 to 99 below, make every byte position distinguishable in
  // a payload.
  const Bytes nonce = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  const Bytes snapshot = [] {
    Bytes b(100);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  ShortTxId first{}, second{};
  const Hash512 tid = tx_id(f.tx);
  // The first short id is the leading 16 bytes of the fixture transaction's id; the second is the
  // pattern 0 to 15.
  std::copy_n(tid.bytes.begin(), 16, first.begin());
  for (std::size_t i = 0; i < 16; ++i) second[i] = static_cast<std::uint8_t>(i);

  QuorumCertificate qc;
  qc.block_hash = h512_of("parent");
  qc.view = 8;
  qc.height = 6;
  // The second signature is empty, covering a zero-length variable field.
  qc.signatures = {{v1, to_bytes("sig-one")}, {v2, {}}};

  std::map<std::string, NetworkMessage> m;
  m.emplace("handshake", Msg::Handshake{1, 9000, h512_of("genesis"), 0x0102030405060708});
  m.emplace("handshake_ack", Msg::HandshakeAck{true, "génesis distinto"});
  m.emplace("ping", Msg::Ping{42});
  m.emplace("pong", Msg::Pong{0xFFFFFFFFFFFFFFFF});
  m.emplace("gossip_tx", Msg::GossipTx{f.tx});
  m.emplace("gossip_block", Msg::GossipBlock{std::make_shared<const Block>(f.block)});
  m.emplace("gossip_vote", Msg::GossipVote{Vote{bh, 9, 7, v1, to_bytes("firmafirmafirma")}});
  m.emplace("gossip_qc", Msg::GossipQc{qc});
  m.emplace("gossip_cr_list", Msg::GossipCrList{{f.coinbase, f.tx}});
  // The two GossipCrList entries are why the map holds 23 records for 22 kinds; this one covers a
  // count of zero.
  m.emplace("gossip_cr_list_empty", Msg::GossipCrList{});
  m.emplace("gossip_compact_block",
            Msg::GossipCompactBlock{std::make_shared<const BlockHeader>(f.block.header()),
                                    std::make_shared<const Transaction>(f.coinbase), {first, second}});
  m.emplace("get_blocks", Msg::GetBlocks{100, 50});
  m.emplace("blocks_response", Msg::BlocksResponse{{f.block}});
  m.emplace("get_peers", Msg::GetPeers{});
  m.emplace("peers_list", Msg::PeersList{{"127.0.0.1:9000", "abcdefghijklmnop.onion:9000", "[::1]:9001"}});
  // 0xFFFFFFFF checks that the largest u32 index survives the round trip.
  m.emplace("get_block_txs", Msg::GetBlockTxs{bh, {1, 0xFFFFFFFF}});
  // The indexes are deliberately out of order (1, then 0), so the codec must keep the given order.
  m.emplace("block_txs_response", Msg::BlockTxsResponse{bh, {{1, std::make_shared<const Transaction>(f.tx)}, {0, std::make_shared<const Transaction>(f.coinbase)}}});
  m.emplace("gossip_timeout_vote", Msg::GossipTimeoutVote{TimeoutVote{11, v1, 9, to_bytes("timeout-sig")}});
  m.emplace("gossip_timeout_cert",
            Msg::GossipTimeoutCert{TimeoutCertificate{7, {{v1, 5, to_bytes("a")}, {v2, 6, {}}}}});
  m.emplace("get_state_snapshot", Msg::GetStateSnapshot{});
  m.emplace("state_snapshot_response", Msg::StateSnapshotResponse{12, h512_of("state"), snapshot});
  m.emplace("handshake_challenge", Msg::HandshakeChallenge{nonce});
  m.emplace("handshake_challenge_response",
            Msg::HandshakeChallengeResponse{Bytes(10, 's'), Bytes(7, 3), Bytes(v2.bytes.begin(), v2.bytes.end())});
  return m;
}

}  // namespace veko::test_support
