#pragma once
// Record encodings of block headers and blocks, and the transaction entry points the stores offer.

#include <cstddef>
#include <expected>
#include <functional>
#include <utility>

#include "common/bytes.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/records.hpp"
#include "tx/transaction.hpp"

namespace veko {

// The fixed header fields (284 bytes with the certificate's length), then the certificate.
Bytes encode_block_header(const BlockHeader& header);
// u32 header length, header, u32 transaction count, then (u32 length, transaction bytes) each.
Bytes encode_block(const Block& block);
// encode_block(block).size(), from the transactions' known lengths, without encoding.
std::size_t encoded_block_size(const Block& block);
// The bytes of encode_block handed to `sink` in pieces of about `piece_bytes` (a transaction is
// never cut, so a piece can be larger) from one buffer reused throughout: for writing a block to a
// file without holding its megabytes in memory at once.
void encode_block_pieces(const Block& block, std::size_t piece_bytes, const std::function<void(ByteSpan)>& sink);
inline Bytes encode_transaction(const Transaction& tx) { return tx.to_bytes(); }

// One header from the front; the consumed count leaves the rest to the caller.
[[nodiscard]] std::expected<std::pair<BlockHeader, std::size_t>, RecordDecodeError> decode_block_header(ByteSpan bytes);
// Exactly one block, structure-checked (coinbase rules and transaction root).
[[nodiscard]] std::expected<Block, RecordDecodeError> decode_block(ByteSpan bytes);
// One transaction from the front, and the bytes it took.
[[nodiscard]] std::expected<std::pair<Transaction, std::size_t>, RecordDecodeError> decode_transaction(ByteSpan bytes);

}  // namespace veko
