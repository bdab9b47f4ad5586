/*
 * Builds deterministic test blocks. make_block wraps one coinbase in a header with the given
 * parent, justify, height and view. first_block, child_of and certificate_for chain such blocks
 * through unsigned certificates.
 */
#include "consensus/tree_testutil.hpp"

#include <vector>

#include "types/amount.hpp"

namespace veko::testing {

Block make_block(const Hash512& parent, const QuorumCertificate& justify, std::uint64_t height, std::uint64_t view,
                 std::uint64_t salt) {
  // The low 32 bits of salt, low byte first, fill the first four of eight bytes; aggregate
  // initialization zeroes the other four.
  const std::uint8_t extra[8] = {static_cast<std::uint8_t>(salt), static_cast<std::uint8_t>(salt >> 8),
                                 static_cast<std::uint8_t>(salt >> 16), static_cast<std::uint8_t>(salt >> 24)};
  std::vector<Transaction> txs{*Transaction::coinbase(height, Amount(50), hash512("recompensa"), ByteSpan(extra, 8))};
  BlockHeader h;
  h.justify_qc = justify;
  h.parent_hash = parent;
  h.height = height;
  h.view = view;
  h.tx_merkle_root = tx_merkle_root(txs);
  // The coinbase's extra bytes do not enter its identifier, so the salt goes into the state root.
  h.state_root = hash512(ByteSpan(extra, 8));
  // The timestamp grows with the view, so later views carry later times.
  h.timestamp = 1'800'000'000 + view;
  h.proposer = hash512("proponente");
  return *Block::create(h, std::move(txs));
}

QuorumCertificate certificate_for(const Block& block) {
  // Has no signatures; the certificate takes the view and height of the block it names.
  return QuorumCertificate{{}, block.hash(), block.header().view, block.header().height};
}

Block child_of(const Block& parent, std::uint64_t view, std::uint64_t salt) {
  return make_block(parent.hash(), certificate_for(parent), parent.header().height + 1, view, salt);
}

Block first_block(std::uint64_t view, std::uint64_t salt) {
  // The parent is the zero hash, and the block is justified by the genesis certificate at height
  // 1.
  return make_block(Hash512::zero(), QuorumCertificate::genesis(), 1, view, salt);
}

}  // namespace veko::testing
