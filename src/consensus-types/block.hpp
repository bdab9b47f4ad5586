#pragma once
// Block headers, blocks, the block hash and the structural rules every block obeys.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "consensus-types/error.hpp"
#include "consensus-types/qc.hpp"
#include "crypto-hash/hash512.hpp"
#include "tx/transaction.hpp"

namespace veko {

inline constexpr std::string_view kBlockHeaderTag = "VEKO-BLOCK-HEADER-V1";
inline constexpr std::size_t kBlockHeaderPreimageSize = 344;

struct BlockHeader {
  QuorumCertificate justify_qc;  // the genesis certificate for the genesis block
  Hash512 parent_hash;           // zero for the genesis block
  std::uint64_t height = 0;
  std::uint64_t view = 0;
  Hash512 tx_merkle_root;
  Hash512 state_root;
  std::uint64_t timestamp = 0;  // Unix seconds
  Hash512 proposer;

  // tagged("VEKO-BLOCK-HEADER-V1", preimage). The certificate enters only through its vote digest, so
  // collecting more signatures for it never renames the block.
  Hash512 hash() const;
  bool operator==(const BlockHeader&) const = default;
};

// The 344 bytes the block hash covers: the header's fixed fields, then justify_qc's vote digest.
Bytes block_header_hash_preimage(const BlockHeader& header);

// Merkle root over the transaction identifiers in block order.
Hash512 tx_merkle_root(std::span<const Transaction> transactions);

class Block {
 public:
  // At least one transaction, the first coinbase-shaped and no other, and the header's transaction
  // root matching; the first failing rule is reported.
  [[nodiscard]] static std::expected<Block, ConsensusTypesError> create(BlockHeader header, std::vector<Transaction> transactions);

  const BlockHeader& header() const { return header_; }
  const std::vector<Transaction>& transactions() const { return transactions_; }  // never empty
  const Transaction& coinbase() const { return transactions_.front(); }
  std::span<const Transaction> regular_transactions() const {
    return std::span<const Transaction>(transactions_).subspan(1);
  }
  Hash512 hash() const { return header_.hash(); }
  // The same rules as create(), answered as a boolean.
  bool has_valid_structure() const;
  bool operator==(const Block&) const = default;

 private:
  Block() = default;
  BlockHeader header_;
  std::vector<Transaction> transactions_;
};

}  // namespace veko
