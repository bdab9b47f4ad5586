// decode_block on hostile bytes: a decoded block re-encodes to bytes that decode to the same block
// (same hash) and re-encode to themselves.
#include "consensus-types/block_records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto block = decode_block(fuzz::input(data, size));
  if (!block) return 0;
  const Bytes canonical = encode_block(*block);
  auto again = decode_block(canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *block);
  FUZZ_CHECK(again->hash() == block->hash());
  FUZZ_CHECK(encode_block(*again) == canonical);
  return 0;
}
