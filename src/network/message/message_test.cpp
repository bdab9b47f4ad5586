/*
 * Tests the network message codec against golden payloads, the set of accepted type bytes, a table
 * of malformed payloads with their exact error texts, edge cases that still decode, and round
 * trips. Each test uses network_message_encode, network_message_decode, message_type, encoded_size
 * and gossip_id together, so a change to one of them must keep the others in step. Malformed
 * payloads are built with a small chained builder, so each case spells out the field layout that
 * fails. Several tests compare the number of variant indexes they saw with kNetworkMessageKinds,
 * so any variant left out of a test's list makes that test fail.
 */
#include "network/message/message.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/testing/kv_records.hpp"
#include "consensus-types/block_records.hpp"
#include "network/message/frame.hpp"
#include "network/message/gossip_id.hpp"
#include "network/message/message_fixtures.hpp"

namespace veko {
namespace {

using Msg = NetworkMessage;
using test_support::golden_messages;
using test_support::wire_fixtures;

// "" when the payload decodes, else the error's display text.
std::string decode_text(std::uint8_t type, ByteSpan payload) {
  auto got = network_message_decode(type, payload);
  return got ? std::string() : got.error().message();
}

// Payloads laid out by testdata/network/message_golden.py from the message tables: the encoder writes
// them byte for byte, the decoder reads them back, and the size helper predicts their length.
TEST(MessageGolden, EveryKindMatchesIndependentLayout) {
  // Each record is a map from field name to text. `at` throws on a missing field, which fails the
  // test.
  auto records = test_support::read_kv_records("testdata/network/message_golden.txt");
  auto messages = golden_messages();
  // Equal counts together with the contains check below tie each record to one fixture message by
  // name.
  ASSERT_EQ(records.size(), messages.size());
  std::set<std::size_t> kinds;
  for (const auto& rec : records) {
    const std::string& name = rec.at("name");
    SCOPED_TRACE(name);
    ASSERT_TRUE(messages.contains(name));
    const NetworkMessage& msg = messages.at(name);
    // The variant index is collected so the end of the test can check that the golden file covers
    // every kind.
    kinds.insert(msg.index());

    const Bytes payload = *hex_decode(rec.at("payload"));
    // The type field is the hex of a single byte, so only its first decoded byte is used.
    const std::uint8_t type = (*hex_decode(rec.at("type")))[0];
    EXPECT_EQ(message_type(msg), type);
    EXPECT_TRUE(is_accepted_message_type(type));
    // Comparing hex text makes a mismatch print readable bytes.
    EXPECT_EQ(hex_encode(network_message_encode(msg)), rec.at("payload"));
    // encoded_size must predict the payload length without encoding it.
    EXPECT_EQ(encoded_size(msg), payload.size());

    auto back = network_message_decode(type, payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Checking the index first gives a clearer failure than the full equality alone.
    EXPECT_EQ(back->index(), msg.index());
    EXPECT_TRUE(*back == msg);

    auto id = gossip_id(msg);
    // gossip_id is optional. Messages without an id are written as "none" in the golden file.
    EXPECT_EQ(id ? id->to_hex() : std::string("none"), rec.at("id"));
  }
  EXPECT_EQ(kinds.size(), kNetworkMessageKinds);
}

TEST(MessageType, AcceptedSetAndDeclarationOrderTable) {
  std::set<int> accepted;
  // All 256 byte values are scanned, so any extra accepted byte fails the test, not only a missing
  // one.
  for (int t = 0; t < 256; ++t) {
    if (is_accepted_message_type(static_cast<std::uint8_t>(t))) accepted.insert(t);
  }
  // The three ranges hold 6 + 8 + 8 = 22 bytes, one for each entry of the table below.
  std::set<int> want;
  for (int t = 0x01; t <= 0x06; ++t) want.insert(t);
  for (int t = 0x10; t <= 0x17; ++t) want.insert(t);
  for (int t = 0x20; t <= 0x27; ++t) want.insert(t);
  EXPECT_EQ(accepted, want);

  // Declaration order is not type-byte order.
  const std::uint8_t table[] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20,
                                0x21, 0x22, 0x23, 0x24, 0x25, 0x16, 0x17, 0x26, 0x27, 0x05, 0x06};
  // The table is indexed by variant index. For example, index 4 maps to 0x10, index 16 to 0x16 and
  // index 20 to 0x05.
  for (const auto& [name, msg] : golden_messages()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(message_type(msg), table[msg.index()]);
  }

  // The key-exchange bytes and every byte outside the ranges are never decoded, whatever follows.
  const Bytes ping(8, 0);
  // The list covers the byte right after each range (0x07, 0x18, 0x28) and both extremes of the
  // byte range.
  for (std::uint8_t t : {0x07, 0x08, 0x18, 0x28, 0x00, 0xFF}) {
    auto got = network_message_decode(t, ping);
    ASSERT_FALSE(got.has_value());
    // The error keeps the refused byte, so equality also checks which byte was reported.
    EXPECT_EQ(got.error(), NetworkError::unknown_message_type(t));
  }
  // The byte is shown as lowercase two-digit hex after "0x".
  EXPECT_EQ(decode_text(0x07, ping), "Tipo de mensaje desconocido: 0x07");
  EXPECT_EQ(decode_text(0x28, ping), "Tipo de mensaje desconocido: 0x28");
}

// Small payload builder for the malformed cases.
struct P {
  // Payload accumulated so far. Each method appends to it and returns the builder for chaining.
  Bytes b;
  P& u8(std::uint8_t v) { return raw(Bytes{v}); }
  // Appends the value as 4 little-endian bytes.
  P& u32(std::uint32_t v) {
    append_le32(b, v);
    return *this;
  }
  // Appends the value as 8 little-endian bytes.
  P& u64(std::uint64_t v) {
    append_le64(b, v);
    return *this;
  }
  P& zeros(std::size_t n) { return raw(Bytes(n, 0)); }
  P& raw(ByteSpan s) {
    append(b, s);
    return *this;
  }
  // Writes the 32-bit little-endian length prefix and then the bytes. For example, three bytes
  // append 4 + 3 = 7 bytes.
  P& var(ByteSpan s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  // The conversions let a builder chain be passed straight to decode or stored in a BadCase.
  operator Bytes() const { return b; }
  // The span views `b`, so it is valid only while this builder lives. A temporary passed directly
  // into a call lives until that call returns.
  operator ByteSpan() const { return b; }
};

// Plain zero-filled Bytes, for payloads that need no builder.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// One malformed payload, the type byte it is decoded under, and the error text expected back.
struct BadCase {
  std::string name;
  std::uint8_t type;
  Bytes payload;
  std::string want;  // the full display text
};

// Adds the prefix that NetworkError::message puts before serialization errors.
std::string ser(std::string_view text) { return "Error de serialización de red: " + std::string(text); }
// An embedded record refused by its decoder: the storage error's text, nothing added.
std::string record(std::string_view text) { return ser("Fallo de codec en almacenamiento: " + std::string(text)); }
// Takes the expected text from the transaction decoder itself, so the test follows its wording. If
// the bytes unexpectedly decode, the EXPECT fails and the empty text trips the check in the test
// loop.
std::string tx_record(ByteSpan bad_tx) {
  auto e = decode_transaction(bad_tx);
  EXPECT_FALSE(e.has_value());
  return e ? std::string() : record(e.error().text());
}

std::vector<BadCase> malformed_cases() {
  const auto& f = wire_fixtures();
  const Bytes tx = f.tx_wire, cb = f.coinbase_wire, block = f.block_record;
  const Bytes header = encode_block_header(f.block.header());
  // 22 counting bytes. tx_record checks that the transaction decoder refuses them.
  const Bytes garbage_tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  // The "plus one" copies carry one extra zero byte, so a declared length covers one byte more
  // than the embedded decoder consumes.
  Bytes cb_plus_one = cb;
  cb_plus_one.push_back(0);
  Bytes header_plus_one = header;
  header_plus_one.push_back(0);
  Bytes block_plus_one = block;
  block_plus_one.push_back(0);
  Bytes qc_plus_one = encode_qc(f.block.header().justify_qc);
  qc_plus_one.push_back(0);
  // Fills the leading 64-byte hash field of GetBlockTxs and BlockTxsResponse.
  const Bytes h64 = zeros(64);
  std::vector<BadCase> c;

  // Handshake
  c.push_back({"Handshake 77 bytes", 0x01, zeros(77), ser("Handshake truncado")});
  // HandshakeAck
  c.push_back({"HandshakeAck 4 bytes", 0x02, zeros(4), ser("HandshakeAck truncado")});
  // Flag byte, then a declared reason length of 5 with only 4 bytes present.
  c.push_back({"HandshakeAck reason short", 0x02, P().u8(1).u32(5).zeros(4), ser("Mensaje de HandshakeAck truncado")});
  // A length near the 32-bit maximum must give the same truncation text, not wrap around.
  c.push_back({"HandshakeAck huge reason length", 0x02, P().u8(1).u32(0xFFFFFFFF).zeros(4),
               ser("Mensaje de HandshakeAck truncado")});
  // Byte 2 is 0xC3, which starts a two-byte sequence, but '(' is not a continuation byte. The
  // error reports offset 2.
  c.push_back({"HandshakeAck invalid UTF-8", 0x02, P().u8(0).var(to_bytes("ok\xC3(")),
               ser("UTF-8 inválido en razón de HandshakeAck en el byte 2")});
  // Ping / Pong
  c.push_back({"Ping 7 bytes", 0x03, zeros(7), ser("Ping truncado")});
  // An empty payload, where Ping's 7-byte case shows that an 8-byte body is needed.
  c.push_back({"Pong empty", 0x04, {}, ser("Pong truncado")});
  // HandshakeChallenge
  c.push_back({"Challenge 3 bytes", 0x05, zeros(3), ser("HandshakeChallenge truncado")});
  // Nonce length 32 is declared but only 31 bytes follow.
  c.push_back({"Challenge nonce short", 0x05, P().u32(32).zeros(31), ser("Nonce de HandshakeChallenge incompleto")});
  // HandshakeChallengeResponse
  c.push_back({"Response 3 bytes", 0x06, zeros(3), ser("HandshakeChallengeResponse truncado")});
  // The response fields come in order: signature, public key, validator id, each with a length
  // prefix. Every field is tested once without its length and once with a short body.
  c.push_back({"Response signature short", 0x06, P().u32(10).zeros(9),
               ser("Firma de HandshakeChallengeResponse truncada")});
  // After the 14-byte signature field, 3 bytes cannot hold the key length.
  c.push_back({"Response no key length", 0x06, P().var(zeros(10)).zeros(3),
               ser("Clave pública de HandshakeChallengeResponse truncada")});
  c.push_back({"Response key short", 0x06, P().var(zeros(10)).u32(5).zeros(4),
               ser("Clave pública de HandshakeChallengeResponse incompleta")});
  // 14 bytes for the signature and 9 for the key, then 2 bytes, too few for the id length.
  c.push_back({"Response no id length", 0x06, P().var(zeros(10)).var(zeros(5)).zeros(2),
               ser("ValidatorId de HandshakeChallengeResponse truncado")});
  // An id length of 64 is declared with only 63 bytes present.
  c.push_back({"Response id short", 0x06, P().var(zeros(10)).var(zeros(5)).u32(64).zeros(63),
               ser("ValidatorId de HandshakeChallengeResponse incompleto")});
  // GossipTx
  c.push_back({"GossipTx trailing byte", 0x10, P().raw(tx).u8(0), ser("Bytes excedentes en GossipTx")});
  // The garbage and empty cases surface the transaction decoder's own error text.
  c.push_back({"GossipTx garbage", 0x10, garbage_tx, tx_record(garbage_tx)});
  c.push_back({"GossipTx empty", 0x10, {}, tx_record({})});
  // GossipBlock
  c.push_back({"GossipBlock trailing byte", 0x11, block_plus_one,
               record("Bytes excedentes inesperados al final del bloque")});
  // GossipVote
  c.push_back({"GossipVote 147 bytes", 0x12, zeros(147), ser("GossipVote truncado")});
  // 144 fixed bytes, then a signature length of 1 with no byte after it. The 147-byte case implies
  // a minimum of 144 + 4 = 148.
  c.push_back({"GossipVote signature short", 0x12, P().zeros(144).u32(1), ser("Firma de GossipVote truncada")});
  // GossipQc
  c.push_back({"GossipQc trailing byte", 0x13, qc_plus_one,
               record("Bytes excedentes inesperados al final de QuorumCertificate")});
  // GossipCrList
  const std::string cr_count = ser("Conteo inválido de transacciones en GossipCrList excede tamaño físico");
  // Three bytes cannot hold the 4-byte count.
  c.push_back({"CrList 3 bytes", 0x14, zeros(3), ser("GossipCrList truncado")});
  // Each entry needs at least its 4-byte length. Three entries need 12 bytes, but only 7 follow
  // the count.
  c.push_back({"CrList count 3 in 11 bytes", 0x14, P().u32(3).zeros(7), cr_count});
  // The same text appears even when 4 × 20,001 bytes are present, so a count of 20,001 is refused
  // by a cap, not only by the physical check.
  c.push_back({"CrList count 20,001 with room", 0x14, P().u32(20001).zeros(4 * 20001), cr_count});
  // The first entry decodes, then 3 bytes are too few for the second length.
  c.push_back({"CrList no room for second length", 0x14, P().u32(2).var(cb).zeros(3),
               ser("Longitud de transacción en crList truncada")});
  // A declared length of 100 with 10 bytes present.
  c.push_back({"CrList body short", 0x14, P().u32(1).u32(100).zeros(10),
               ser("Cuerpo de transacción en crList truncado")});
  c.push_back({"CrList entry garbage", 0x14, P().u32(1).var(garbage_tx), tx_record(garbage_tx)});
  // The transaction consumes one byte less than its declared length, which the decoder reports as
  // a mismatch.
  c.push_back({"CrList declared length one more", 0x14, P().u32(1).var(cb_plus_one),
               ser("Longitud declarada de transacción en crList no coincide con bytes consumidos")});
  // GossipCompactBlock
  c.push_back({"Compact 3 bytes", 0x15, zeros(3), ser("GossipCompactBlock truncado")});
  // The declared header length is one more than the header bytes present.
  c.push_back({"Compact header short", 0x15, P().u32(static_cast<std::uint32_t>(header.size() + 1)).raw(header),
               ser("Header de GossipCompactBlock incompleto")});
  {
    auto e = decode_block_header(garbage_tx);
    // The expected text comes from the header decoder, as tx_record does for transactions.
    c.push_back({"Compact header garbage", 0x15, P().var(garbage_tx), record(e ? "" : e.error().text())});
  }
  // The header decodes but leaves one byte of its declared slice unused.
  c.push_back({"Compact header declared one more", 0x15, P().var(header_plus_one),
               ser("Longitud de header inconsistente en GossipCompactBlock")});
  // A complete header, then 3 bytes, too few for the coinbase length.
  c.push_back({"Compact no coinbase length", 0x15, P().var(header).zeros(3),
               ser("Coinbase len truncada en GossipCompactBlock")});
  // The coinbase length is declared 5 bytes longer than the bytes present.
  c.push_back({"Compact coinbase short", 0x15, P().var(header).u32(static_cast<std::uint32_t>(cb.size() + 5)).raw(cb),
               ser("Coinbase truncada en GossipCompactBlock")});
  c.push_back({"Compact coinbase garbage", 0x15, P().var(header).var(garbage_tx), tx_record(garbage_tx)});
  // A zero id count follows, so the only fault left is the extra byte inside the coinbase slice.
  c.push_back({"Compact coinbase declared one more", 0x15, P().var(header).var(cb_plus_one).u32(0),
               ser("Longitud de coinbase inconsistente en GossipCompactBlock")});
  // Three bytes cannot hold the short id count.
  c.push_back({"Compact no count", 0x15, P().var(header).var(cb).zeros(3), ser("Conteo short_tx_ids truncado")});
  // Both 20,001 cases give the same text, so the id cap is checked before the id bytes are looked
  // at.
  c.push_back({"Compact 20,001 ids", 0x15, P().var(header).var(cb).u32(20001).zeros(16 * 20001),
               ser("Demasiados short_tx_ids en GossipCompactBlock")});
  c.push_back({"Compact 20,001 ids without their bytes", 0x15, P().var(header).var(cb).u32(20001),
               ser("Demasiados short_tx_ids en GossipCompactBlock")});
  // Each short id takes 16 bytes, so a count of 2 needs exactly 32 bytes. Both 33 and 31 fail the
  // same check, so trailing bytes are refused here.
  c.push_back({"Compact trailing byte", 0x15, P().var(header).var(cb).u32(2).zeros(33),
               ser("Longitud inválida en short_tx_ids de GossipCompactBlock")});
  c.push_back({"Compact one id byte missing", 0x15, P().var(header).var(cb).u32(2).zeros(31),
               ser("Longitud inválida en short_tx_ids de GossipCompactBlock")});
  // GetBlocks
  c.push_back({"GetBlocks 11 bytes", 0x20, zeros(11), ser("GetBlocks truncado")});
  // BlocksResponse
  const std::string blocks_count = ser("Conteo inválido de bloques en BlocksResponse excede tamaño físico");
  // Same layout rules as GossipCrList, with a block cap below 5,001.
  c.push_back({"Blocks 3 bytes", 0x21, zeros(3), ser("BlocksResponse truncado")});
  // Two blocks need at least 8 bytes of length prefixes, but only 7 follow the count.
  c.push_back({"Blocks count 2 in 11 bytes", 0x21, P().u32(2).zeros(7), blocks_count});
  c.push_back({"Blocks count 5,001 with room", 0x21, P().u32(5001).zeros(4 * 5001), blocks_count});
  // One full block entry, then 3 bytes, too few for the next length.
  c.push_back({"Blocks no room for second length", 0x21, P().u32(2).var(block).zeros(3),
               ser("Longitud de bloque truncada en BlocksResponse")});
  // The declared length is one more than the block record present.
  c.push_back({"Blocks body short", 0x21, P().u32(1).u32(static_cast<std::uint32_t>(block.size() + 1)).raw(block),
               ser("Cuerpo de bloque truncado en BlocksResponse")});
  // The block decoder gets exactly the declared slice and refuses the byte left after the block.
  c.push_back({"Blocks entry with a byte past the block", 0x21, P().u32(1).var(block_plus_one),
               record("Bytes excedentes inesperados al final del bloque")});
  // PeersList
  c.push_back({"Peers 3 bytes", 0x23, zeros(3), ser("PeersList truncada")});
  // 65 entries are refused even with room for all their lengths, so the cap is 64.
  c.push_back({"Peers count 65", 0x23, P().u32(65).zeros(65 * 4), ser("Demasiados peers en PeersList")});
  // The first endpoint decodes, then 2 bytes are too few for the next length.
  c.push_back({"Peers no entry length", 0x23, P().u32(2).var(to_bytes("a:1")).zeros(2),
               ser("Entrada de PeersList truncada")});
  // 257 bytes is one over the 256-byte endpoint limit, which LimitsAndLenientFieldsThatDecode
  // shows decoding.
  c.push_back({"Peers 257-byte endpoint present", 0x23, P().u32(1).var(Bytes(257, 'a')),
               ser("Endpoint demasiado largo en PeersList")});
  // An endpoint length of 10 with 9 bytes present.
  c.push_back({"Peers endpoint short", 0x23, P().u32(1).u32(10).zeros(9), ser("Endpoint truncado en PeersList")});
  // 0xFF never appears in valid UTF-8.
  c.push_back({"Peers invalid UTF-8", 0x23, P().u32(1).var(to_bytes("h\xFFst:1")), ser("UTF-8 inválido en PeersList")});
  // GetBlockTxs
  c.push_back({"GetBlockTxs 67 bytes", 0x24, zeros(67), ser("GetBlockTxs truncado")});
  // A count of 20,001 is refused even with room, while a list of 20,000 round-trips below.
  c.push_back({"GetBlockTxs count 20,001", 0x24, P().raw(h64).u32(20001).zeros(4 * 20001),
               ser("Demasiados índices en GetBlockTxs")});
  // A count of 2 needs exactly 64 + 4 + 8 = 76 bytes. Here 75 bytes are one short and 77 one over,
  // and both give the same length error.
  c.push_back({"GetBlockTxs count 2 in 75", 0x24, P().raw(h64).u32(2).zeros(7), ser("Longitud inválida en GetBlockTxs")});
  c.push_back({"GetBlockTxs count 2 in 77", 0x24, P().raw(h64).u32(2).zeros(9), ser("Longitud inválida en GetBlockTxs")});
  // BlockTxsResponse
  c.push_back({"BlockTxs 67 bytes", 0x25, zeros(67), ser("BlockTxsResponse truncado")});
  // The cap is checked from the count alone, before any entry bytes.
  c.push_back({"BlockTxs count 10,001", 0x25, P().raw(h64).u32(10001),
               ser("Demasiadas transacciones en BlockTxsResponse")});
  // Each entry starts with two 4-byte fields (index, then length), so 7 bytes are too short.
  c.push_back({"BlockTxs entry header short", 0x25, P().raw(h64).u32(1).zeros(7),
               ser("Cabecera de tx truncada en BlockTxsResponse")});
  // The declared tx length is one more than the coinbase bytes present.
  c.push_back({"BlockTxs tx short", 0x25, P().raw(h64).u32(1).u32(0).u32(static_cast<std::uint32_t>(cb.size() + 1)).raw(cb),
               ser("Tx truncada en BlockTxsResponse")});
  c.push_back({"BlockTxs tx garbage", 0x25, P().raw(h64).u32(1).u32(0).var(garbage_tx), tx_record(garbage_tx)});
  // The transaction ends one byte before its declared length.
  c.push_back({"BlockTxs declared one more", 0x25, P().raw(h64).u32(1).u32(0).var(cb_plus_one),
               ser("Longitud de tx inconsistente en BlockTxsResponse")});
  // GossipTimeoutVote
  c.push_back({"TimeoutVote 83 bytes", 0x16, zeros(83), ser("GossipTimeoutVote truncado")});
  // 80 fixed bytes, then a signature length of 2 with only 1 byte. The 83-byte case implies a
  // minimum of 84.
  c.push_back({"TimeoutVote signature short", 0x16, P().zeros(80).u32(2).zeros(1),
               ser("Firma de GossipTimeoutVote truncada")});
  // GossipTimeoutCert
  c.push_back({"TimeoutCert 11 bytes", 0x17, zeros(11), ser("GossipTimeoutCert truncado")});
  // The count cap is checked before any entry bytes.
  c.push_back({"TimeoutCert count 10,001", 0x17, P().u64(7).u32(10001), ser("Demasiadas firmas en GossipTimeoutCert")});
  // An entry is 72 fixed bytes plus a length-prefixed signature, so at least 76 bytes.
  c.push_back({"TimeoutCert entry 75 bytes", 0x17, P().u64(7).u32(1).zeros(75),
               ser("Entrada de GossipTimeoutCert truncada")});
  // A signature length of 5 with 4 bytes present.
  c.push_back({"TimeoutCert signature short", 0x17, P().u64(7).u32(1).zeros(72).u32(5).zeros(4),
               ser("Firma truncada en GossipTimeoutCert")});
  // StateSnapshotResponse
  c.push_back({"Snapshot 75 bytes", 0x27, zeros(75), ser("StateSnapshotResponse truncado")});
  // 72 fixed bytes, then a snapshot length of 10 with 9 bytes. The 75-byte case implies a minimum
  // of 76.
  c.push_back({"Snapshot bytes short", 0x27, P().zeros(72).u32(10).zeros(9), ser("Snapshot truncado en StateSnapshotResponse")});
  return c;
}

TEST(MessageDecode, MalformedPayloadsGiveTheirTexts) {
  std::set<std::uint8_t> types;
  for (const BadCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // Guards against a helper that produced an empty expected text.
    ASSERT_FALSE(c.want.empty());
    auto got = network_message_decode(c.type, c.payload);
    ASSERT_FALSE(got.has_value());
    // Every malformed payload under an accepted type is a serialization error, never an
    // unknown-type error.
    EXPECT_EQ(got.error().kind(), NetworkError::Kind::kSerialization);
    EXPECT_EQ(got.error().message(), c.want);
    types.insert(c.type);
  }
  // Every kind but the two empty requests, which have no way to fail.
  EXPECT_EQ(types.size(), kNetworkMessageKinds - 2);
}

// Edges that decode: the exact limits, ignored trailing bytes and lenient flags.
TEST(MessageDecode, LimitsAndLenientFieldsThatDecode) {
  const auto& f = wire_fixtures();
  // 79 bytes: the last is dropped.
  Bytes hs = network_message_encode(Msg::Handshake{1, 7, test_support::h512_of("g"), 9});
  // The handshake encodes to 78 bytes. One extra byte makes 79, and decoding ignores it.
  hs.push_back(0xEE);
  auto handshake = network_message_decode(0x01, hs);
  ASSERT_TRUE(handshake.has_value());
  EXPECT_EQ(*handshake, NetworkMessage(Msg::Handshake{1, 7, test_support::h512_of("g"), 9}));

  // A flag byte of 2 is "not accepted".
  auto ack = network_message_decode(0x02, P().u8(2).var(to_bytes("no")));
  // Decoding must succeed, not refuse the flag value.
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, NetworkMessage(Msg::HandshakeAck{false, "no"}));

  // Empty requests ignore any payload.
  EXPECT_EQ(*network_message_decode(0x22, Bytes{1, 2, 3}), NetworkMessage(Msg::GetPeers{}));
  // 0x26 takes a single stray byte and still decodes as the empty request.
  EXPECT_EQ(*network_message_decode(0x26, Bytes{9}), NetworkMessage(Msg::GetStateSnapshot{}));

  // 64 peers and 256-byte endpoints are within the limits.
  std::vector<std::string> peers64;
  // 64 endpoints of 256 letters each, so the payload is 4 + 64 × (4 + 256) = 16,644 bytes.
  for (int i = 0; i < 64; ++i) peers64.push_back(std::string(256, static_cast<char>('a' + i % 26)));
  P list64;
  list64.u32(64);
  for (const auto& e : peers64) list64.var(as_bytes(e));
  // Both limits are reached at once: the maximum count and the maximum endpoint length.
  auto decoded64 = network_message_decode(0x23, list64);
  ASSERT_TRUE(decoded64.has_value()) << decoded64.error().message();
  EXPECT_EQ(*decoded64, NetworkMessage(Msg::PeersList{peers64}));

  // GetBlockTxs of two indexes is exactly 76 bytes.
  auto txs76 = network_message_decode(0x24, P().raw(zeros(64)).u32(2).u32(5).u32(6));
  // 64 hash bytes, a 4-byte count and two 4-byte indexes make 76 bytes, the only length accepted
  // for a count of 2.
  ASSERT_TRUE(txs76.has_value());
  // Indexes come back in wire order.
  EXPECT_EQ(txs76->get_if<Msg::GetBlockTxs>()->indexes, (std::vector<std::uint32_t>{5, 6}));

  // Lists that ignore bytes after their last entry.
  struct Trailing {
    const char* name;
    std::uint8_t type;
    Bytes payload;
  };
  // Each payload is a complete message followed by bytes the decoder must ignore.
  const Trailing trailing[] = {
      {"CrList", 0x14, P().u32(1).var(f.tx_wire).u32(77)},
      {"Blocks", 0x21, P().u32(1).var(f.block_record).zeros(3)},
      {"BlockTxs", 0x25, P().raw(zeros(64)).u32(1).u32(3).var(f.coinbase_wire).zeros(5)},
      {"TimeoutCert", 0x17, P().u64(7).u32(0).zeros(75)},
      {"Vote", 0x12, P().zeros(144).var(to_bytes("s")).zeros(2)},
      {"Snapshot", 0x27, P().zeros(72).var(to_bytes("abc")).u8(1)},
      {"Challenge", 0x05, P().var(to_bytes("n")).u8(1)},
      {"Peers", 0x23, P().u32(0).u8(1)},
  };
  for (const Trailing& t : trailing) {
    SCOPED_TRACE(t.name);
    auto got = network_message_decode(t.type, t.payload);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The canonical form drops the extra bytes; decoding it gives the same message.
    const Bytes canonical = network_message_encode(*got);
    // A strictly shorter canonical form shows the extra bytes were dropped, not absorbed into a
    // field.
    EXPECT_LT(canonical.size(), t.payload.size());
    // Re-decoding the canonical bytes must give a value equal to the lenient decode.
    EXPECT_EQ(*network_message_decode(t.type, canonical), *got);
  }
}

TEST(MessageEncode, PeersListWritesAtMostSixtyFour) {
  std::vector<std::string> endpoints;
  // 100 distinct endpoints, well over the 64 the encoder writes.
  for (int i = 0; i < 100; ++i) endpoints.push_back("10.0.0." + std::to_string(i) + ":9000");
  const NetworkMessage msg = Msg::PeersList{endpoints};
  const Bytes payload = network_message_encode(msg);
  // The count is the first 4 little-endian bytes of the payload.
  EXPECT_EQ(load_le32(payload.data()), 64u);
  // encoded_size must agree with the cut encoding, not with the full list.
  EXPECT_EQ(encoded_size(msg), payload.size());
  auto back = network_message_decode(0x23, payload);
  ASSERT_TRUE(back.has_value());
  // The first 64 endpoints are kept, in their original order.
  endpoints.resize(64);
  EXPECT_EQ(back->get_if<Msg::PeersList>()->endpoints, endpoints);

  // A long endpoint is written as it is, neither cut nor dropped (the decoder then refuses it).
  const NetworkMessage long_one = Msg::PeersList{{std::string(300, 'x')}};
  // A 4-byte count, a 4-byte length and the 300 bytes.
  EXPECT_EQ(network_message_encode(long_one).size(), 4u + 4u + 300u);
}

// Round trips beyond the goldens: empty lists and fields, several entries, large values.
TEST(MessageRoundTrip, EveryKindWithEdgeValues) {
  const auto& f = wire_fixtures();
  const Hash512 a = test_support::h512_of("a");
  // 26 messages cover the 22 kinds. The lists include empty ones, the 20,000-index GetBlockTxs at
  // its limit, maximum integers and a non-ASCII endpoint.
  std::vector<NetworkMessage> msgs = {
      Msg::Handshake{0xFFFFFFFF, 0xFFFF, a, 0xFFFFFFFFFFFFFFFF},
      Msg::HandshakeAck{false, ""},
      Msg::Ping{0},
      Msg::Pong{1},
      Msg::GossipTx{f.coinbase},
      Msg::GossipBlock{std::make_shared<const Block>(f.block)},
      Msg::GossipVote{Vote{a, 0, 0, a, {}}},
      Msg::GossipQc{QuorumCertificate::genesis()},
      Msg::GossipCrList{{f.tx, f.tx, f.coinbase}},
      Msg::GossipCompactBlock{std::make_shared<const BlockHeader>(f.block.header()),
                              std::make_shared<const Transaction>(f.coinbase), {}},
      Msg::GetBlocks{0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
      Msg::BlocksResponse{},
      Msg::BlocksResponse{{f.block, f.block}},
      Msg::GetPeers{},
      Msg::PeersList{},
      Msg::PeersList{{"", "añoñ.onion:1"}},
      Msg::GetBlockTxs{a, {}},
      Msg::GetBlockTxs{a, std::vector<std::uint32_t>(20000, 3)},
      Msg::BlockTxsResponse{a, {}},
      Msg::GossipTimeoutVote{TimeoutVote{0, a, 0, {}}},
      Msg::GossipTimeoutCert{TimeoutCertificate{0, {}}},
      Msg::GossipTimeoutCert{TimeoutCertificate{3, {{a, 1, {}}, {a, 1, {}}}}},  // duplicates are kept
      Msg::GetStateSnapshot{},
      Msg::StateSnapshotResponse{0, a, {}},
      Msg::HandshakeChallenge{{}},
      Msg::HandshakeChallengeResponse{{}, {}, {}},
  };
  std::set<std::size_t> kinds;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // Traces by position in the list, since several entries share a kind.
    SCOPED_TRACE(i);
    const NetworkMessage& m = msgs[i];
    kinds.insert(m.index());
    const Bytes payload = network_message_encode(m);
    EXPECT_EQ(encoded_size(m), payload.size());
    // The type byte comes from message_type, so encode and decode must agree on the mapping.
    auto back = network_message_decode(message_type(m), payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(kinds.size(), kNetworkMessageKinds);
}

// The budget helpers let the sync code cut a batch of blocks before building it.
TEST(MessageBudget, BlockSizesAddUpToTheResponse) {
  const auto& f = wire_fixtures();
  // The per-block helper must match the stored record length, so a batch can be sized from blocks
  // alone.
  EXPECT_EQ(encoded_block_size(f.block), f.block_record.size());
  std::vector<Block> blocks(5, f.block);
  const NetworkMessage msg = Msg::BlocksResponse{blocks};
  // A 4-byte count plus, for each block, a 4-byte length and the record: 4 + 5 × (4 + N).
  EXPECT_EQ(encoded_size(msg), 4 + 5 * (4 + f.block_record.size()));
  EXPECT_EQ(network_message_encode(msg).size(), encoded_size(msg));
  // Five fixture blocks, once sealed, still fit in one frame payload.
  EXPECT_LE(sealed_payload_size(encoded_size(msg)), kMaxFramePayload);
}

}  // namespace
}  // namespace veko
