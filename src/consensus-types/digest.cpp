/*
 * Builds the digests validators sign: votes over block hash, view and height, and timeouts over
 * view and high view, each hashed under its own tag.
 */
#include "common/le_codec.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"

namespace veko {

Hash512 vote_digest(const Hash512& block_hash, std::uint64_t view, std::uint64_t height) {
  // 80 bytes: the 64-byte hash plus two 8-byte integers.
  ByteWriter w(80);
  w.raw(block_hash).u64(view).u64(height);
  return hash512_tagged(kVoteTag, w.bytes());
}

Hash512 timeout_digest(std::uint64_t view, std::uint64_t high_qc_view) {
  ByteWriter w(16);
  w.u64(view).u64(high_qc_view);
  return hash512_tagged(kTimeoutTag, w.bytes());
}

}  // namespace veko
