/*
 * Tests blocks and their records. It covers the order of Block::create's structural rules, what
 * the header hash covers of the certificate, and round trips of headers, blocks and transactions.
 * It also covers piecewise encoding, a block laid out and hashed independently, and the exact
 * error for each malformed, truncated or bit-flipped record. Helpers build a coinbase, regular
 * transactions and a coinbase-shaped spend with a nullifier. header_for computes the header's root
 * over a chosen list, so a case can make it match the block or not.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/testing/kv_records.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/block_records.hpp"

namespace veko {
namespace {

Transaction coinbase(std::uint64_t height) { return *Transaction::coinbase(height, Amount(50), hash512("minero"), as_bytes("extra")); }

// Differing prev or amount gives distinct transactions, which the swapped-order root case needs.
Transaction regular(std::string_view prev, std::uint64_t amount) {
  TxInput in;
  in.prev_tx_id = hash512(prev);
  in.signature = Bytes(10, 1);
  in.public_key = Bytes(20, 2);
  TxOutput out;
  out.amount = Amount(amount);
  out.recipient = hash512("destino");
  return *Transaction::create_transparent(1, {in}, {out}, 0);
}

// Coinbase-shaped except for the nullifier: a regular transaction.
Transaction nullifier_spend() {
  TxInput in;
  in.output_index = kCoinbaseOutputIndex;
  // The nullifier alone separates this from a coinbase input, so the "first carries a nullifier"
  // case is refused for it.
  in.nullifier = PqcNullifier{hash512("n").bytes};
  TxOutput out;
  out.amount = Amount(1);
  out.recipient = hash512("d");
  return *Transaction::create_transparent(1, {in}, {out}, 0);
}

// Every field gets a non-default value so the header round trip compares something real. The root
// is taken over txs, which may be a different list from the one put in the block.
BlockHeader header_for(const std::vector<Transaction>& txs) {
  BlockHeader h;
  h.justify_qc.block_hash = hash512("padre");
  h.justify_qc.view = 4;
  h.justify_qc.height = 6;
  // One filled and one empty signature, so the certificate encoding covers both.
  h.justify_qc.signatures = {{hash512("v1"), Bytes(30, 9)}, {hash512("v2"), Bytes{}}};
  h.parent_hash = hash512("padre");
  h.height = 7;
  h.view = 5;
  h.tx_merkle_root = tx_merkle_root(txs);
  h.state_root = hash512("estado");
  h.timestamp = 1792533600;
  h.proposer = hash512("proponente");
  return h;
}

// Coinbase first, then three regular transactions, so regular_transactions() has three entries and
// the nullifier spend sits at index 1.
Block sample_block() {
  std::vector<Transaction> txs{coinbase(7), regular("a", 3), nullifier_spend(), regular("b", 4)};
  return *Block::create(header_for(txs), txs);
}

TEST(BlockCreate, AcceptsACoinbaseOnlyBlock) {
  std::vector<Transaction> txs{coinbase(0)};
  auto block = Block::create(header_for(txs), txs);
  ASSERT_TRUE(block.has_value());
  // With only the coinbase, subspan(1) leaves an empty span.
  EXPECT_TRUE(block->regular_transactions().empty());
  EXPECT_EQ(block->coinbase(), txs[0]);
  EXPECT_TRUE(block->has_valid_structure());

  Block full = sample_block();
  EXPECT_EQ(full.regular_transactions().size(), 3u);
  EXPECT_EQ(full.regular_transactions()[1], nullifier_spend());
}

TEST(BlockCreate, StructureRulesInOrder) {
  // The same coinbase input twice: only the input count changes, so the coinbase shape is refused
  // by count alone.
  Transaction two_inputs = [] {
    Transaction cb = coinbase(1);
    TxInput a = cb.inputs()[0], b = cb.inputs()[0];
    return *Transaction::create(1, {a, b}, cb.outputs(), 1, std::nullopt);
  }();
  struct Case {
    std::string name;
    std::vector<Transaction> txs;
    std::optional<std::vector<Transaction>> root_from;  // header root over these instead
    std::string want;
  };
  // Listed in structure_fault's order, and each case passes every earlier rule. The empty case
  // takes a coinbase list's root but fails before any root is compared.
  const Case cases[] = {
      {"no transactions", {}, std::vector<Transaction>{coinbase(1)}, "El bloque debe contener al menos la transacción Coinbase"},
      {"first has two inputs", {two_inputs}, std::nullopt, "La primera transacción del bloque debe ser de tipo Coinbase"},
      {"first carries a nullifier", {nullifier_spend()}, std::nullopt, "La primera transacción del bloque debe ser de tipo Coinbase"},
      {"second coinbase with a right root", {coinbase(1), coinbase(2)}, std::nullopt,
       "No se permiten transacciones Coinbase adicionales fuera del índice 0"},
      {"root of another list", {coinbase(1), regular("a", 1)}, std::vector<Transaction>{coinbase(1)},
       "La raíz de Merkle de las transacciones no coincide con la cabecera"},
      {"swapped regular transactions", {coinbase(1), regular("b", 2), regular("a", 1)},
       std::vector<Transaction>{coinbase(1), regular("a", 1), regular("b", 2)},
       "La raíz de Merkle de las transacciones no coincide con la cabecera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or(c.txs) makes the header root match the block's own list unless root_from names
    // another. Two coinbases with a matching root show that rule is separate from the root check.
    auto got = Block::create(header_for(c.root_from.value_or(c.txs)), c.txs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ConsensusTypesError::invalid_block_structure(c.want));
    // The message puts the block-structure category before the fault text.
    EXPECT_EQ(got.error().message(), "Estructura de bloque inválida: " + c.want);
  }
}

TEST(BlockHeaderHash, CoversTheCertificateOnlyThroughItsVoteDigest) {
  BlockHeader h = sample_block().header();
  Bytes pre = block_header_hash_preimage(h);
  // 344 = 280 bytes of fixed fields (five 64-byte hashes and three u64) plus the 64-byte vote
  // digest.
  ASSERT_EQ(pre.size(), 344u);
  // The first 280 bytes are laid out like the header record.
  Bytes rec = encode_block_header(h);
  // The header record starts with the same 280 bytes. It then has a 4-byte length and the whole
  // certificate where the preimage has only the digest.
  EXPECT_EQ(Bytes(pre.begin(), pre.begin() + 280), Bytes(rec.begin(), rec.begin() + 280));
  EXPECT_EQ(Bytes(pre.begin() + 280, pre.end()), to_bytes(h.justify_qc.vote_digest().span()));
  EXPECT_EQ(h.hash(), hash512_tagged("VEKO-BLOCK-HEADER-V1", pre));

  // Adding or dropping signatures leaves the vote digest, and so the hash, unchanged, while the
  // certificate's view and the timestamp both change it.
  BlockHeader more_sigs = h;
  more_sigs.justify_qc.signatures.push_back({hash512("v3"), Bytes{1}});
  EXPECT_EQ(more_sigs.hash(), h.hash());
  BlockHeader fewer = h;
  fewer.justify_qc.signatures.clear();
  EXPECT_EQ(fewer.hash(), h.hash());
  BlockHeader other_view = h;
  ++other_view.justify_qc.view;
  EXPECT_NE(other_view.hash(), h.hash());
  BlockHeader other_time = h;
  ++other_time.timestamp;
  EXPECT_NE(other_time.hash(), h.hash());
}

TEST(BlockRecords, HeadersAndBlocksRoundTrip) {
  Block block = sample_block();
  Bytes hdr = encode_block_header(block.header());
  auto h = decode_block_header(hdr);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->first, block.header());
  EXPECT_EQ(h->second, hdr.size());

  // Bytes after a header are the caller's.
  Bytes longer = hdr;
  longer.insert(longer.end(), {1, 2, 3});
  auto prefix = decode_block_header(longer);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->second, hdr.size());

  // A default header takes 280 fixed bytes, a 4-byte length at offset 280 and an 84-byte
  // certificate, 368 bytes in all.
  BlockHeader genesis_header;
  Bytes g = encode_block_header(genesis_header);
  EXPECT_EQ(g.size(), 368u);
  EXPECT_EQ(ByteReader(ByteSpan(g).subspan(280)).u32().value(), 84u);

  Bytes enc = encode_block(block);
  auto back = decode_block(enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, block);
  // Re-encoding the decoded block reproduces the input bytes exactly.
  EXPECT_EQ(encode_block(*back), enc);

  // A transaction record is the transaction's own to_bytes form.
  auto tx = decode_transaction(encode_transaction(block.transactions()[1]));
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->first, block.transactions()[1]);
}

// The record handed out in pieces is the record, whatever the piece size; a piece ends only after a
// whole transaction, and the size is known without encoding.
TEST(BlockRecords, PiecesJoinToTheRecord) {
  const Block block = sample_block();
  const Bytes whole = encode_block(block);
  EXPECT_EQ(encoded_block_size(block), whole.size());
  // At 1 byte every transaction flushes, so the piece count equals the transaction count.
  // whole.size() - 1 is first reached by the last transaction, giving one piece from inside the
  // loop, while 1 MiB leaves the single piece to the final flush.
  for (std::size_t piece : {std::size_t{1}, std::size_t{300}, whole.size() - 1, std::size_t{1} << 20}) {
    Bytes joined;
    std::size_t pieces = 0;
    encode_block_pieces(block, piece, [&](ByteSpan p) {
      // Pieces are never empty, because the buffer is flushed only when it holds bytes.
      ASSERT_FALSE(p.empty());
      joined.insert(joined.end(), p.begin(), p.end());
      ++pieces;
    });
    EXPECT_EQ(joined, whole) << "piece " << piece;
    if (piece == 1) {
      EXPECT_EQ(pieces, block.transactions().size());  // one per transaction, the first with the header
    }
  }
}

// A block of a coinbase and a regular transaction under a signed certificate, laid out from scratch
// and hashed with b3sum by testdata/tx/digest_golden.py.
TEST(BlockRecords, MatchIndependentlyComputedBlock) {
  auto records = test_support::read_kv_records("testdata/tx/digest_golden.txt");
  ASSERT_EQ(records.size(), 1u);
  const auto& g = records[0];
  auto record = hex_decode(g.at("block_record"));
  ASSERT_TRUE(record.has_value());
  auto block = decode_block(*record);
  ASSERT_TRUE(block.has_value()) << block.error().message();
  // The record re-encodes byte for byte, and the root and hash are then checked against values
  // computed outside this code.
  EXPECT_EQ(encode_block(*block), *record);
  EXPECT_EQ(block->transactions().size(), 2u);
  EXPECT_EQ(tx_merkle_root(block->transactions()).to_hex(), g.at("block_tx_merkle_root"));
  EXPECT_EQ(block->hash().to_hex(), g.at("block_hash"));
  EXPECT_EQ(block->header().justify_qc.signatures.size(), 2u);
}

TEST(BlockRecords, RefusesMalformedRecords) {
  const Block block = sample_block();
  const Bytes hdr = encode_block_header(block.header());
  // The true header length, used as the declared length wherever the header itself is not under
  // test.
  const std::uint32_t h = static_cast<std::uint32_t>(hdr.size());
  const Bytes good = encode_block(block);

  // Lays out a record by hand: a declared header length, header bytes, an optional count, raw
  // entries and a tail. This lets one field at a time be falsified.
  auto block_bytes = [&](ByteSpan header, std::uint32_t declared_h, std::optional<std::uint32_t> count,
                         std::initializer_list<Bytes> entries, ByteSpan tail = {}) {
    ByteWriter w;
    w.u32(declared_h).raw(header);
    if (count) w.u32(*count);
    for (const Bytes& e : entries) w.raw(e);
    w.raw(tail);
    return w.take();
  };
  // A transaction entry whose declared length need not match its bytes.
  auto entry = [](const Bytes& tx, std::uint32_t declared) {
    ByteWriter w;
    w.u32(declared).raw(tx);
    return w.take();
  };
  // cb passes the entry checks, so the last cases reach the block rules, and its root differs from
  // the header's root over the four-transaction sample.
  const Bytes cb = coinbase(7).to_bytes();
  // The extra byte is covered by the declared length but left unread by the header decoder.
  Bytes header_plus = hdr;
  header_plus.push_back(0);
  // The decoder stops one byte short of this entry's declared length.
  Bytes cb_padded = cb;
  cb_padded.push_back(0);

  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  // Offsets come from the header decoder's own reader. 63 bytes cannot hold the first 64-byte
  // hash, 282 bytes cut the certificate length at offset 280, and 300 bytes leave 16, fewer than
  // the certificate needs. With exactly 4 + h bytes, the count read fails at offset h + 4 of the
  // whole record. A count of 2 with 7 bytes left fails since 7 / 4 = 1. A count of 50,001 followed
  // by 4 × 50,001 bytes passes that bound and fails only the transaction limit.
  const Case cases[] = {
      {"three bytes", Bytes(3, 0), "Bytes insuficientes para leer u32 en offset 0"},
      {"header length past the end", block_bytes(hdr, h + 1, std::nullopt, {}), "Cabecera de bloque truncada"},
      {"header shorter than its fixed part", block_bytes(ByteSpan(hdr).first(63), 63, std::nullopt, {}),
       "Bytes insuficientes para leer Hash512 en offset 0"},
      {"header cut in its certificate length", block_bytes(ByteSpan(hdr).first(282), 282, std::nullopt, {}),
       "Bytes insuficientes para leer u32 en offset 280"},
      {"certificate longer than the header slice", block_bytes(ByteSpan(hdr).first(300), 300, std::nullopt, {}),
       "Justify QC truncado en cabecera"},
      {"header slice with bytes after the certificate", block_bytes(header_plus, h + 1, 1, {entry(cb, cb.size())}),
       "Longitud declarada de cabecera no coincide con los bytes consumidos"},
      {"exactly 4 + h bytes", block_bytes(hdr, h, std::nullopt, {}),
       "Bytes insuficientes para leer u32 en offset " + std::to_string(h + 4)},
      {"count above the bytes left", block_bytes(hdr, h, 2, {entry(Bytes{}, 0)}, Bytes(3, 0)),
       "Conteo de transacciones en bloque excede el tamaño físico restante del payload"},
      {"count above 50,000", block_bytes(hdr, h, 50001, {}, Bytes(4 * 50001, 0)),
       "Conteo de transacciones en bloque excede el tamaño físico restante del payload"},
      {"transaction body cut", block_bytes(hdr, h, 1, {entry(cb, cb.size() + 1)}), "Cuerpo de transacción truncado"},
      {"transaction length longer than the transaction", block_bytes(hdr, h, 1, {entry(cb_padded, cb_padded.size())}),
       "Longitud declarada de transacción no coincide con los bytes consumidos"},
      {"malformed transaction", block_bytes(hdr, h, 1, {entry(Bytes(20, 0), 20)}),
       "Fallo en la serialización de transacción: Longitud insuficiente para transacción"},
      {"byte after the last transaction", [&] { Bytes b = good; b.push_back(0); return b; }(),
       "Bytes excedentes inesperados al final del bloque"},
      {"no transactions", block_bytes(hdr, h, 0, {}),
       "Estructura de bloque inválida: El bloque debe contener al menos la transacción Coinbase"},
      {"root does not match", block_bytes(hdr, h, 1, {entry(cb, cb.size())}),
       "Estructura de bloque inválida: La raíz de Merkle de las transacciones no coincide con la cabecera"},
  };
  // Each case must fail with exactly its text, which pins the order in which decode_block checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_block(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(BlockRecords, SurviveEveryTruncationAndByteFlip) {
  const Bytes good = encode_block(sample_block());
  // Every proper prefix must be refused, so no shorter record decodes.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_block(ByteSpan(good).first(n)).has_value());
  }
  // A flip can still decode, for instance in state_root, which no rule checks. When it does, the
  // result must re-encode to bytes that decode to the same block.
  for (std::size_t i = 0; i < good.size(); i += 3) {
    Bytes b = good;
    b[i] ^= 0xFF;
    auto got = decode_block(b);
    if (got) {
      auto again = decode_block(encode_block(*got));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *got);
    }
  }
  const Bytes qc = encode_qc(sample_block().header().justify_qc);
  // Every proper prefix of the certificate record is refused as well.
  for (std::size_t n = 0; n < qc.size(); ++n) EXPECT_FALSE(decode_qc(ByteSpan(qc).first(n)).has_value());
}

}  // namespace
}  // namespace veko
