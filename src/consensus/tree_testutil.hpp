#pragma once
// Small block fixtures for the block-tree and safety-rule tests.

#include <cstdint>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"

namespace veko::testing {

// A one-coinbase block with the given links; `salt` makes otherwise equal blocks differ.
Block make_block(const Hash512& parent, const QuorumCertificate& justify, std::uint64_t height, std::uint64_t view,
                 std::uint64_t salt = 0);

// A child of `parent` justified by an unsigned certificate for it (commit_on_qc never verifies).
Block child_of(const Block& parent, std::uint64_t view, std::uint64_t salt = 0);

// The first block after genesis.
Block first_block(std::uint64_t view, std::uint64_t salt = 0);

// An unsigned certificate naming the block.
QuorumCertificate certificate_for(const Block& block);

}  // namespace veko::testing
