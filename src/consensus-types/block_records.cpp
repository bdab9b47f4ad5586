#include "consensus-types/block_records.hpp"

#include <algorithm>

#include "common/le_codec.hpp"

namespace veko {

namespace {

constexpr std::size_t kHeaderFixedLen = 284;
constexpr std::size_t kBlockReserveCap = 512;
// The smallest entry that decodes: a 4-byte length and a transaction of one input and one output
// (21 + 83 + 85 bytes). The block never holds more transactions than the bytes left can make of
// these, so room for that many is reserved at once: a list grown by doubling instead keeps up to
// three times its final size in use while it moves, about 1,100 bytes per 193-byte entry, which is
// what a block of the smallest transactions would otherwise cost.
constexpr std::size_t kSmallestTxEntry = 4 + 189;

RecordDecodeError fail(std::string text) { return RecordDecodeError(std::move(text)); }

}  // namespace

Bytes encode_block_header(const BlockHeader& h) {
  Bytes qc = encode_qc(h.justify_qc);
  ByteWriter w(kHeaderFixedLen + qc.size());
  w.raw(h.parent_hash).u64(h.height).u64(h.view).raw(h.tx_merkle_root).raw(h.state_root).u64(h.timestamp);
  w.raw(h.proposer).var_bytes(qc);
  return w.take();
}

Bytes encode_block(const Block& block) {
  // Sized first and written in place: a block is megabytes, and a buffer grown by doubling would
  // copy it over and over and touch up to twice its size in fresh pages.
  const Bytes header = encode_block_header(block.header());
  const auto& txs = block.transactions();
  std::vector<std::uint32_t> lengths;
  lengths.reserve(txs.size());
  std::size_t size = 4 + header.size() + 4;
  for (const Transaction& tx : txs) {
    lengths.push_back(static_cast<std::uint32_t>(tx.encoded_len()));
    size += 4 + lengths.back();
  }
  ByteWriter w(size);
  w.var_bytes(header);
  w.u32(static_cast<std::uint32_t>(txs.size()));
  for (std::size_t i = 0; i < txs.size(); ++i) {
    w.u32(lengths[i]);
    txs[i].write_to(w);
  }
  return w.take();
}

std::size_t encoded_block_size(const Block& block) {
  std::size_t size = 4 + encode_block_header(block.header()).size() + 4;
  for (const Transaction& tx : block.transactions()) size += 4 + tx.encoded_len();
  return size;
}

void encode_block_pieces(const Block& block, std::size_t piece_bytes, const std::function<void(ByteSpan)>& sink) {
  const auto& txs = block.transactions();
  ByteWriter w(piece_bytes + 64 * 1024);
  w.var_bytes(encode_block_header(block.header()));
  w.u32(static_cast<std::uint32_t>(txs.size()));
  for (const Transaction& tx : txs) {
    w.u32(static_cast<std::uint32_t>(tx.encoded_len()));
    tx.write_to(w);
    if (w.size() >= piece_bytes) {
      sink(w.bytes());
      w.clear();
    }
  }
  if (w.size() > 0) sink(w.bytes());
}

std::expected<std::pair<BlockHeader, std::size_t>, RecordDecodeError> decode_block_header(ByteSpan bytes) {
  ByteReader r(bytes);
  BlockHeader h;
  VEKO_TRY_MAP(h.parent_hash, read_hash512(r), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.height, r.u64(), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.view, r.u64(), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.tx_merkle_root, read_hash512(r), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.state_root, read_hash512(r), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.timestamp, r.u64(), RecordDecodeError::codec);
  VEKO_TRY_MAP(h.proposer, read_hash512(r), RecordDecodeError::codec);
  VEKO_TRY_MAP(std::uint32_t q, r.u32(), RecordDecodeError::codec);
  if (r.remaining() < q) return std::unexpected(fail("Justify QC truncado en cabecera"));
  VEKO_TRY(h.justify_qc, decode_qc(bytes.subspan(kHeaderFixedLen, q)));
  return std::pair<BlockHeader, std::size_t>{std::move(h), kHeaderFixedLen + q};
}

std::expected<Block, RecordDecodeError> decode_block(ByteSpan bytes) {
  ByteReader r(bytes);
  VEKO_TRY_MAP(std::uint32_t h, r.u32(), RecordDecodeError::codec);
  if (r.remaining() < h) return std::unexpected(fail("Cabecera de bloque truncada"));
  VEKO_TRY(auto header, decode_block_header(bytes.subspan(4, h)));
  if (header.second != h) {
    return std::unexpected(fail("Longitud declarada de cabecera no coincide con los bytes consumidos"));
  }
  (void)r.take(h);
  VEKO_TRY_MAP(std::uint32_t t, r.u32(), RecordDecodeError::codec);
  // Every entry takes at least its 4-byte length, so the count is bounded by the bytes left.
  if (t > kMaxBlockTransactions || t > r.remaining() / 4) {
    return std::unexpected(fail("Conteo de transacciones en bloque excede el tamaño físico restante del payload"));
  }
  std::vector<Transaction> txs;
  txs.reserve(std::min<std::size_t>({t, std::max(kBlockReserveCap, r.remaining() / kSmallestTxEntry)}));
  for (std::uint32_t i = 0; i < t; ++i) {
    VEKO_TRY_MAP(std::uint32_t len, r.u32(), RecordDecodeError::codec);
    if (r.remaining() < len) return std::unexpected(fail("Cuerpo de transacción truncado"));
    ByteSpan body = *r.take(len);
    VEKO_TRY(auto decoded, decode_transaction(body));
    if (decoded.second != len) {
      return std::unexpected(fail("Longitud declarada de transacción no coincide con los bytes consumidos"));
    }
    txs.push_back(std::move(decoded.first));
  }
  if (!r.at_end()) return std::unexpected(fail("Bytes excedentes inesperados al final del bloque"));
  auto block = Block::create(std::move(header.first), std::move(txs));
  if (!block) return std::unexpected(fail(block.error().message()));
  return std::move(*block);
}

std::expected<std::pair<Transaction, std::size_t>, RecordDecodeError> decode_transaction(ByteSpan bytes) {
  auto r = Transaction::from_bytes(bytes);
  if (!r) return std::unexpected(fail(r.error().message()));
  return std::move(*r);
}

}  // namespace veko
